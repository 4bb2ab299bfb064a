#include <gtest/gtest.h>

#include <regex>

#include "model_fixture.hpp"
#include "models/gateway_store.hpp"

namespace orlinde {
namespace {

using namespace orlinde::testing;

class GatewayTest : public ModelFixture {
 protected:
  // Calls client() before dereferencing gateway, the same order makeStore keeps.
  GatewayClient& gw() {
    client();
    return *gateway;
  }
  template <typename T>
  Outcome run(Task<T> task, T* out = nullptr) {
    Outcome o;
    start(o, [&, t = std::make_shared<Task<T>>(std::move(task))]() -> Task<void> {
      T value = co_await std::move(*t);
      if (out) *out = std::move(value);
    });
    // If done never comes, the EXPECT records a failure, but the Outcome is still returned to the
    // caller.
    EXPECT_TRUE(runUntil([&] { return o.done; }));
    return o;
  }
};

// The rows show the order in which an error reply becomes a message. A non-empty detail string
// comes first. An empty detail falls through to error, and a non-JSON body is used as text. An
// empty body becomes "HTTP <status>", and a detail that is not a string is serialized as JSON.
TEST_F(GatewayTest, ErrorRepliesGiveDetailThenErrorThenBodyThenStatus) {
  struct Row {
    int status;
    std::string body, contentType, message;
  };
  const std::vector<Row> rows = {
      {401, R"({"detail":"邮箱或密码错误"})", "application/json", "邮箱或密码错误"},
      {400, R"({"detail":"","error":"bad input"})", "application/json", "bad input"},
      {502, "upstream down", "text/plain", "upstream down"},
      {500, "", "application/json", "HTTP 500"},
      {422, R"({"detail":[{"msg":"field required"}]})", "application/json", R"([{"msg":"field required"}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // Each row gets its own prefix, so all five handlers can live on one peer. For example, row
    // 401 is served at /e401/api/v1/auth/login, because login appends its path to the base it is
    // given.
    std::string path = "/e" + std::to_string(row.status);
    peer.server().Post(path + "/api/v1/auth/login", [row](const httplib::Request&, httplib::Response& res) {
      res.status = row.status;
      if (!row.body.empty()) res.set_content(row.body, row.contentType.c_str());
    });
    Outcome o = run(gw().login(peer.url(path), "a@b.c", "pw"));
    Caught c = caught(o.error);
    EXPECT_EQ(c.name, "GatewayApiError");
    EXPECT_EQ(c.message, row.message);
    // Whatever the message source, the code is always "HTTP_" plus the status, for example
    // HTTP_422.
    EXPECT_EQ(c.code, "HTTP_" + std::to_string(row.status));
    EXPECT_EQ(c.httpStatus, row.status);
  }
}

TEST_F(GatewayTest, HealthTimesOutAfterFiveSecondsOrFailsAtOnceWhenRefused) {
  peer.server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    // The request arrives, but no reply is ever written until the peer's destructor calls
    // release().
    peer.hold();
    res.set_content("{}", "application/json");
  });
  Outcome slow;
  start(slow, [&]() -> Task<void> { (void)co_await gw().health(peer.base()); });
  // Waiting until the peer counts the request means the loop advances below happen while the call
  // is in flight.
  ASSERT_TRUE(runUntil([&] { return peer.count() == 1; }));
  // 4999 ms leaves the call pending, and the next millisecond ends it. This pins the limit at
  // exactly 5000 ms of loop time.
  loop.advance(4999);
  EXPECT_FALSE(slow.done);
  loop.advance(1);
  ASSERT_TRUE(slow.done);
  Caught t = caught(slow.error);
  EXPECT_EQ(t.name, "GatewayApiError");
  EXPECT_EQ(t.code, "TIMEOUT");
  EXPECT_EQ(t.message, "请求超时");
  EXPECT_EQ(t.httpStatus, 0);

