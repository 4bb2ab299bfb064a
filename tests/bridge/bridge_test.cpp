/*
 * Tests that the command bridge runs a handler only for a granted command sent from the page's own
 * origin with this run's invoke key, and that every other message still gets exactly one error
 * reply. Harness pairs a ManualLoop with a Bridge that holds a fresh key. It registers an echo
 * handler that sleeps on the loop and a handler that throws a typed error. call() passes text to
 * Bridge::handle, advances the fake clock so any sleeping handler finishes, and returns the parsed
 * replies. Further tests cover key shape, refusal of deep nesting, serialization of error fields,
 * event delivery and duplicate registration.
 */
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include "platform/manual_loop.hpp"

namespace orlinde {
namespace {

class TestError : public Error {
 public:
  // The message mixes non-ASCII text with embedded quotes, so the whole-object check in
  // TypedErrorsRoundTripWithTheirFields shows that both survive serialization into the reply.
  TestError() : Error("路径无效 \"quoted\"", "PATH_INVALID") {}
  std::string name() const override { return "TestError"; }
  // Fields added here are expected to appear in the reply's error object beside name, message and
  // code.
  void addFields(Json& out) const override { out["filePath"] = "/tmp/x"; }
};

struct Harness {
  ManualLoop loop;
  Bridge bridge{make_invoke_key()};
  // Counts echo.value invocations, so a test can tell whether a refused message ever reached the
  // handler.
  int ran = 0;
  Harness() {
    bridge.add("echo.value", [this](Json args) -> Task<Json> {
      ++ran;
      // The handler suspends on the manual loop, so its reply arrives only after call() has
      // advanced time past 5.
      co_await loop.sleep(5);
      co_return args;
    });
    bridge.add("fail.typed", [](Json) -> Task<Json> {
      // The unreachable co_return makes the lambda a coroutine returning Task<Json>, so the throw
      // happens inside the coroutine body.
      throw TestError();
      co_return Json();
    });
  }
  std::vector<Json> call(const std::string& text, bool own = true) {
    std::vector<Json> replies;
    bridge.handle(text, own, [&](std::string r) { replies.push_back(Json::parse(r)); });
    // 10 is more than the echo handler's 5-unit sleep, so every reply has arrived before the
    // vector is returned, and a second reply for one message would show up as size 2.
    loop.advance(10);
    return replies;
  }
  std::string msg(const std::string& cmd, const Json& key) {
    Json m = Json::object();
    m["id"] = 7;
    m["cmd"] = cmd;
    // The text mixes quotes, a backslash, a closing script tag and U+2028, so the echo check in
    // the ACL test proves that the reply carries them through unchanged.
    m["args"] = Json{{"text", "a\"b\\c</script>\u2028"}};
    // A null key leaves the key field out entirely, which is how the "missing" case is built.
    if (!key.is_null()) m["key"] = key;
    return m.dump();
  }
};

TEST(Bridge, InvokeKeyShape) {
  unsigned char zeros[16] = {};
  EXPECT_EQ(encode_invoke_key(zeros), std::string(20, '0'));
  std::string k = make_invoke_key();
  EXPECT_EQ(k.size(), 20u);
  // Two successive calls must differ, so keys are generated fresh on each call.
  EXPECT_NE(k, make_invoke_key());
  // Every character must be printable, not a space, and neither a quote nor a backslash, so the
  // key can sit inside a JSON string without escaping.
  for (char c : k) EXPECT_TRUE(c != '"' && c != '\\' && c > ' ');
}

TEST(Bridge, HandlerRunsOnlyForGrantedCommandOwnOriginAndValidKey) {
  Harness h;
  std::string otherRunKey = make_invoke_key();
  struct Key {
    const char* label;
    Json key;
  };
  // "another run" is a well-formed key from a second make_invoke_key call, so this case checks
  // that the bridge compares against its own key, not just against the key's shape.
  std::vector<Key> keys = {{"valid", h.bridge.invokeKey()},
                           {"missing", Json()},
                           {"malformed", Json(12345)},
                           {"another run", otherRunKey}};
  // fs.readFile is never registered on this bridge, so it lies outside the grant.
  for (const std::string cmd : {"echo.value", "fs.readFile"}) {
    for (const auto& k : keys) {
      for (bool own : {true, false}) {
        int before = h.ran;
        auto replies = h.call(h.msg(cmd, k.key), own);
        ASSERT_EQ(replies.size(), 1u) << cmd << " " << k.label << " " << own;
        // Of the 16 combinations (2 commands × 4 keys × 2 origins), only echo.value from the
        // page's own origin with the valid key may run. All the others must still produce exactly
        // one reply, with ok false.
        bool shouldRun = cmd == "echo.value" && own && std::string(k.label) == "valid";
        EXPECT_EQ(h.ran - before, shouldRun ? 1 : 0) << cmd << " " << k.label << " " << own;
        EXPECT_EQ(replies[0]["ok"], shouldRun) << cmd << " " << k.label << " " << own;
        if (shouldRun) {
          EXPECT_EQ(replies[0]["id"], 7);
          EXPECT_EQ(replies[0]["value"]["text"], "a\"b\\c</script>\u2028");
        }
        if (cmd == "fs.readFile" && own && std::string(k.label) == "valid") {
          // Only the case with an acceptable origin and key is expected to name the ACL in its
          // error. For the other refused combinations the test checks only that ok is false.
          EXPECT_EQ(replies[0]["error"]["message"], "Command fs.readFile not allowed by ACL");
        }
      }
    }
  }
}

TEST(Bridge, EveryBadMessageGetsOneErrorReply) {
  Harness h;
  // The args string alone is kMaxMessageBytes long, so the whole message goes over the cap by the
  // size of its surrounding JSON.
  std::string big = "{\"id\":1,\"cmd\":\"echo.value\",\"key\":\"" + h.bridge.invokeKey() + "\",\"args\":{\"x\":\"" +
                    std::string(Bridge::kMaxMessageBytes, 'a') + "\"}}";
  struct {
    std::string text, code;
  } cases[] = {{"not json", "MALFORMED_MESSAGE"},
               {"[1,2]", "MALFORMED_MESSAGE"},
               {"{\"id\":1,\"key\":\"" + h.bridge.invokeKey() + "\"}", "MALFORMED_MESSAGE"},
               {big, "MESSAGE_TOO_LARGE"}};
  for (const auto& c : cases) {
    auto replies = h.call(c.text);
    ASSERT_EQ(replies.size(), 1u) << c.code;
    EXPECT_EQ(replies[0]["ok"], false);
    EXPECT_EQ(replies[0]["error"]["code"], c.code);
  }
  // None of the bad messages may reach the handler, so the echo counter stays at 0.
  EXPECT_EQ(h.ran, 0);
}

// A 200 KB message of nested arrays (under the size cap) once overflowed the
// stack; it is refused unparsed, and the bridge goes on serving.
TEST(Bridge, DeepNestingIsRefusedBeforeParsing) {
  Harness h;
  // Wraps the inner text in depth brackets on each side; for example, nested(3, "1") gives
  // [[[1]]].
  auto nested = [](size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const std::string key = h.bridge.invokeKey();
  auto call = [&](const std::string& args) {
    return "{\"id\":3,\"cmd\":\"echo.value\",\"key\":\"" + key + "\",\"args\":" + args + "}";
  };
  struct {
    std::string text;
    const char* code;  // nullptr: answered normally
  } cases[] = {
      {nested(100000, ""), "MESSAGE_TOO_DEEP"},
      {"{\"id\":" + nested(100000, "1") + "}", "MESSAGE_TOO_DEEP"},
      {call("{\"a\":" + nested(63, "") + "}"), "MESSAGE_TOO_DEEP"},  // 65 levels with the message itself
      {call("{\"a\":" + nested(62, "") + "}"), nullptr},             // 64
      {call("{\"a\":\"" + std::string(1000, '[') + "\"}"), nullptr},   // brackets in a string do not count
      {call("{\"a\":\"\\\"" + std::string(1000, '{') + "\"}"), nullptr},
  };
  for (const auto& c : cases) {
    auto replies = h.call(c.text);
    ASSERT_EQ(replies.size(), 1u) << c.text.substr(0, 80);
    if (c.code) {
      EXPECT_EQ(replies[0]["ok"], false);
      EXPECT_EQ(replies[0]["error"]["code"], c.code);
    } else {
      EXPECT_EQ(replies[0]["ok"], true) << replies[0].dump().substr(0, 200);
    }
  }
  // Exactly the three cases with a null code reach the handler: the 64-level message and the two
  // whose brackets sit inside string values.
  EXPECT_EQ(h.ran, 3);
}

TEST(Bridge, TypedErrorsRoundTripWithTheirFields) {
  Harness h;
  // The error object is compared whole. name comes from name(), message and code come from the
  // Error constructor, and filePath comes from addFields, so any extra field would fail the test.
  auto replies = h.call(h.msg("fail.typed", h.bridge.invokeKey()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["error"], (Json{{"name", "TestError"},
                                       {"message", "路径无效 \"quoted\""},
                                       {"code", "PATH_INVALID"},
                                       {"filePath", "/tmp/x"}}));
}

TEST(Bridge, EventsReachTheSink) {
  Harness h;
  std::vector<std::pair<std::string, Json>> seen;
  h.bridge.emit("safety.changed", Json{{"level", "strict"}});  // no sink yet: dropped
  h.bridge.setEventSink([&](const std::string& e, const Json& p) { seen.emplace_back(e, p); });
  h.bridge.emit("safety.changed", Json{{"level", "basic"}});
  // Only the emit made after setEventSink arrives; the earlier "strict" event is not held for a
  // sink added later.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second["level"], "basic");
}

TEST(Bridge, ACommandNameRegisteredTwiceIsRefused) {
  // A bridge built directly from a literal key, with no loop, is enough to test registration.
  Bridge bridge("k");
  bridge.add("x.get", [](Json) -> Task<Json> { co_return Json(1); });
  // The duplicate add throws std::logic_error and leaves the first registration in place, so the
  // grant lists x.get exactly once.
  EXPECT_THROW(bridge.add("x.get", [](Json) -> Task<Json> { co_return Json(2); }), std::logic_error);
  EXPECT_EQ(bridge.grant(), std::vector<std::string>{"x.get"});
}

}  // namespace
}  // namespace orlinde
