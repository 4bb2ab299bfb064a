/*
 * Tests DeepSeekClient against a local HTTP peer from ModelFixture. Coroutines are started with
 * start and driven by runUntil on a loop whose clock moves only through loop.advance.
 * complete_chat yields the whole reply or throws. stream_chat reports through callbacks that
 * StreamTrace records (deltas, done, error, calls) and returns a ChatStream handle that can abort.
 * Between cases, update_client_config points the stream at another peer path or model, while
 * complete_chat takes its endpoint from CompleteChatOptions. The cases cover request shape, status
 * mapping, SSE parsing, timers, body limits, abort, the network safety policy, gateway mode and
 * the API key check.
 */
#include "models/deepseek_client.hpp"

#include <gtest/gtest.h>

#include "model_fixture.hpp"
#include "support/slow_peer.hpp"

namespace orlinde {
namespace {

using namespace orlinde::testing;

class DeepSeekClientTest : public ModelFixture {};

TEST_F(DeepSeekClientTest, CompleteChatSendsTheRequestAndReturnsTheReply) {
  peer.reply("POST", "/chat/completions", 200,
             R"({"choices":[{"message":{"role":"assistant","content":"你好！"}}]})");
  std::string reply;
  Outcome out;
  start(out, [&]() -> Task<void> {
    CompleteChatOptions options;
    options.temperature = 0;
    options.max_tokens = 300;
    // conversation() supplies a system message and a user message, which appear in that order in
    // the body below.
    reply = co_await client().complete_chat(conversation(), "sk-test", "deepseek-chat", options);
  });
  ASSERT_TRUE(runUntil([&] { return out.done; }));
  ASSERT_FALSE(out.error) << caught(out.error).message;
  EXPECT_EQ(reply, "你好！");
  auto req = peer.request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  // The exact string pins member order. It also shows that temperature 0 is written as 0.0 and
  // that max_tokens follows temperature.
  EXPECT_EQ(req.body,
            R"({"model":"deepseek-chat","messages":[{"role":"system","content":"你是助手"},)"
            R"({"role":"user","content":"你好"}],"stream":false,"temperature":0.0,"max_tokens":300})");
}

// An empty choices array is not an error: the reply is the empty string. With default options,
// temperature and max_tokens are left out of the body entirely.
TEST_F(DeepSeekClientTest, CompleteChatWithoutOptionsAndWithAMissingReplyPath) {
  peer.reply("POST", "/chat/completions", 200, R"({"choices":[]})");
  std::string reply = "unset";
  Outcome out;
  start(out, [&]() -> Task<void> { reply = co_await client().complete_chat(conversation(), "k", "m"); });
  ASSERT_TRUE(runUntil([&] { return out.done; }));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(Json::parse(peer.request(0).body).dump(),
            R"({"model":"m","messages":[{"role":"system","content":"你是助手"},{"role":"user","content":"你好"}],"stream":false})");
}

// Mapping: 401 and 403 mean a bad key, 404 is a client error quoting the status, and 429 means
// rate limiting. 500 and 503 share a fixed message. Any other status, even 504 or a 302 redirect,
// is a server error quoting the status. Every error is a DeepSeekApiError carrying httpStatus.
TEST_F(DeepSeekClientTest, ErrorStatusesMapToTypedErrors) {
  struct Row {
    int status;
    const char* message;
    const char* code;
  };
  const Row rows[] = {
      {401, "API Key 无效或权限不足", "INVALID_API_KEY"}, {403, "API Key 无效或权限不足", "INVALID_API_KEY"},
      {404, "请求错误 (HTTP 404)", "CLIENT_ERROR"},       {429, "请求过于频繁，请稍后重试", "RATE_LIMITED"},
      {500, "DeepSeek 服务暂时不可用", "SERVER_ERROR"},   {503, "DeepSeek 服务暂时不可用", "SERVER_ERROR"},
      {504, "服务错误 (HTTP 504)", "SERVER_ERROR"},       {302, "服务错误 (HTTP 302)", "SERVER_ERROR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // A separate path per status keeps one row's handler from answering another row's request.
    std::string path = "/s" + std::to_string(row.status);
    peer.server().Post(path, [&row](const httplib::Request&, httplib::Response& res) {
      res.status = row.status;
      res.set_content("{\"error\":\"x\"}", "application/json");
    });
    // Both operations: the one-shot result and the stream's onError.
    Outcome out;
    start(out, [&, url = peer.url(path)]() -> Task<void> {
      CompleteChatOptions o;
      o.endpoint = url;
      (void)co_await client().complete_chat(conversation(), "k", "deepseek-chat", o);
    });
    ASSERT_TRUE(runUntil([&] { return out.done; }));
    Caught c = caught(out.error);
    EXPECT_EQ(c.name, "DeepSeekApiError");
    EXPECT_EQ(c.message, row.message);
    EXPECT_EQ(c.code, row.code);
    EXPECT_EQ(c.httpStatus, row.status);

    // stream_chat takes its endpoint from the client configuration, not from per-call options.
    client().update_client_config({peer.url(path), std::nullopt, std::nullopt});
    StreamTrace trace;
    client().stream_chat(conversation(), "k", trace.callbacks());
    ASSERT_TRUE(runUntil([&] { return trace.ended(); }));
    // calls == 1 means exactly one ending callback, here onError.
    EXPECT_EQ(trace.calls, 1);
    EXPECT_EQ(trace.errorName, "DeepSeekApiError");
    EXPECT_EQ(trace.error, row.message);
  }
}

TEST_F(DeepSeekClientTest, StreamChatDeliversSplitEventsAndCompletes) {
  // Cut in the middle of a line and in the middle of "界" (E7 95 8C).
  std::string events = sse_delta("你好") + ": comment\n" + sse_delta("世界") + "data: [DONE]\n\n" + sse_delta("!");
  // The +1 puts the cut after the first byte of the three-byte character, so the reader must carry
  // a partial UTF-8 sequence over to the next piece.
  size_t cutChar = events.find("\xE7\x95\x8C") + 1;
  // The first piece, 9 bytes, ends partway through the first data line.
  peer.streamPieces("/chat/completions", {events.substr(0, 9), events.substr(9, cutChar - 9), events.substr(cutChar)});
  client().update_client_config({std::nullopt, "deepseek-reasoner", std::nullopt});
  StreamTrace trace;
  client().stream_chat(conversation(), "sk-stream", trace.callbacks());
  ASSERT_TRUE(runUntil([&] { return trace.ended(); }));
  // The comment line is skipped, and the delta sent after "data: [DONE]" is still delivered.
  EXPECT_EQ(trace.done, "你好世界!");
  EXPECT_FALSE(trace.error);
  std::string joined;
  for (auto& d : trace.deltas) joined += d;
  EXPECT_EQ(joined, "你好世界!");
  auto req = peer.request(0);
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-stream");
  EXPECT_EQ(req.body,
            R"({"model":"deepseek-reasoner","messages":[{"role":"system","content":"你是助手"},)"
            R"({"role":"user","content":"你好"}],"stream":true})");
}

// A plain JSON reply to a streaming request yields one delta holding the whole content, then
// onDone.
TEST_F(DeepSeekClientTest, JsonReplyToAStreamIsOneDeltaThenDone) {
  peer.reply("POST", "/chat/completions", 200, R"({"choices":[{"message":{"content":"whole"}}]})");
  StreamTrace trace;
  client().stream_chat(conversation(), "k", trace.callbacks());
  ASSERT_TRUE(runUntil([&] { return trace.ended(); }));
  EXPECT_EQ(trace.deltas, (std::vector<std::string>{"whole"}));
  EXPECT_EQ(trace.done, "whole");

  peer.reply("POST", "/bad", 200, "not json", "application/json");
  client().update_client_config({peer.url("/bad"), std::nullopt, std::nullopt});
  StreamTrace bad;
  client().stream_chat(conversation(), "k", bad.callbacks());
  ASSERT_TRUE(runUntil([&] { return bad.ended(); }));
  // A body that is not JSON ends the stream with the network-error prefix.
  EXPECT_EQ(bad.error->rfind("网络错误: ", 0), 0u) << *bad.error;
}

// "/silent" never sends headers, "/stall" sends one delta and then holds, and "/steady" sends one
// delta each time the test asks. All three streams and one complete_chat run at once, so each
// timer must be per request.
TEST_F(DeepSeekClientTest, NoHeadersWithinTheLimitIsATimeoutAndSoIsASilentBodyButASendingStreamIsNeverCut) {
  peer.server().Post("/silent", [&](const httplib::Request&, httplib::Response& res) {
    peer.hold();
    res.set_content("{}", "application/json");
  });
  peer.server().Post("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string first = sse_delta("start ");
        sink.write(first.data(), first.size());
        return true;
      }
      peer.hold();
      return false;
    });
  });
  // A stream that sends a piece each time the test asks for one.
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  bool finish = false;
  peer.server().Post("/steady", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int sent = 0;;) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return asked > sent || finish; });
        if (finish) break;
        ++sent;
        std::string piece = sse_delta("x");
        lock.unlock();
        if (!sink.write(piece.data(), piece.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  // All at once, each with its own timer.
  client().update_client_config({peer.url("/silent"), std::nullopt, std::nullopt});
  StreamTrace silent;
  client().stream_chat(conversation(), "k", silent.callbacks());
  client().update_client_config({peer.url("/stall"), std::nullopt, std::nullopt});
  StreamTrace stalled;
  client().stream_chat(conversation(), "k", stalled.callbacks());
  client().update_client_config({peer.url("/steady"), std::nullopt, std::nullopt});
  StreamTrace steady;
  client().stream_chat(conversation(), "k", steady.callbacks());
  std::string oneShotError;
  Outcome oneShot;
  start(oneShot, [&]() -> Task<void> {
    CompleteChatOptions o;
    o.endpoint = peer.url("/silent");
    o.timeout = 5000;
    (void)co_await client().complete_chat(conversation(), "k", "deepseek-chat", o);
  });
  // The clock moves only after all four requests have reached the peer and the stalled stream has
  // its first delta, so every timer has started.
  ASSERT_TRUE(runUntil([&] { return peer.count() == 4 && stalled.deltas.size() == 1; }));

  // The one-shot timeout is 5000 ms: still pending at 4999, failed at exactly 5000 with a plain
  // Error, not a DeepSeekApiError.
  loop.advance(4999);
  EXPECT_FALSE(oneShot.done);
  loop.advance(1);
  ASSERT_TRUE(oneShot.done);
  EXPECT_EQ(caught(oneShot.error).message, "请求超时");
  EXPECT_EQ(caught(oneShot.error).name, "Error");

  // Ten minutes in 20 s steps: the stream that keeps sending goes on; the
  // one that went silent after its first piece ends at its idle limit.
  for (int step = 1; step <= 30; ++step) {
    // Each 20 s step is followed by one piece from "/steady", so its idle timer restarts before it
    // expires. Thirty steps make 600 s with no total deadline on the stream.
    loop.advance(20000);
    {
      std::lock_guard<std::mutex> lock(mu);
      ++asked;
    }
    cv.notify_all();
    ASSERT_TRUE(runUntil([&] { return steady.deltas.size() == static_cast<size_t>(step); }));
    // By step 2, 45 s of fake time after start, both idle streams have failed with the timeout
    // message. The stalled one made only one ending call.
    if (step == 2) {
      ASSERT_TRUE(silent.ended());
      EXPECT_EQ(silent.error, "请求超时");
      ASSERT_TRUE(stalled.ended());
      EXPECT_EQ(stalled.error, "请求超时");
      EXPECT_EQ(stalled.calls, 1);
    }
  }
  EXPECT_FALSE(steady.ended());
  {
    std::lock_guard<std::mutex> lock(mu);
    finish = true;
  }
  cv.notify_all();
  // Releasing held handlers lets the peer's threads finish before the fixture tears down.
  peer.release();
  ASSERT_TRUE(runUntil([&] { return steady.ended(); }));
  EXPECT_EQ(steady.done, std::string(30, 'x'));
}

// Endless and huge bodies fail as they arrive, at the body limit, and a body
// that trickles in ends at the one-shot reply's deadline.
TEST_F(DeepSeekClientTest, EndlessHugeAndTricklingBodiesAreCutOff) {
  // The stop flag ends the endless providers when the test finishes.
  auto stop = make_stop_flag();
  std::string head = R"({"choices":[{"message":{"content":")";
  peer.server().Post("/endless", endless_body("application/json", head, std::string(4096, 'a'), stop));
  peer.server().Post("/endless-events", endless_body("text/event-stream", "", ": keep-alive\n", stop));
  peer.server().Post("/unbroken-line", endless_body("text/event-stream", "data: ", std::string(4096, 'a'), stop));
  peer.server().Post("/trickle", trickle_body("application/json", head + std::string(100000, ' '), 5, stop));

  struct Row {
    const char* path;
    std::optional<size_t> maxBody;
    const char* error;
  } oneShot[] = {
      {"/endless", 65536, "网络错误: response body larger than 65536 bytes"},
      {"/endless", std::nullopt, "网络错误: response body larger than 8388608 bytes"},
  };
  for (const auto& row : oneShot) {
    Outcome out;
    start(out, [&]() -> Task<void> {
      CompleteChatOptions o;
      o.endpoint = peer.url(row.path);
      o.max_body_bytes = row.maxBody;
      (void)co_await client().complete_chat(conversation(), "k", "deepseek-chat", o);
    });
    ASSERT_TRUE(runUntil([&] { return out.done; })) << row.path;
    EXPECT_EQ(caught(out.error).message, row.error) << row.path;
  }

  for (const char* path : {"/endless-events", "/unbroken-line"}) {
    client().update_client_config({peer.url(path), std::nullopt, std::nullopt});
    StreamTrace trace;
    client().stream_chat(conversation(), "k", trace.callbacks());
    ASSERT_TRUE(runUntil([&] { return trace.ended(); })) << path;
    // Streams have a larger 64 MiB limit. Keep-alive comment lines count toward it, and so does a
    // data line that never ends.
    EXPECT_EQ(trace.error, "网络错误: response body larger than 67108864 bytes") << path;
  }

  // A byte every 5 ms while the clock moves 5 s a step: never idle, but past
  // the reply's deadline all the same.
  Outcome trickled;
  start(trickled, [&]() -> Task<void> {
    CompleteChatOptions o;
    o.endpoint = peer.url("/trickle");
    o.timeout = 600000;  // the idle limit too: only the deadline may end it
    (void)co_await client().complete_chat(conversation(), "k", "deepseek-chat", o);
  });
  // The trickle request is the fifth to reach the peer, after the two one-shot and two stream
  // requests above.
  ASSERT_TRUE(runUntil([&] { return peer.count() == 5; }));
  int64_t waited = 0;
  // Each round runs real work for up to 5 ms and then moves the clock 5 s. The upper bound stops
  // the loop 60 s past kReplyBodyDeadlineMs if the deadline never fires.
  while (!trickled.done && waited <= kReplyBodyDeadlineMs + 60000) {
    loop.runUntil([&] { return trickled.done; }, std::chrono::milliseconds(5));
    loop.advance(5000);
    waited += 5000;
  }
  ASSERT_TRUE(trickled.done);
  EXPECT_EQ(caught(trickled.error).message, "请求超时");
  EXPECT_GE(waited, kReplyBodyDeadlineMs);
  *stop = true;
}