  Outcome refused = run(gw().health("http://127.0.0.1:1"));
  Caught r = caught(refused.error);
  EXPECT_EQ(r.code, "NETWORK_ERROR");
  // rfind(prefix, 0) == 0 is a starts-with test: the message begins with the fixed prefix, and the
  // transport's detail follows it.
  EXPECT_EQ(r.message.rfind("网络错误: ", 0), 0u);
  EXPECT_EQ(r.httpStatus, 0);

  // A 200 whose body is the plain text "OK" is also expected to come back as NETWORK_ERROR.
  peer.reply("GET", "/text/health", 200, "OK", "text/plain");
  EXPECT_EQ(caught(run(gw().health(peer.url("/text"))).error).code, "NETWORK_ERROR");
}

TEST_F(GatewayTest, JsonOperationsSendTheirBodiesAndHeaders) {
  peer.reply("POST", "/api/v1/auth/register", 200, R"({"access_token":"a"})");
  peer.reply("GET", "/api/v1/users/me/usage", 200, R"({"total_requests":3})");
  Json reply;
  // The password " pw " keeps its spaces, and an empty display name leaves display_name out of the
  // body. Request 1 shows that key added when the name is non-empty.
  ASSERT_FALSE(run(gw().registerUser(peer.base(), "neo", "neo@x.io", " pw ", ""), &reply).error);
  EXPECT_EQ(reply["access_token"], "a");
  ASSERT_FALSE(run(gw().registerUser(peer.base(), "neo", "neo@x.io", "pw", "Neo"), &reply).error);
  // A token gives "Bearer tok"; std::nullopt sends no Authorization header at all.
  ASSERT_FALSE(run(gw().usage(peer.base(), std::string("tok")), &reply).error);
  ASSERT_FALSE(run(gw().usage(peer.base(), std::nullopt), &reply).error);
  // Requests are indexed in arrival order: 0 and 1 are the registrations, 2 and 3 the usage calls.
  // The expected strings fix key order as well as content.
  EXPECT_EQ(peer.request(0).body, R"({"username":"neo","email":"neo@x.io","password":" pw "})");
  EXPECT_EQ(peer.request(0).header("Content-Type"), "application/json");
  EXPECT_EQ(peer.request(1).body, R"({"username":"neo","email":"neo@x.io","password":"pw","display_name":"Neo"})");
  EXPECT_EQ(peer.request(2).header("Authorization"), "Bearer tok");
  EXPECT_FALSE(peer.request(3).headers.count("Authorization"));
}

TEST_F(GatewayTest, OneShotChatBodyReplyAndFailures) {
  // The prefixes /a, /b and /c hold three replies. A non-empty top-level content wins. An empty
  // one falls back to choices[0].message.content.
  peer.reply("POST", "/a/v1/chat/completions", 200,
             R"({"content":"top","choices":[{"message":{"content":"nested"}}]})");
  peer.reply("POST", "/b/v1/chat/completions", 200, R"({"content":"","choices":[{"message":{"content":"nested"}}]})");
  peer.reply("POST", "/c/v1/chat/completions", 402, R"({"detail":"余额不足"})");
  std::string text;
  GatewayChatOptions options;
  options.max_tokens = 100;
  ASSERT_FALSE(run(gw().chat(peer.url("/a"), std::string("t"), conversation(), "deepseek-chat", options), &text).error);
  EXPECT_EQ(text, "top");
  ASSERT_FALSE(run(gw().chat(peer.url("/b"), std::nullopt, conversation(), "m", {}), &text).error);
  EXPECT_EQ(text, "nested");
  // A 402 from chat is expected as a plain Error carrying the detail text, not as a
  // GatewayApiError.
  Caught c = caught(run(gw().chat(peer.url("/c"), std::nullopt, conversation(), "m", {}), &text).error);
  EXPECT_EQ(c.name, "Error");
  EXPECT_EQ(c.message, "余额不足");

  Json body = Json::parse(peer.request(0).body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  // The keys are checked in the order they were sent. max_tokens is last, and it appears only
  // because the options set it to 100.
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "model", "provider", "stream", "idempotency_key", "max_tokens"}));
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(peer.request(0).header("Authorization"), "Bearer t");
  EXPECT_FALSE(peer.request(1).headers.count("Authorization"));
  // Each chat call gets its own idempotency key, so two calls never share one.
  EXPECT_NE(body["idempotency_key"], Json::parse(peer.request(1).body)["idempotency_key"]);
}

