/*
 * Tests the HTTP host that serves the embedded documents and carries bridge messages, using a real
 * HttpHost on a loopback port with its GLib loop on a thread of its own. It is driven both by the
 * httplib client and by raw sockets. ServerTest builds the host with a message callback that
 * passes everything to bridge_ when set; otherwise it records each message, holds back replies to
 * "hang", and echoes the rest. Derived fixtures change only options_, in their constructors,
 * before SetUp reads it. The tests cover the Host, Origin and token gate, the cookie, documents
 * and assets with caching and brotli, per-page call ordering, event streams, stop, reply timeouts,
 * waiting-call limits, slow clients, and credentials_from_head on its own.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "bridge/bridge.hpp"
#include "host/server/http_host.hpp"
#include "platform/glib_loop.hpp"

namespace orlinde {
EmbeddedTable stub_documents();
}

using namespace orlinde;

namespace {

// A raw client socket connected to `port` on loopback; -1 on failure.
int connect_raw(int port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The receive buffer is set before connect so that it applies to the new connection; a small
  // buffer makes the server's writes back up sooner.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  // One send with MSG_NOSIGNAL: a closed peer gives an error instead of SIGPIPE, and a partial
  // send counts as failure.
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the server sends until it closes the connection or `waitMs` passes
// without a byte; `closed` tells which.
std::string read_until_closed(int fd, int waitMs, bool* closed = nullptr) {
  std::string out;
  if (closed) *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error returns what has been read so far with closed left false; a recv of
    // 0 or an error marks the connection closed.
    if (poll(&p, 1, waitMs) <= 0) return out;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// A real server on a free loopback port, its loop on a thread of its own
// (standing in for the host's main thread). The bridge is an echo.
class ServerTest : public ::testing::Test {
 protected:
  // The host is started on the test thread, so port_ is known before the loop thread runs.
  // options_ is read here, which is why subclasses set it in their constructors.
  void SetUp() override {
    ctx_ = g_main_context_new();
    loop_ = std::make_unique<GLibLoop>(ctx_);
    host_ = std::make_unique<HttpHost>(
        *loop_, stub_documents(), "KEY",
        [this](std::string message, std::function<void(std::string)> reply) {
          // Every message must arrive on the loop thread, whose id the thread stores before
          // running the loop.
          EXPECT_EQ(std::this_thread::get_id(), loopId_.load());
          if (bridge_) {
            // With a bridge set, messages skip the echo and hang logic, and received_ stays empty.
            bridge_->handle(message, true, std::move(reply));
            return;
          }
          received_.push_back(message);
          if (message == "hang") {
            hanging_.push_back(std::move(reply));  // a handler that never completes
            return;
          }
          // A message of 100 bytes or more is echoed as its length; for example, the 2 MiB body is
          // echoed as "2097152".
          Json r = {{"echo", message.size() < 100 ? message : std::to_string(message.size())}};
          reply(r.dump());
        },
        options_);
    // An ASSERT in SetUp ends the test, showing the host's error text, when the host cannot start.
    ASSERT_TRUE(host_->start()) << host_->error();
    port_ = host_->port();
    // The loop thread makes ctx_ its thread default for as long as run() lasts.
    loopThread_ = std::thread([this] {
      loopId_ = std::this_thread::get_id();
      g_main_context_push_thread_default(ctx_);
      loop_->run();
      g_main_context_pop_thread_default(ctx_);
    });
  }
  void TearDown() override {
    // stop() comes first. Then a quit is posted so that run() returns and the thread can be
    // joined. The host is destroyed only after the loop thread has ended.
    host_->stop();
    loop_->post([this] { loop_->quit(); });
    loopThread_.join();
    host_.reset();
    loop_.reset();
    g_main_context_unref(ctx_);
  }

  // A port of 0 means the fixture's own port, so self() gives the Host value the server expects.
  std::string self(int port = 0) const { return "127.0.0.1:" + std::to_string(port ? port : port_); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // The 10-second read timeout limits how long one request can block a test.
    c.set_read_timeout(10, 0);
    return c;
  }
  // The cookie name depends on the port, so a cookie named for another port does not authenticate.
  std::string cookie() const { return token_cookie_name(port_) + "=secret-token"; }

  GMainContext* ctx_ = nullptr;
  std::unique_ptr<GLibLoop> loop_;
  std::unique_ptr<HttpHost> host_;
  std::thread loopThread_;
  // Written by the loop thread and read in the message callback, hence atomic.
  std::atomic<std::thread::id> loopId_;
  std::vector<std::function<void(std::string)>> hanging_;
  std::vector<std::string> received_;  // loop thread
  Bridge* bridge_ = nullptr;            // set before the first call: the calls then go to it
  int port_ = 0;
  // Port 0 lets the system pick a free port; subclasses change other fields before SetUp reads
  // this.
  HttpHost::Options options_{"127.0.0.1", 0, "secret-token", 1000};
};

TEST_F(ServerTest, HostOriginAndTokenChecks) {
  struct Row {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const std::string p = std::to_string(port_);
  // A port different from the server's; 65535 wraps to 1 so the result stays a valid port.
  const std::string other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  std::vector<Row> rows = {
      {"token in the URL", "/?token=secret-token", {{"Host", self()}}, 200},
      {"cookie", "/", {{"Host", "localhost:" + p}, {"Cookie", cookie()}}, 200},
      {"cookie among others", "/", {{"Host", self()}, {"Cookie", "a=1; " + cookie() + "; b=2"}}, 200},
      {"same origin", "/", {{"Host", self()}, {"Cookie", cookie()}, {"Origin", "http://" + self()}}, 200},
      {"localhost origin", "/", {{"Host", self()}, {"Cookie", cookie()}, {"Origin", "http://localhost:" + p}}, 200},
      {"no token", "/", {{"Host", self()}}, 401},
      {"wrong token", "/?token=secret-tokeN", {{"Host", self()}}, 401},
      {"token prefix", "/?token=secret", {{"Host", self()}}, 401},
      {"wrong cookie", "/", {{"Host", self()}, {"Cookie", token_cookie_name(port_) + "=nope"}}, 401},
      {"cookie of another port", "/", {{"Host", self()}, {"Cookie", token_cookie_name(port_ + 1) + "=secret-token"}}, 401},
      {"asset without token", "/assets/index-stub.js", {{"Host", self()}}, 401},
      {"events without token", "/events", {{"Host", self()}}, 401},
      {"events for a rebinding host", "/events", {{"Host", "evil.com:" + p}, {"Cookie", cookie()}}, 403},
      {"events for a foreign origin", "/events", {{"Host", self()}, {"Cookie", cookie()}, {"Origin", "http://evil.com"}}, 403},
      {"rebinding host", "/?token=secret-token", {{"Host", "evil.com"}}, 403},
      {"rebinding host with port", "/?token=secret-token", {{"Host", "evil.com:" + p}}, 403},
      {"lookalike host", "/?token=secret-token", {{"Host", "localhost.evil.com:" + p}}, 403},
      {"host without port", "/?token=secret-token", {{"Host", "127.0.0.1"}}, 403},
      {"host of another port", "/?token=secret-token", {{"Host", self(std::stoi(other))}}, 403},
      {"null origin", "/", {{"Host", self()}, {"Cookie", cookie()}, {"Origin", "null"}}, 403},
      {"origin of another port", "/", {{"Host", self()}, {"Cookie", cookie()}, {"Origin", "http://127.0.0.1:" + other}}, 403},
      {"https origin", "/", {{"Host", self()}, {"Cookie", cookie()}, {"Origin", "https://" + self()}}, 403},
      {"foreign origin", "/", {{"Host", self()}, {"Cookie", cookie()}, {"Origin", "http://evil.com"}}, 403},
      {"origin with path", "/", {{"Host", self()}, {"Cookie", cookie()}, {"Origin", "http://" + self() + "/"}}, 403},
  };
  auto c = client();
  for (const Row& r : rows) {
    auto res = c.Get(r.path.c_str(), r.headers);
    ASSERT_TRUE(res) << r.what;
    EXPECT_EQ(res->status, r.status) << r.what;
  }
  // POST /ipc goes through the same gate: no credentials gives 401, and a foreign Origin with a
  // valid cookie gives 403.
  auto res = c.Post("/ipc", {{"Host", self()}}, R"({"id":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  res = c.Post("/ipc", {{"Host", self()}, {"Cookie", cookie()}, {"Origin", "http://evil.com"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

// In a container the server listens on one port and the browser uses the
// port the engine publishes: only that one passes the Host and Origin checks.
class PublishedServerTest : public ServerTest {
 protected:
  // publicPort is set in the constructor so that SetUp passes it to the host.
  PublishedServerTest() { options_.publicPort = 3000; }
};

TEST_F(PublishedServerTest, HostAndOriginNameThePublishedPort) {
  // The advertised URL uses the published port, not the one actually bound.
  EXPECT_EQ(host_->url(), "http://127.0.0.1:3000/?token=secret-token");
  const std::string inner = self();
  struct Row {
    const char* what;
    httplib::Headers headers;
    int status;
  } rows[] = {
      {"published port", {{"Host", "localhost:3000"}}, 200},
      {"published port, loopback address", {{"Host", "127.0.0.1:3000"}, {"Origin", "http://localhost:3000"}}, 200},
      {"the inner port", {{"Host", inner}}, 403},
      {"origin of the inner port", {{"Host", "localhost:3000"}, {"Origin", "http://" + inner}}, 403},
      {"rebinding host", {{"Host", "evil.com:3000"}}, 403},
  };
  auto c = client();
  for (const Row& r : rows) {
    auto res = c.Get("/?token=secret-token", r.headers);
    ASSERT_TRUE(res) << r.what;
    EXPECT_EQ(res->status, r.status) << r.what;
  }
  // The cookie set here is named for port 3000, the port the browser will use to send it back.
  auto res = c.Get("/?token=secret-token", {{"Host", "localhost:3000"}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->get_header_value("Set-Cookie").find(token_cookie_name(3000) + "=secret-token"), std::string::npos);
}

TEST_F(ServerTest, MissingHostHeaderIsRefused) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The raw socket carries no Host line at all, and even with a valid token the reply must be 403.
  std::string req = "GET /?token=secret-token HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[64] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 403");
}

TEST_F(ServerTest, TokenInTheUrlSetsAStrictHttpOnlyCookieThatThenSuffices) {
  auto c = client();
  auto res = c.Get("/?token=secret-token", {{"Host", self()}});
  ASSERT_TRUE(res);
  std::string setCookie = res->get_header_value("Set-Cookie");
  // The cookie is exactly name=token with Path=/, HttpOnly and SameSite=Strict, and no other
  // attributes.
  EXPECT_EQ(setCookie, cookie() + "; Path=/; HttpOnly; SameSite=Strict");
  // The key given to the host, KEY, appears in the page's meta tag, and the policy header limits
  // scripts to the page's own origin.
  EXPECT_NE(res->body.find(R"(<meta name="orlinde-invoke-key" content="KEY">)"), std::string::npos);
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  // A request authenticated by the cookie does not set it again.
  res = c.Get("/", {{"Host", self()}, {"Cookie", cookie()}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  EXPECT_EQ(host_->url(), "http://127.0.0.1:" + std::to_string(port_) + "/?token=secret-token");
}

TEST_F(ServerTest, DocumentsAndClientSideRoutes) {
  auto c = client();
  httplib::Headers h = {{"Host", self()}, {"Cookie", cookie()}};
  auto index = c.Get("/", h);
  ASSERT_TRUE(index);
  struct Row {
    const char* path;
    int status;
    const char* type;
    bool isIndex;
  } rows[] = {
      {"/index.html", 200, "text/html; charset=utf-8", true},
      {"/office", 200, "text/html; charset=utf-8", true},
      {"/settings/knowledge", 200, "text/html; charset=utf-8", true},
      {"/assets/index-stub.js", 200, "text/javascript; charset=utf-8", false},
      {"/assets/index-stub.css", 200, "text/css; charset=utf-8", false},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", false},
      {"/assets/chunk", 404, "text/plain; charset=utf-8", false},
      {"/favicon.ico", 404, "text/plain; charset=utf-8", false},
  };
  // Extensionless paths outside /assets/ get the index page, so client-side routes load. Anything
  // missing under /assets/, and a missing root file with an extension, gets a plain-text 404.
  for (const Row& r : rows) {
    auto res = c.Get(r.path, h);
    ASSERT_TRUE(res) << r.path;
    EXPECT_EQ(res->status, r.status) << r.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), r.type) << r.path;
    if (r.isIndex) {
      EXPECT_EQ(res->body, index->body) << r.path;
    }
  }
}

TEST_F(ServerTest, HashedAssetsAreCachedForGoodAndSentAsStoredBrotliWhenTakenSo) {
  auto c = client();
  httplib::Headers plain = {{"Host", self()}, {"Cookie", cookie()}, {"Accept-Encoding", "identity"}};
  auto reference = c.Get("/assets/index-stub.js", plain);
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->status, 200);
  EXPECT_EQ(reference->get_header_value("Content-Encoding"), "");
  // Hashed assets are cached for 31536000 seconds (365 days) and marked immutable, even when sent
  // without encoding.
  EXPECT_EQ(reference->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  // br is chosen when it is listed in any letter case with a nonzero q. A q of zero in any
  // spelling, another token such as "brotli", or an empty header gives the plain body. Either way
  // the decoded bytes match the reference.
  struct Row {
    const char* accept;
    const char* encoding;
  } rows[] = {
      {"gzip, deflate, br, zstd", "br"}, {"BR", "br"},     {"br;q=0.5", "br"}, {"gzip, br;q=0", ""},
      {"br; q=0.000", ""},               {"brotli", ""},   {"", ""},
  };
  for (const Row& r : rows) {
    httplib::Headers h = {{"Host", self()}, {"Cookie", cookie()}, {"Accept-Encoding", r.accept}};
    auto res = c.Get("/assets/index-stub.js", h);  // the client undoes any encoding
    ASSERT_TRUE(res) << r.accept;
    EXPECT_EQ(res->status, 200) << r.accept;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), r.encoding) << r.accept;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8") << r.accept;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable") << r.accept;
    EXPECT_EQ(res->body, reference->body) << r.accept;
  }
  // The page itself carries the invoke key and is never cached; a missing
  // asset is not cached either.
  httplib::Headers br = {{"Host", self()}, {"Cookie", cookie()}, {"Accept-Encoding", "br"}};
  auto index = c.Get("/index.html", br);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(index->body.find("orlinde-invoke-key"), std::string::npos);
  auto missing = c.Get("/assets/missing.js", br);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Cache-Control"), "no-cache");
}

TEST_F(ServerTest, ConcurrentCallsEachGetTheirOwnReplyFromTheLoopThread) {
  std::vector<std::future<std::string>> replies;
  // Twelve concurrent posts must each get the echo of their own body, and the callback also checks
  // that each one is handled on the loop thread.
  for (int i = 0; i < 12; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      auto c = client();
      auto res = c.Post("/ipc", {{"Host", self()}, {"Cookie", cookie()}},
                        "{\"id\":" + std::to_string(i) + "}", "application/json");
      return res && res->status == 200 ? res->body : std::string("failed");
    }));
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(replies[i].get(), Json({{"echo", "{\"id\":" + std::to_string(i) + "}"}}).dump());
  }
  // An oversized message reaches the bridge (which refuses it) without harming the transport.
  auto c = client();
  auto res = c.Post("/ipc", {{"Host", self()}, {"Cookie", cookie()}}, std::string(2 * 1024 * 1024, 'x'),
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, Json({{"echo", std::to_string(2 * 1024 * 1024)}}).dump());
  // Replies go out as they are, whatever the browser would accept.
  auto plain = c.Post("/ipc", {{"Host", self()}, {"Cookie", cookie()}, {"Accept-Encoding", "gzip, deflate, br, zstd"}},
                      "{\"id\":99}", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(plain->body, Json({{"echo", "{\"id\":99}"}}).dump());
}

// A hostile message nested deeper than any call of ours gets an error reply;
// the host and its bridge keep serving.
TEST_F(ServerTest, DeeplyNestedMessagesAreRefusedAndTheHostKeepsServing) {
  // A real bridge replaces the echo, so the depth refusal comes from Bridge::handle and arrives as
  // the body of a 200 reply.
  Bridge bridge("KEY");
  bridge.add("echo.value", [](Json args) -> Task<Json> { co_return args; });
  bridge_ = &bridge;
  auto c = client();
  const std::string deep = "{\"id\":1,\"cmd\":\"echo.value\",\"key\":\"KEY\",\"args\":" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  // Sent three times, so a refusal is shown not to harm the next request.
  for (int i = 0; i < 3; ++i) {
    auto res = c.Post("/ipc", {{"Host", self()}, {"Cookie", cookie()}}, deep, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Json::parse(res->body)["error"]["code"], "MESSAGE_TOO_DEEP");
  }
  auto res = c.Post("/ipc", {{"Host", self()}, {"Cookie", cookie()}},
                    R"({"id":2,"cmd":"echo.value","key":"KEY","args":{"a":[1]}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["value"], Json::parse(R"({"a":[1]})"));
  host_->stop();  // before the bridge goes away
}

TEST_F(ServerTest, CallsOfOnePageReachTheBridgeInTheOrderTheyWereMade) {
  // Each call runs on its own thread, sends the page and sequence headers, and returns the HTTP
  // status, or -1 when there is no response.
  auto call = [this](const std::string& page, const std::string& seq, const std::string& body) {
    return std::async(std::launch::async, [=, this] {
      auto c = client();
      auto res = c.Post("/ipc", {{"Host", self()}, {"Cookie", cookie()}, {"X-Orlinde-Page", page}, {"X-Orlinde-Seq", seq}},
                        body, "application/json");
      return res ? res->status : -1;
    });
  };
  // Copies received_ on the loop thread, the only thread that writes it, and blocks until the copy
  // is back.
  auto receivedNow = [this] {
    std::promise<std::vector<std::string>> got;
    loop_->post([&] { got.set_value(received_); });
    return got.get_future().get();
  };
  // The third and second calls overtake the first; another page is not held up meanwhile.
  auto third = call("page-a", "3", "a3");
  auto second = call("page-a", "2", "a2");
  // The sleep gives a2 and a3 time to arrive and be held before page-b's call, which must go
  // through at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(call("page-b", "1", "b1").get(), 200);
  // Page a's calls 2 and 3 are still being held because call 1 has not come.
  EXPECT_EQ(receivedNow(), std::vector<std::string>{"b1"});
  auto first = call("page-a", "1", "a1");
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(third.get(), 200);
  // Once a1 arrives, page a's calls reach the handler in sequence order 1, 2, 3, after b1.
  EXPECT_EQ(receivedNow(), (std::vector<std::string>{"b1", "a1", "a2", "a3"}));

  // A call whose predecessor never comes goes on after the hold; the
  // predecessor, arriving late after all, is not held up either. Calls
  // without a well-formed number are not ordered.
  EXPECT_EQ(call("page-c", "2", "c2").get(), 200);
  // c2 went through after waiting out the hold for c1, so c1, arriving later, passes straight
  // through. "x1" is not a number, so cx is not ordered at all.
  EXPECT_EQ(call("page-c", "1", "c1").get(), 200);
  EXPECT_EQ(call("page-c", "x1", "cx").get(), 200);
  // page-d starts at 5 and none of its earlier calls is ever sent, so d5 is still held after 300
  // ms and is not among the received messages yet.
  auto held = call("page-d", "5", "d5");
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(receivedNow(), (std::vector<std::string>{"b1", "a1", "a2", "a3", "c2", "c1", "cx"}));
  // Once its hold expires, d5 still goes through with 200.
  EXPECT_EQ(held.get(), 200);
}

TEST_F(ServerTest, EventsReachEveryConnectedClient) {
  // Each listener streams /events. On first seeing the ": connected" comment with no data yet, it
  // triggers a broadcast. It stops once a data event ending in "}\n\n" has arrived.
  auto listen = [this] {
    auto c = client();
    std::string seen;
    c.Get("/events", {{"Host", self()}, {"Cookie", cookie()}},
          [&](const char* data, size_t len) {
            seen.append(data, len);
            if (seen.find(": connected") != std::string::npos && seen.find("data:") == std::string::npos) {
              host_->broadcast("safety.changed", Json{{"level", "strict"}});
            }
            // Returning false from the content receiver ends the streaming GET.
            return seen.find("\n\ndata:") == std::string::npos || seen.find("}\n\n") == std::string::npos;
          });
    return seen;
  };
  auto a = std::async(std::launch::async, listen);
  auto b = std::async(std::launch::async, listen);
  const std::string expected = R"(data: {"event":"safety.changed","payload":{"level":"strict"}})";
  EXPECT_NE(a.get().find(expected), std::string::npos);
  EXPECT_NE(b.get().find(expected), std::string::npos);
}

TEST_F(ServerTest, StopReleasesWaitingCallsAndStreams) {
  std::promise<void> streaming;
  auto stream = std::async(std::launch::async, [&] {
    auto ec = client();
    bool signalled = false;
    // The first chunk of the stream signals that the event client is attached.
    ec.Get("/events", {{"Host", self()}, {"Cookie", cookie()}}, [&](const char*, size_t) {
      if (!signalled) streaming.set_value();
      signalled = true;
      return true;
    });
  });
  auto call = std::async(std::launch::async, [&] {
    auto c = client();
    auto res = c.Post("/ipc", {{"Host", self()}, {"Cookie", cookie()}}, "hang", "application/json");
    return res ? res->status : -1;
  });
  streaming.get_future().wait();
  // Stop only once the hanging call has reached the bridge.
  for (bool reached = false; !reached;) {
    std::promise<bool> probe;
    loop_->post([&] { probe.set_value(!hanging_.empty()); });
    reached = probe.get_future().get();
  }
  host_->stop();
  EXPECT_EQ(stream.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A call still waiting on its handler when the host stops gets 503, and the event stream ends as
  // well.
  EXPECT_EQ(call.get(), 503);
  // A late reply after the stop harms nothing.
  std::promise<void> replied;
  loop_->post([&] {
    // Replying on callbacks whose requests already ended with 503 must not crash or disturb the
    // loop.
    for (auto& r : hanging_) r("{}");
    replied.set_value();
  });
  replied.get_future().wait();
}

// The credentials a gate reads from a request head, as the HTTP library reads them.
TEST(RequestHead, CredentialsAreReadFromTheHead) {
  struct Row {
    const char* what;
    std::string head;
    std::optional<RequestCredentials> expected;
  };
  auto cred = [](std::optional<std::string> host, std::optional<std::string> origin, std::optional<std::string> cookie,
                 std::optional<std::string> token) { return RequestCredentials{host, origin, cookie, token}; };
  // Header names match without regard to case, and values are trimmed. For repeated fields or
  // parameters, the first one is kept. The token parameter is URL-decoded, including + as a space
  // and a percent-encoded name. A bare token is empty, and bare line feeds are accepted. A request
  // line without a version, an empty request line, or a field without a colon makes the whole head
  // unreadable.
  std::vector<Row> rows = {
      {"plain", "GET / HTTP/1.1\r\nHost: a:1\r\n\r\n", cred("a:1", {}, {}, {})},
      {"all four, names in any case, spaces trimmed",
       "POST /ipc?x=1&token=t0k HTTP/1.1\r\nhOST:  a:1 \r\nORIGIN: http://a:1\r\ncookie: c=1\r\n\r\n",
       cred("a:1", "http://a:1", "c=1", "t0k")},
      {"first of repeated fields and parameters",
       "GET /?token=one&token=two HTTP/1.1\r\nHost: a\r\nHost: b\r\nCookie: x\r\nCookie: y\r\n\r\n",
       cred("a", {}, "x", "one")},
      {"token decoded", "GET /?%74oken=a%2Bb+c HTTP/1.1\r\n\r\n", cred({}, {}, {}, "a+b c")},
      {"empty token", "GET /?token HTTP/1.1\r\n\r\n", cred({}, {}, {}, "")},
      {"bare line feeds", "GET /?token=t HTTP/1.0\nHost: a\n\n", cred("a", {}, {}, "t")},
      {"no version", "GET /\r\n\r\n", std::nullopt},
      {"empty request line", "\r\nHost: a\r\n\r\n", std::nullopt},
      {"field without a colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = credentials_from_head(r.head);
    ASSERT_EQ(got.has_value(), r.expected.has_value()) << r.what;
    if (!got) continue;
    EXPECT_EQ(got->host, r.expected->host) << r.what;
    EXPECT_EQ(got->origin, r.expected->origin) << r.what;
    EXPECT_EQ(got->cookie, r.expected->cookie) << r.what;
    EXPECT_EQ(got->token, r.expected->token) << r.what;
  }
}

// A message whose arguments hold 100,000 members is answered whole, and a
// call made meanwhile is answered too.
TEST_F(ServerTest, AHundredThousandMembersInOneMessageAreAnsweredWhileAnotherCallIsServed) {
  // The reply value is the number of top-level members in args, so the big message is answered
  // with 100000.
  Bridge bridge("KEY");
  bridge.add("count.members", [](Json args) -> Task<Json> { co_return args.size(); });
  bridge_ = &bridge;
  std::string big = R"({"id":1,"cmd":"count.members","key":"KEY","args":{)";
  for (int i = 0; i < 100000; ++i) {
    char member[16];
    // Members are named with five zero-padded digits, and each one after the first is preceded by
    // a comma: "00000":0,"00001":0 and so on; the longest piece, ,"99999":0, fits the 16-byte
    // buffer.
    std::snprintf(member, sizeof member, "%s\"%05d\":0", i ? "," : "", i);
    big += member;
  }
  big += "}}";
  auto call = [this](std::string body) {
    return std::async(std::launch::async, [this, body = std::move(body)] {
      auto c = client();
      auto res = c.Post("/ipc", {{"Host", self()}, {"Cookie", cookie()}}, body, "application/json");
      return res && res->status == 200 ? Json::parse(res->body) : Json("failed");
    });
  };
  auto bigReply = call(big);
  // The small call is made while the big one is still in flight, and it must be answered as well.
  auto smallReply = call(R"({"id":2,"cmd":"count.members","key":"KEY","args":{"a":1,"b":2}})");
  EXPECT_EQ(smallReply.get()["value"], 2);
  EXPECT_EQ(bigReply.get()["value"], 100000);
  host_->stop();  // before the bridge goes away
}

// Short limits, so that hanging calls show their effect quickly.
class LimitedServerTest : public ServerTest {
 protected:
  // Sets a 1.5-second reply timeout and allows four waiting calls overall and two per page.
  LimitedServerTest() {
    options_.replyTimeoutMs = 1500;
    options_.maxWaitingCalls = 4;
    options_.maxWaitingCallsPerPage = 2;
  }
  // An empty page sends neither header, so the call takes part in no page's ordering and no
  // per-page limit.
  std::future<int> post(const std::string& page, const std::string& seq, const std::string& body) {
    return std::async(std::launch::async, [=, this] {
      auto c = client();
      httplib::Headers h = {{"Host", self()}, {"Cookie", cookie()}};
      if (!page.empty()) {
        h.emplace("X-Orlinde-Page", page);
        h.emplace("X-Orlinde-Seq", seq);
      }
      auto res = c.Post("/ipc", h, body, "application/json");
      return res ? res->status : -1;
    });
  }
  // Reads the count of held reply callbacks on the loop thread, as receivedNow does.
  size_t hangingNow() {
    std::promise<size_t> n;
    loop_->post([&] { n.set_value(hanging_.size()); });
    return n.get_future().get();
  }
};

TEST_F(LimitedServerTest, AnUnansweredCallGets504AndItsLateReplyGoesNowhere) {
  auto hung = post("page-a", "1", "hang");
  // With no reply within replyTimeoutMs, the client gets 504 while the handler still holds the
  // reply callback.
  EXPECT_EQ(hung.get(), 504);
  ASSERT_EQ(hangingNow(), 1u);
  // The late reply harms nothing, and the page's next call is answered.
  std::promise<void> replied;
  loop_->post([&] {
    hanging_[0]("{\"late\":true}");
    replied.set_value();
  });
  replied.get_future().wait();
  // Sequence 2 is not held waiting for sequence 1, which has already ended with 504.
  EXPECT_EQ(post("page-a", "2", "next").get(), 200);
}

TEST_F(LimitedServerTest, HangingCallsCannotStarveOtherPagesOrTheDocuments) {
  auto a1 = post("page-h", "1", "hang");
  auto a2 = post("page-h", "2", "hang");
  while (hangingNow() < 2) std::this_thread::yield();
  // The hanging page has used its share: its next call is turned away at once
  // and does not hold up the page's later calls.
  EXPECT_EQ(post("page-h", "3", "more").get(), 503);
  // Documents are still served while the page's calls are stuck.
  auto c = client();
  auto doc = c.Get("/", {{"Host", self()}, {"Cookie", cookie()}});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  // Another page still fits within the overall limit of four waiting calls.
  EXPECT_EQ(post("page-ok", "1", "hello").get(), 200);
  EXPECT_EQ(a1.get(), 504);
  EXPECT_EQ(a2.get(), 504);
  // Their threads are free again.
  EXPECT_EQ(post("page-h", "4", "again").get(), 200);
  auto b1 = post("", "", "hang");
  auto b2 = post("", "", "hang");
  auto b3 = post("page-x", "1", "hang");
  auto b4 = post("page-y", "1", "hang");
  while (hangingNow() < 6) std::this_thread::yield();
  // hanging_ also counts the two old callbacks, so a count of six means all four new hangs have
  // arrived. With four calls waiting, the overall limit turns page-z away with 503.
  EXPECT_EQ(post("page-z", "1", "hello").get(), 503);  // all waiting places taken
  for (auto* f : {&b1, &b2, &b3, &b4}) EXPECT_EQ(f->get(), 504);
}

// Many clients that send their request head one line at a time, and some
// that send a whole head without the token and then stall, hold no worker:
// the page's call and a document are answered meanwhile, the tokenless
// requests are refused without their bodies, and each slow head is cut off
// at the time limit.
class SlowClientTest : public LimitedServerTest {
 protected:
  // Adds a 1.5-second head timeout and a 256 KiB event backlog limit to the limited fixture's
  // settings.
  SlowClientTest() {
    options_.headTimeoutMs = 1500;
    options_.maxEventQueueBytes = 256 * 1024;
    options_.writeTimeoutMs = 60000;  // a stalled write never ends a stream in these tests
  }
};

TEST_F(SlowClientTest, SlowHeadsHoldNoWorkerAndAreCutOffAtTheLimit) {
  std::vector<int> slow;
  for (int i = 0; i < 80; ++i) {
    int fd = connect_raw(port_);
    ASSERT_GE(fd, 0);
    // Each slow client sends the request line and the Host line, but never the blank line that
    // ends the head.
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: " + self() + "\r\n"));
    slow.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    // Adds one header line to every connection each 100 ms for up to 100 rounds, about 10 seconds,
    // well past the head limit.
    for (int round = 0; trickling && round < 100; ++round) {
      for (int fd : slow) send_all(fd, "X-Slow: " + std::to_string(round) + "\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<int> stalled;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_raw(port_);
    ASSERT_GE(fd, 0);
    // These clients send a complete head without credentials that announces a body which never
    // comes.
    ASSERT_TRUE(send_all(fd, "POST /ipc HTTP/1.1\r\nHost: " + self() + "\r\nContent-Length: 1000000\r\n\r\n"));
    stalled.push_back(fd);
  }

  // Neither the 80 slow heads nor the 40 stalled bodies stop the page's call or the document from
  // being answered.
  EXPECT_EQ(post("page-a", "1", "hello").get(), 200);
  auto c = client();
  auto doc = c.Get("/", {{"Host", self()}, {"Cookie", cookie()}});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  for (int fd : stalled) {
    bool closed = false;
    // Each stalled request gets a 401 and its connection is closed without the server waiting for
    // the body.
    EXPECT_EQ(read_until_closed(fd, 10000, &closed).substr(0, 12), "HTTP/1.1 401");
    EXPECT_TRUE(closed);
    close(fd);
  }
  for (int fd : slow) {
    bool closed = false;
    // Slow heads get no response bytes at all, only a close once the head limit passes.
    EXPECT_EQ(read_until_closed(fd, 10000, &closed), "");
    EXPECT_TRUE(closed);
  }
  trickling = false;
  trickler.join();
  for (int fd : slow) close(fd);
}

// An /events client that never reads is dropped once its backlog passes the
// limit, without waiting for a stalled write to time out; the page can
// connect again and hears the next event.
TEST_F(SlowClientTest, AnEventClientThatNeverReadsIsDroppedAndCanReconnect) {
  // A 4096-byte receive buffer and no reads make the server's writes to this client back up
  // quickly.
  int fd = connect_raw(port_, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /events HTTP/1.1\r\nHost: " + self() + "\r\nCookie: " + cookie() + "\r\n\r\n"));
  // Polls for up to 10 seconds until the host counts the stream.
  for (int i = 0; i < 1000 && host_->eventClients() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(host_->eventClients(), 1u);
  const Json payload = {{"text", std::string(64 * 1024, 'x')}};
  // Broadcasts 64 KiB events until the host drops the client or 2000 events have been sent, about
  // 128 MiB in all.
  for (int i = 0; i < 2000 && host_->eventClients() > 0; ++i) host_->broadcast("big", payload);
  for (int i = 0; i < 1000 && host_->eventClients() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The write timeout is 60 seconds, so a drop within this wait comes from the backlog limit, not
  // from a stalled write.
  EXPECT_EQ(host_->eventClients(), 0u);
  close(fd);

  auto c = client();
  std::string seen;
  // A new stream connected after the drop receives the next broadcast.
  c.Get("/events", {{"Host", self()}, {"Cookie", cookie()}}, [&](const char* data, size_t len) {
    seen.append(data, len);
    if (seen.find(": connected") != std::string::npos && seen.find("data:") == std::string::npos)
      host_->broadcast("safety.changed", Json{{"level", "strict"}});
    return seen.find("}\n\n") == std::string::npos;
  });
  EXPECT_NE(seen.find(R"(data: {"event":"safety.changed","payload":{"level":"strict"}})"), std::string::npos);
}

}  // namespace