// "/hang" holds before headers and "/stall" holds after one delta. Aborting either ends the stream
// with onDone, not onError: with "" before any body, or with the text received so far.
TEST_F(DeepSeekClientTest, AbortBeforeTheResponseCompletesWithEmptyTextAndMidBodyWithTheTextSoFar) {
  peer.server().Post("/hang", [&](const httplib::Request&, httplib::Response& res) {
    peer.hold();
    res.set_content("{}", "application/json");
  });
  peer.server().Post("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string first = sse_delta("partial");
        sink.write(first.data(), first.size());
        return true;
      }
      peer.hold();
      return false;
    });
  });
  client().update_client_config({peer.url("/hang"), std::nullopt, std::nullopt});
  StreamTrace early;
  ChatStream earlyHandle = client().stream_chat(conversation(), "k", early.callbacks());
  client().update_client_config({peer.url("/stall"), std::nullopt, std::nullopt});
  StreamTrace late;
  ChatStream lateHandle = client().stream_chat(conversation(), "k", late.callbacks());
  ASSERT_TRUE(runUntil([&] { return peer.count() == 2 && late.deltas.size() == 1; }));

  earlyHandle.abort();
  lateHandle.abort();
  ASSERT_TRUE(runUntil([&] { return early.ended() && late.ended(); }));
  EXPECT_EQ(early.done, "");
  EXPECT_EQ(late.done, "partial");
  // Moving the clock 60 s after the second abort checks that no leftover timer fires a second
  // callback.
  earlyHandle.abort();  // after the end: nothing
  loop.advance(60000);
  loop.runPending();
  EXPECT_EQ(early.calls, 1);
  EXPECT_EQ(late.calls, 1);
  EXPECT_FALSE(early.error);

  // An abort before the request even started.
  StreamTrace never;
  // Aborting the handle before the loop runs ends with an empty done, and the peer count stays at
  // 2, so no request was sent.
  client().stream_chat(conversation(), "k", never.callbacks()).abort();
  loop.runPending();
  EXPECT_EQ(never.done, "");
  EXPECT_EQ(peer.count(), 2u);
}