TEST_F(GatewayTest, StreamEndsWithTheEventErrorAfterEarlierDeltas) {
  // The middle piece carries both a delta and an error field. The test expects its delta to be
  // delivered first; the error then ends the stream, so the third event is never seen.
  peer.streamPieces("/v1/chat/completions",
                    {sse_delta("部分"), "data: {\"choices\":[{\"delta\":{\"content\":\"回复\"}}],\"error\":\"额度已用完\"}\n",
                     sse_delta("never")});
  StreamTrace trace;
  gw().streamChat(peer.base(), std::nullopt, conversation(), trace.callbacks(), 30000);
  ASSERT_TRUE(runUntil([&] { return trace.ended(); }));
  EXPECT_EQ(trace.deltas, (std::vector<std::string>{"部分", "回复"}));
  EXPECT_EQ(trace.error, "额度已用完");
  // An error end does not also report done, and the trace records a single call.
  EXPECT_FALSE(trace.done);
  EXPECT_EQ(trace.calls, 1);

  // A 200 whose body cannot be parsed ends the stream with an error that starts with the fixed
  // parse-failure prefix.
  peer.reply("POST", "/j/v1/chat/completions", 200, "{broken", "application/json");
  StreamTrace broken;
  gw().streamChat(peer.url("/j"), std::nullopt, conversation(), broken.callbacks(), 30000);
  ASSERT_TRUE(runUntil([&] { return broken.ended(); }));
  EXPECT_EQ(broken.error->rfind("解析响应失败: ", 0), 0u);

  // A 503 with an empty body is reported as the text "HTTP 503".
  peer.reply("POST", "/s/v1/chat/completions", 503, "");
  StreamTrace status;
  gw().streamChat(peer.url("/s"), std::nullopt, conversation(), status.callbacks(), 30000);
  ASSERT_TRUE(runUntil([&] { return status.ended(); }));
  EXPECT_EQ(status.error, "HTTP 503");
}

TEST(GatewayHelpers, AddressAndIdempotencyKey) {
  // Every trailing slash is removed, however many there are.
  EXPECT_EQ(normalize_gateway_url("http://localhost:8000///"), "http://localhost:8000");
  SeededRandom random(1);
  // With a fixed time and seed 1, the key is expected to have the form web_, then a fixed middle
  // segment, then eight lower-case letters or digits. The regex checks only that form, not the
  // exact random tail.
  std::string key = make_idempotency_key(1700000000000, random);
  EXPECT_TRUE(std::regex_match(key, std::regex("web_loyw3v28_[0-9a-z]{8}"))) << key;
}

class GatewayStoreTest : public GatewayTest {
 protected:
  std::unique_ptr<GatewayStore> makeStore() {
    client();
    // The last argument is the change callback. Counting its calls in changes lets a test check
    // that the store announced updates.
    return std::make_unique<GatewayStore>(loop, *store, *secrets, *gateway, [this] { ++changes; });
  }
  int changes = 0;
};

