/*
 * Exercises the curl-based HttpClient on a ManualLoop against loopback httplib servers. Peer runs
 * a server on its own thread, with a release gate that handlers can block on, so a test can hold a
 * response mid-flight. start spawns a coroutine and records its completion and error in an
 * Outcome, and each test runs the loop until that outcome is done. The tests cover streamed chunks
 * and headers, bodiless statuses, redirects, cancellation before headers and mid-body, a refused
 * connection, a large body read slowly, concurrent transfers, restriction to two schemes,
 * credential stripping on cross-origin redirects, and the stall timeout.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/manual_loop.hpp"
#include "platform/redirects.hpp"

namespace orlinde {
namespace {

// A loopback server whose handlers can be held back until the test releases them.
class Peer {
 public:
  Peer() {
    // One request per connection, so kept-alive connections never hold the server's threads.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs: a test that never calls
    // the peer would otherwise leave the loop running and join() waiting forever.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // Releases first, so that any handler still blocked on the gate returns; otherwise stop() and
  // join() would wait on that handler.
  ~Peer() {
    release();
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The gate opens once and stays open, so any later waitForRelease returns at once.
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void waitForRelease() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  // Handlers bump this and post to the loop, so that runUntil rechecks its condition.
  std::atomic<int> arrived{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A port that was free a moment ago and has nothing listening on it.
int unused_port() {
  // Binds to port 0 on loopback, so the kernel picks a free port, reads that port back, then
  // closes the socket so nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Only the URL is set; every other field keeps HttpRequest's defaults.
HttpRequest get(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

// Taking f by value keeps the lambda and its captures in this coroutine's frame for as long as the
// lambda's own coroutine runs.
template <typename F>
Task<void> run_task(F f) {
  co_await f();
}

struct Outcome {
  bool done = false;
  std::exception_ptr error;
};

template <typename F>
TaskHandle start(Outcome& out, F f) {
  return spawn(run_task(std::move(f)), [&out](std::exception_ptr e) {
    out.error = e;
    out.done = true;
  });
}

template <typename E>
std::string error_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const E& err) {
    return err.what();
  } catch (...) {
    return "<other exception>";
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  // The members are built in order loop, peer, client and destroyed in reverse, so the client is
  // destroyed while its loop still exists.
  ManualLoop loop;
  Peer peer;  // outlives the client, whose kept-alive connections close first
  std::unique_ptr<HttpClient> client = make_curl_http_client(loop);
};

TEST_F(HttpClientTest, ChunkedBodyArrivesPieceByPieceWithHeaders) {
  peer.server().Post("/stream", [](const httplib::Request& req, httplib::Response& res) {
    // The echoed header proves that both the request header and the body reached the server.
    res.set_header("X-Echo", req.get_header_value("X-Test") + "|" + req.body);
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      // Three pieces, one of them splitting a line, must join to exactly this text.
      for (const char* piece : {"data: a\n", "data: ", "b\n\n"}) sink.write(piece, std::strlen(piece));
      sink.done();
      return true;
    });
  });
  HttpResponse response;
  std::vector<std::string> chunks;
  Outcome out;
  start(out, [&]() -> Task<void> {
    HttpRequest req;
    req.method = "POST";
    req.url = peer.url("/stream");
    req.headers = {{"X-Test", "yes"}, {"Content-Type", "application/json"}};
    req.body = "{\"k\":1}";
    response = co_await client->send(req);
    while (auto c = co_await response.body->read()) chunks.push_back(*c);
  });
  ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.statusText, "OK");
  EXPECT_EQ(response.url, peer.url("/stream"));
  // Headers are looked up by lower-case name.
  EXPECT_EQ(response.header("content-type"), "text/event-stream");
  EXPECT_EQ(response.header("x-echo"), "yes|{\"k\":1}");
  std::string joined;
  for (auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "data: a\ndata: b\n\n");
}

// A redirect that lands on a 404 still succeeds: the response has status 404 and the final URL, so
// a non-2xx status is not an error.
TEST_F(HttpClientTest, BodilessStatusesHaveNoBodyAndRedirectsAreFollowed) {
  peer.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  peer.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
  peer.server().Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  HttpResponse empty, moved;
  std::string movedBody;
  Outcome out;
  start(out, [&]() -> Task<void> {
    empty = co_await client->send(get(peer.url("/empty")));
    moved = co_await client->send(get(peer.url("/moved")));
    movedBody = co_await read_all(moved);
  });
  ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, nullptr);
  EXPECT_EQ(moved.status, 404);
  EXPECT_EQ(moved.url, peer.url("/target"));
  EXPECT_EQ(movedBody, "nope");
}

TEST_F(HttpClientTest, CancelBeforeHeadersAbortsTheRequest) {
  peer.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    ++peer.arrived;
    loop.post([] {});  // wakes runUntil to look at `arrived`
    // Blocks until released, which at the latest happens in Peer's destructor.
    peer.waitForRelease();
    res.set_content("late", "text/plain");
  });
  Outcome out;
  auto handle = start(out, [&]() -> Task<void> { (void)co_await client->send(get(peer.url("/hang"))); });
  // Cancels only after the server has the request, so the abort happens while the client waits for
  // headers.
  ASSERT_TRUE(loop.runUntil([&] { return peer.arrived.load() == 1; }));
  handle.cancel();
  ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
  EXPECT_EQ(error_message<CancelledError>(out.error), CancelledError().what());
}

TEST_F(HttpClientTest, CancelMidBodyEndsTheRead) {
  peer.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    // The first call writes "first". The next call blocks on the gate and then ends the stream, so
    // the client's second read is pending when it is cancelled.
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      peer.waitForRelease();
      return false;
    });
  });
  std::string first;
  bool gotFirst = false;
  Outcome out;
  auto handle = start(out, [&]() -> Task<void> {
    auto response = co_await client->send(get(peer.url("/stall")));
    first = (co_await response.body->read()).value_or("");
    gotFirst = true;
    (void)co_await response.body->read();
  });
  ASSERT_TRUE(loop.runUntil([&] { return gotFirst; }));
  EXPECT_EQ(first, "first");
  handle.cancel();
  ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
  EXPECT_EQ(error_message<CancelledError>(out.error), CancelledError().what());
}

TEST_F(HttpClientTest, ConnectionRefusedIsAnHttpErrorWithCurlsText) {
  int port = unused_port();
  Outcome out;
  start(out, [&]() -> Task<void> {
    (void)co_await client->send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  });
  ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
  std::string message = error_message<HttpError>(out.error);
  // "onnect" matches curl's connection-failure text whether or not its first letter is
  // capitalised.
  EXPECT_NE(message.find("onnect"), std::string::npos) << message;
}

TEST_F(HttpClientTest, SlowReaderGetsEveryByteOfALargeBodyInOrder) {
  // Far above the pause threshold, so the transfer pauses and resumes many times.
  std::string big(16 << 20, '\0');
  // Each byte depends on its position, so a dropped, repeated or reordered block changes the
  // content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 % 26));
  peer.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  std::string got;
  Outcome out;
  start(out, [&]() -> Task<void> {
    auto response = co_await client->send(get(peer.url("/big")));
    got = co_await read_all(response);
  });
  ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(got.size(), big.size());
  // EXPECT_TRUE rather than EXPECT_EQ keeps a 16 MiB dump out of the failure output.
  EXPECT_TRUE(got == big);
}

TEST_F(HttpClientTest, ManyTransfersInFlightAtOnce) {
  peer.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("body " + req.matches[1].str(), "text/plain");
  });
  constexpr int kCount = 12;
  std::vector<std::string> bodies(kCount);
  std::vector<Outcome> outs(kCount);
  for (int i = 0; i < kCount; ++i) {
    // i is captured by value, so each coroutine keeps its own index after the loop moves on.
    start(outs[i], [&, i]() -> Task<void> {
      auto response = co_await client->send(get(peer.url("/n/" + std::to_string(i))));
      bodies[i] = co_await read_all(response);
    });
  }
  ASSERT_TRUE(loop.runUntil([&] {
    for (auto& o : outs)
      if (!o.done) return false;
    return true;
  }));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_FALSE(outs[i].error);
    EXPECT_EQ(bodies[i], "body " + std::to_string(i));
  }
}


TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpokenEvenAfterARedirect) {
  // A peer that redirects to a local file must not get it read into the response.
  peer.server().Get(R"(/to/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.matches[1].str() + ":///etc/hostname");
  });
  for (std::string target : {"file", "ftp", "dict", "gopher"}) {
    Outcome out;
    start(out, [&]() -> Task<void> { (void)co_await client->send(get(peer.url("/to/" + target))); });
    ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
    // Any HttpError passes; another exception type gives "<other exception>" and fails.
    EXPECT_NE(error_message<HttpError>(out.error), "<other exception>") << target;
  }
  // Requests made directly with these schemes fail with HttpError too.
  for (std::string url : {"file:///etc/hostname", "dict://127.0.0.1/x", "ftp://127.0.0.1/"}) {
    Outcome out;
    start(out, [&]() -> Task<void> { (void)co_await client->send(get(url)); });
    ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
    EXPECT_NE(error_message<HttpError>(out.error), "<other exception>") << url;
  }
}

TEST_F(HttpClientTest, CredentialsStayWithTheOriginTheyWereGivenFor) {
  // Same host, another port: another origin, as a scheme change would be.
  Peer other;
  std::vector<httplib::Headers> seenHere, seenThere;
  std::mutex mu;
  // A 307 to a path on the same server keeps the origin.
  peer.server().Post("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land", 307); });
  peer.server().Post("/away", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 to the other peer changes the port, and so the origin.
    res.set_redirect(other.url("/land"), 307);
  });
  peer.server().Post("/land", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seenHere.push_back(req.headers);
    res.set_content(req.body, "text/plain");
  });
  other.server().Post("/land", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seenThere.push_back(req.headers);
    res.set_content(req.body, "text/plain");
  });
  auto request = [&](const std::string& path) {
    HttpRequest req;
    req.method = "POST";
    req.url = peer.url(path);
    req.headers = {{"Authorization", "Bearer sk-secret"}, {"x-api-key", "sk-ant"}, {"Cookie", "s=1"},
                   {"Content-Type", "application/json"}};
    req.body = "{}";
    return req;
  };
  std::string sameBody, awayBody;
  HttpResponse away;
  Outcome out;
  start(out, [&]() -> Task<void> {
    auto same = co_await client->send(request("/same"));
    sameBody = co_await read_all(same);
    away = co_await client->send(request("/away"));
    awayBody = co_await read_all(away);
  });
  ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
  ASSERT_FALSE(out.error);
  // Each landing handler must have seen exactly one request.
  ASSERT_EQ(seenHere.size(), 1u);
  ASSERT_EQ(seenThere.size(), 1u);
  EXPECT_EQ(sameBody, "{}");
  EXPECT_EQ(awayBody, "{}");  // 307 keeps method and body
  EXPECT_EQ(away.url, other.url("/land"));
  // Authorization, x-api-key and Cookie reach the same-origin target but are dropped for the other
  // port, while Content-Type still goes to both.
  for (const char* name : {"Authorization", "x-api-key", "Cookie"}) {
    EXPECT_TRUE(seenHere[0].count(name)) << name;
    EXPECT_FALSE(seenThere[0].count(name)) << name;
  }
  EXPECT_EQ(seenThere[0].find("Content-Type")->second, "application/json");
}

TEST_F(HttpClientTest, AStalledTransferFailsAfterItsStallTimeout) {
  // Headers, then nothing.
  peer.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink&) {
      peer.waitForRelease();
      return false;
    });
  });
  Outcome out;
  int status = 0;
  start(out, [&]() -> Task<void> {
    HttpRequest req = get(peer.url("/stall"));
    // The handler sends headers and then nothing, so reading the body must fail with HttpError
    // after about 1000 ms without data.
    req.stallTimeoutMs = 1000;
    auto response = co_await client->send(req);
    status = response.status;
    while (co_await response.body->read()) {
    }
  });
  ASSERT_TRUE(loop.runUntil([&] { return out.done; }));
  EXPECT_EQ(status, 200);
  EXPECT_NE(error_message<HttpError>(out.error), "<other exception>");
  // Frees the blocked handler so the server can stop.
  peer.release();
}

}  // namespace
}  // namespace orlinde