// All three deltas arrive in one chunk. An abort inside onDelta drops the other two yet still
// calls onDone once with the text so far. The lambda reads handle by reference; delivery happens
// only inside runUntil, after the assignment.
TEST_F(DeepSeekClientTest, AbortInsideOnDeltaStopsDeliveryAtOnce) {
  peer.streamPieces("/chat/completions", {sse_delta("one") + sse_delta("two") + sse_delta("three")});
  StreamTrace trace;
  ChatStream handle;
  ChatCallbacks callbacks = trace.callbacks();
  auto record = callbacks.onDelta;
  callbacks.onDelta = [&](const std::string& d) {
    record(d);
    handle.abort();
  };
  handle = client().stream_chat(conversation(), "k", callbacks);
  ASSERT_TRUE(runUntil([&] { return trace.ended(); }));
  EXPECT_EQ(trace.deltas, (std::vector<std::string>{"one"}));
  EXPECT_EQ(trace.done, "one");
  EXPECT_EQ(trace.calls, 1);
}

TEST_F(DeepSeekClientTest, SafetyPolicyRefusesBeforeAnythingIsSent) {
  struct Row {
    const char* networkAccess;
    bool realHost;
    const char* reason;
  };
  // "local" access refuses the real DeepSeek host, and "api" access refuses the local peer's host.
  // Both calls fail with the network-error prefix followed by the SafetyDeniedError text.
  for (const Row& row : {Row{"local", true, "NETWORK_NOT_LOCAL"}, Row{"api", false, "NETWORK_DOMAIN_NOT_ALLOWED"}}) {
    SCOPED_TRACE(row.networkAccess);
    setNetworkAccess(row.networkAccess);
    std::string url = row.realHost ? ModelEndpoints().deepseekChatUrl() : peer.url("/chat/completions");
    std::string denial = SafetyDeniedError::forReason(row.reason, url).what();
    client().update_client_config({url, std::nullopt, std::nullopt});
    StreamTrace trace;
    client().stream_chat(conversation(), "k", trace.callbacks());
    Outcome out;
    start(out, [&]() -> Task<void> { (void)co_await client().complete_chat(conversation(), "k", "deepseek-chat"); });
    ASSERT_TRUE(runUntil([&] { return trace.ended() && out.done; }));
    EXPECT_EQ(trace.error, "网络错误: " + denial);
    EXPECT_EQ(caught(out.error).message, "网络错误: " + denial);
  }
  // Zero requests at the peer proves the policy refuses before any connection.
  EXPECT_EQ(peer.count(), 0u);
}