TEST_F(GatewayStoreTest, HydratesWhatTheLastRunLeft) {
  // These are values a previous run could leave: a mode in different case, a URL with extra
  // slashes, and a user record that is not JSON.
  store->setItem("orlinde_connect_mode", "Gateway");
  store->setItem("orlinde_gateway_url", "http://localhost:8000///");
  store->setItem("orlinde_gateway_user", "{not json");
  auto s = makeStore();
  // "Gateway" in that case is not taken as gateway mode, so the store starts in local.
  EXPECT_EQ(s->mode(), "local");
  EXPECT_EQ(s->gatewayUrl(), "http://localhost:8000");
  EXPECT_FALSE(s->user());
  // The unparsable user record is deleted from the store at load, not only ignored.
  EXPECT_FALSE(store->getItem("orlinde_gateway_user"));
  // A separate ConnectMode reading the same store agrees on local mode.
  EXPECT_EQ(ConnectMode(*store).get_connect_mode(), "local");

  s->setMode("gateway");
  s->setTokens("acc", "ref");
  s->setUser(Json{{"username", "neo"}, {"email", "neo@x.io"}});
  // Tokens sit in the secret store, not in the store file.
  EXPECT_FALSE(store->getItem("orlinde_gateway_access_token"));
  EXPECT_EQ(secrets->get("orlinde_gateway_access_token"), "acc");

  // A second GatewayStore over the same store and secrets must find the mode, both tokens and the
  // user that the first one wrote.
  auto restarted = makeStore();
  EXPECT_EQ(restarted->mode(), "gateway");
  EXPECT_TRUE(restarted->isLoggedIn());
  EXPECT_EQ(restarted->refreshToken(), "ref");
  EXPECT_EQ((*restarted->user())["username"], "neo");

  restarted->logout();
  EXPECT_FALSE(restarted->isLoggedIn());
  EXPECT_FALSE(secrets->get("orlinde_gateway_access_token"));
  EXPECT_FALSE(secrets->get("orlinde_gateway_refresh_token"));
  EXPECT_FALSE(store->getItem("orlinde_gateway_user"));
  // view() is what the page receives; the access token text must not appear anywhere in it.
  EXPECT_FALSE(restarted->view().dump().find("acc") != std::string::npos);
}

TEST_F(GatewayStoreTest, TokensAreTakenOnlyInPairsAndClearCopiesMoveToSecrets) {
  // Only the access token sits in clear, with no refresh token to pair it with.
  store->setItem("orlinde_gateway_access_token", "clear-access");
  auto s = makeStore();
  // A lone token is not taken as a login. Its clear copy is still moved into secrets and removed
  // from the store.
  EXPECT_FALSE(s->accessToken());
  EXPECT_FALSE(store->getItem("orlinde_gateway_access_token"));
  EXPECT_EQ(secrets->get("orlinde_gateway_access_token"), "clear-access");
}

TEST_F(GatewayStoreTest, AutoDowngradeOnlyFromGatewayMode) {
  auto s = makeStore();
  // Local mode has nothing to downgrade from, so the call reports false and changes nothing.
  EXPECT_FALSE(s->autoDowngrade("down"));
  s->setMode("gateway");
  EXPECT_TRUE(s->autoDowngrade("网关无响应"));
  EXPECT_EQ(s->mode(), "local");
  EXPECT_TRUE(s->isAutoDowngraded());
  EXPECT_EQ(s->lastDowngradeReason(), "网关无响应");
  // The downgrade is persisted, so a later start also finds local mode.
  EXPECT_EQ(store->getItem("orlinde_connect_mode"), "local");
  s->setMode("gateway");
  // Going back to gateway keeps the downgraded flag. Only choosing local clears the flag and its
  // reason.
  EXPECT_TRUE(s->isAutoDowngraded());
  s->setMode("local");
  EXPECT_FALSE(s->isAutoDowngraded());
  EXPECT_EQ(s->lastDowngradeReason(), "");
}

TEST_F(GatewayStoreTest, SettingsFlows) {
  peer.reply("GET", "/health", 200, R"({"status":"ok","version":"1.4.2"})");
  peer.reply("POST", "/api/v1/auth/login", 200,
             R"({"access_token":"acc","refresh_token":"ref","user":{"username":"neo","email":"neo@x.io"}})");
  peer.reply("GET", "/api/v1/users/me/usage", 200,
             R"({"total_tokens_in":10,"total_tokens_out":20,"total_cost":0.5,"total_requests":2})");
  auto s = makeStore();

  Outcome test;
  // The URL is given with a trailing slash; on success the normalized form is what gets stored.
  start(test, [&]() -> Task<void> { co_await s->testConnection(peer.base() + "/"); });
  ASSERT_TRUE(runUntil([&] { return test.done; }));
  EXPECT_EQ(s->testMessage().status, "success");
  EXPECT_EQ(s->testMessage().messageKey, "gateway.connectionSuccess");
  // The suffix comes from the reply's version: "1.4.2" becomes " (v1.4.2)".
  EXPECT_EQ(s->testMessage().suffix, " (v1.4.2)");
  EXPECT_EQ(s->gatewayUrl(), peer.base());
  EXPECT_EQ(store->getItem("orlinde_gateway_url"), peer.base());
  // The success message stays for 4999 ms and returns to idle at exactly 5000 ms.
  loop.advance(4999);
  EXPECT_EQ(s->testMessage().status, "success");
  loop.advance(1);
  EXPECT_EQ(s->testMessage().status, "idle");

  Outcome blank;
  start(blank, [&]() -> Task<void> { co_await s->login("  ", "pw"); });
  ASSERT_TRUE(runUntil([&] { return blank.done; }));
  // A blank email is refused before any request, so the count stays at 1, the earlier health call.
  EXPECT_EQ(peer.count(), 1u);

  Outcome login;
  start(login, [&]() -> Task<void> { co_await s->login(" neo@x.io ", " pw"); });
  ASSERT_TRUE(runUntil([&] { return login.done; }));
  // The email is trimmed, but the password keeps its leading space.
  EXPECT_EQ(peer.request(1).body, R"({"email":"neo@x.io","password":" pw"})");
  EXPECT_TRUE(s->isLoggedIn());
  EXPECT_EQ(s->authMessage().messageKey, "gateway.loginSuccess");
  // A successful login also fetches usage with the new token, as request 2 with "Bearer acc".
  EXPECT_EQ(s->usage().total_tokens_out, 20);
  EXPECT_EQ(peer.request(2).header("Authorization"), "Bearer acc");
  loop.advance(3000);
  EXPECT_EQ(s->authMessage().status, "idle");

  Outcome failed;
  start(failed, [&]() -> Task<void> { co_await s->testConnection("http://127.0.0.1:1"); });
  ASSERT_TRUE(runUntil([&] { return failed.done; }));
  // A test against a refusing port fails with the network text in its suffix, and the saved URL is
  // not replaced.
  EXPECT_EQ(s->testMessage().status, "failed");
  EXPECT_EQ(s->testMessage().messageKey, "gateway.connectionFailed");
  EXPECT_EQ(s->testMessage().suffix.rfind(": 网络错误: ", 0), 0u);
  EXPECT_EQ(s->gatewayUrl(), peer.base());
  EXPECT_GT(changes, 0);
}