TEST_F(DeepSeekClientTest, ConnectionFailureIsANetworkError) {
  // Port 1 on loopback refuses the connection. The result is a plain Error with the network
  // prefix, not an API error.
  client().update_client_config({"http://127.0.0.1:1/chat/completions", std::nullopt, std::nullopt});
  StreamTrace trace;
  client().stream_chat(conversation(), "k", trace.callbacks());
  ASSERT_TRUE(runUntil([&] { return trace.ended(); }));
  EXPECT_EQ(trace.error->rfind("网络错误: ", 0), 0u);
  EXPECT_EQ(trace.errorName, "Error");
}

// Gateway mode is read from the store and the token from secrets, so the key passed to stream_chat
// is not sent. The gateway URL's trailing slashes are removed before "/v1/chat/completions" is
// appended. The body has no model member; it names the provider and carries an idempotency_key.
TEST_F(DeepSeekClientTest, GatewayModeSendsTheConversationToTheGateway) {
  store->setItem("orlinde_connect_mode", "gateway");
  store->setItem("orlinde_gateway_url", peer.base() + "//");
  secrets->set("orlinde_gateway_access_token", "gw-token");
  peer.streamPieces("/v1/chat/completions", {sse_delta("via gateway")});
  StreamTrace trace;
  client().stream_chat(conversation(), "ignored-key", trace.callbacks());
  ASSERT_TRUE(runUntil([&] { return trace.ended(); }));
  EXPECT_EQ(trace.done, "via gateway");
  auto req = peer.request(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer gw-token");
  Json body = Json::parse(req.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "provider", "stream", "idempotency_key"}));
  EXPECT_EQ(body["provider"], "deepseek");
  EXPECT_EQ(body["stream"], true);
}

// At least 20 characters must remain after trimming: 19 fails even with padding, 20 passes, and
// empty fails.
TEST(ApiKey, PlausibleWhenTwentyCharactersAfterTrimming) {
  EXPECT_FALSE(is_plausible_api_key(std::string(19, 'k')));
  EXPECT_FALSE(is_plausible_api_key("  " + std::string(19, 'k') + "   "));
  EXPECT_TRUE(is_plausible_api_key(std::string(20, 'k')));
  EXPECT_FALSE(is_plausible_api_key(""));
  // Ideographic and no-break spaces are white space too, as the page's trim sees them.
  std::string ideographic;
  for (int i = 0; i < 20; ++i) ideographic += "\xE3\x80\x80";
  EXPECT_FALSE(is_plausible_api_key(ideographic));
  EXPECT_FALSE(is_plausible_api_key("\xC2\xA0" + std::string(19, 'k') + "\xEF\xBB\xBF"));
}

}  // namespace
}  // namespace orlinde