// A reply without a usable login must not make the store "logged in" (chats
// would then send "Bearer " with nothing after it), and nothing is stored.
TEST_F(GatewayStoreTest, LoginAndRegisterRepliesWithoutCredentialsAreFailures) {
  const std::string user = R"({"username":"neo","email":"neo@x.io"})";
  // Each reply lacks a usable credential in its own way. The access token may be missing, empty,
  // blank or not a string. The user may be null, missing or not an object. Or the whole reply is
  // an array.
  const std::vector<std::string> replies = {
      R"({"refresh_token":"r","user":)" + user + "}",
      R"({"access_token":"","refresh_token":"r","user":)" + user + "}",
      R"({"access_token":"  ","refresh_token":"r","user":)" + user + "}",
      R"({"access_token":"a","refresh_token":"r","user":null})",
      R"({"access_token":"a","refresh_token":"r"})",
      R"({"access_token":"a","refresh_token":"r","user":"neo"})",
      R"({"access_token":42,"user":)" + user + "}",
      R"(["a"])",
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    // Reply i is served at /g<i> for both login and register; for example, reply 3 is at
    // /g3/api/v1/auth/login and /g3/api/v1/auth/register.
    const std::string base = "/g" + std::to_string(i);
    peer.reply("POST", base + "/api/v1/auth/login", 200, replies[i]);
    peer.reply("POST", base + "/api/v1/auth/register", 200, replies[i]);
  }
  auto s = makeStore();
  for (size_t i = 0; i < replies.size(); ++i) {
    s->setGatewayUrl(peer.url("/g" + std::to_string(i)));
    for (bool reg : {false, true}) {
      Outcome o;
      start(o, [&]() -> Task<void> {
        if (reg) co_await s->registerUser("neo", "neo@x.io", "pw", "");
        else co_await s->login("neo@x.io", "pw");
      });
      ASSERT_TRUE(runUntil([&] { return o.done; }));
      EXPECT_EQ(s->authMessage().status, "failed") << replies[i];
      // Each reply must fail with the same invalid-reply key and leave no token, secret or user
      // behind.
      EXPECT_EQ(s->authMessage().messageKey, "gateway.invalidAuthReply") << replies[i];
      EXPECT_FALSE(s->isLoggedIn()) << replies[i];
      EXPECT_FALSE(s->accessToken()) << replies[i];
      EXPECT_FALSE(secrets->get("orlinde_gateway_access_token")) << replies[i];
      EXPECT_FALSE(store->getItem("orlinde_gateway_user")) << replies[i];
    }
  }
  // Only the login requests were made: no usage refresh with an empty token.
  for (size_t i = 0; i < peer.count(); ++i) EXPECT_EQ(peer.request(i).path.find("/usage"), std::string::npos);
}

TEST_F(GatewayStoreTest, ALoginTheStoreRefusesIsAFailureAndLeavesNoHalfLogin) {
  // The 4096 filler characters make the user record too large for the quota set below.
  peer.reply("POST", "/api/v1/auth/login", 200,
             R"({"access_token":"acc","refresh_token":"ref","user":{"username":"neo","bio":")" +
                 std::string(4096, 'x') + R"("}})");
  auto s = makeStore();
  s->setGatewayUrl(peer.base());
  store->setQuota(store->usedBytes() + 100);  // room for the tokens' keys, not for the user record
  Outcome o;
  start(o, [&]() -> Task<void> { co_await s->login("neo@x.io", "pw"); });
  ASSERT_TRUE(runUntil([&] { return o.done; }));
  // A full store is not thrown out of login. It is reported through authMessage with
  // StoreFullError's text.
  EXPECT_FALSE(o.error);
  EXPECT_EQ(s->authMessage().status, "failed");
  EXPECT_EQ(s->authMessage().message, StoreFullError().what());
  // No token is left in secrets and no user in the store, so a refused login leaves no part of
  // itself behind.
  EXPECT_FALSE(s->isLoggedIn());
  EXPECT_FALSE(s->accessToken());
  EXPECT_FALSE(secrets->get("orlinde_gateway_access_token"));
  EXPECT_FALSE(secrets->get("orlinde_gateway_refresh_token"));
  EXPECT_FALSE(store->getItem("orlinde_gateway_user"));

  // A setting the store refuses raises, and memory keeps the old value.
  EXPECT_THROW(s->setGatewayUrl("http://elsewhere.example/" + std::string(200, 'p')), StoreFullError);
  // After the throw, memory still holds the earlier URL.
  EXPECT_EQ(s->gatewayUrl(), peer.base());
}

}  // namespace
}  // namespace orlinde
