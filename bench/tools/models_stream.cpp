// Measures the streamed chat path end to end on loopback: the production
// HTTP client on the GLib loop reading from a minimal event-stream server.
//   1. Delta latency: the server writes one event, waits until `onDelta` has
//      seen it, and records the time from its write to the callback.
//   2. Eight concurrent streams of 2,000 deltas each, written as fast as the
//      socket takes them: every stream's text must arrive whole and in order.
// Prints figures; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "models/chat_stream.hpp"
#include "models/sse_reader.hpp"
#include "platform/glib_loop.hpp"
#include "platform/http_client.hpp"

using namespace orlinde;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one event-stream event carrying `text` as the first choice's delta content.
// `Json(text).dump()` quotes and escapes the text, so "d7" becomes "\"d7\"" inside the JSON. The
// blank line at the end closes the event.
std::string event_for(const std::string& text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + Json(text).dump() + "}}]}\n\n";
}

// Loops because `send` may take only part of the buffer. MSG_NOSIGNAL makes a write to a closed
// peer fail with an error instead of raising SIGPIPE. Returns false on an error or a zero-byte
// send, leaving the rest unsent.
bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Frames one HTTP/1.1 chunk: the length in hex, CRLF, the payload, then CRLF. For example, a
// 26-byte payload is sent as "1a\r\n" + payload + "\r\n".
std::string chunk(const std::string& payload) {
  char len[32];
  std::snprintf(len, sizeof len, "%zx\r\n", payload.size());
  return len + payload + "\r\n";
}

// Reads one request (headers and Content-Length body) and sends the stream headers.
void start_response(int fd) {
  std::string req;
  char buf[4096];
  size_t bodyLen = 0, headerEnd = std::string::npos;
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // If the client closes or fails before the request is complete, no response headers are
    // written.
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
    // Looks for the header end only until it is found. The length is then read from the text after
    // "Content-Length: ", whose 16 characters account for the `p + 16`.
    if (headerEnd == std::string::npos && (headerEnd = req.find("\r\n\r\n")) != std::string::npos) {
      auto p = req.find("Content-Length: ");
      if (p != std::string::npos) bodyLen = std::stoul(req.substr(p + 16));
    }
    // The body starts at headerEnd + 4, after the blank line, so the request is complete once that
    // many bytes plus bodyLen are buffered.
    if (headerEnd != std::string::npos && req.size() >= headerEnd + 4 + bodyLen) break;
  }
  int one = 1;
  // Each event is a small write, and without TCP_NODELAY Nagle's algorithm could hold it back and
  // inflate the measured latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
}

class Server {
 public:
  // The address is zero-initialised, so the port is 0 and the kernel picks a free loopback port.
  // getsockname then reads that port back for `url()`.
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 64);
  }
  ~Server() { ::close(fd_); }
  // Blocks until a client connects and returns the connected socket, or -1 on failure.
  int accept() { return ::accept(fd_, nullptr, nullptr); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/chat/completions"; }

 private:
  int fd_;
  int port_;
};

HttpRequest chat_request(const std::string& url) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  r.body = R"({"model":"deepseek-chat","messages":[],"stream":true})";
  return r;
}

ChatStreamFlavor deepseek_flavor() {
  ChatStreamFlavor f;
  f.statusError = [](int, const std::string&) { return std::make_exception_ptr(Error("status")); };
  f.replyText = chat_message_text;
  f.parseErrorPrefix = "网络错误: ";
  return f;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  GLibLoop loop;
  auto http = make_curl_http_client(loop);
  FetchFn fetch = [&](HttpRequest r) { return http->send(std::move(r)); };

  // 1. Latency of single deltas.
  {
    constexpr int kDeltas = 2000;
    Server server;
    std::atomic<int> seen{0};
    // Both vectors are indexed by delta number. The writer thread fills `written` and the loop
    // thread fills `received`.
    std::vector<Clock::time_point> written(kDeltas), received(kDeltas);
    std::thread writer([&] {
      int fd = server.accept();
      start_response(fd);
      for (int i = 0; i < kDeltas; ++i) {
        std::string c = chunk(event_for("d" + std::to_string(i)));
        // The timestamp is taken before the send, so the latency includes the write itself.
        written[i] = Clock::now();
        write_all(fd, c);
        // If a delta never reaches `onDelta`, the writer moves on after 5 s rather than hanging.
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (seen.load(std::memory_order_acquire) <= i && Clock::now() < deadline) std::this_thread::yield();
      }
      write_all(fd, "0\r\n\r\n");
      ::close(fd);
    });
    bool done = false;
    ChatCallbacks cb{[&](const std::string&) {
                       // Only this callback, on the loop thread, stores to `seen`, so a relaxed
                       // load is enough. The release store pairs with the writer's acquire load.
                       int i = seen.load(std::memory_order_relaxed);
                       // The bound keeps any extra deltas from writing past the vectors.
                       if (i < kDeltas) received[i] = Clock::now();
                       seen.store(i + 1, std::memory_order_release);
                     },
                     [&](const std::string&) {
                       done = true;
                       loop.quit();
                     },
                     [&](const Error& e) {
                       std::printf("stream failed: %s\n", e.what());
                       done = true;
                       loop.quit();
                     }};
    auto stream = start_chat_stream(loop, fetch, chat_request(server.url()), 30000, deepseek_flavor(), cb);
    loop.run();
    // Joining first makes every `written` entry visible to this thread before the latencies are
    // computed.
    writer.join();
    std::vector<double> us;
    // Only deltas that actually arrived are counted, capped at the number written.
    for (int i = 0; i < std::min(seen.load(), kDeltas); ++i) {
      us.push_back(std::chrono::duration<double, std::micro>(received[i] - written[i]).count());
    }
    if (!us.empty()) {
      std::printf("delta latency, server write -> on_delta (%zu deltas): median %.1f us, p90 %.1f us, p99 %.1f us\n",
                  us.size(), percentile(us, 0.5), percentile(us, 0.9), percentile(us, 0.99));
    }
  }

  // 2. Eight concurrent streams.
  {
    constexpr int kStreams = 8, kDeltas = 2000;
    Server server;
    std::vector<std::thread> writers;
    for (int s = 0; s < kStreams; ++s) {
      // Each thread takes whichever connection it accepts next, so which request it serves depends
      // on accept order.
      writers.emplace_back([&server] {
        int fd = server.accept();
        start_response(fd);
        // The request names nothing: each connection learns its stream id
        // from the order of the first line it writes, so tag by socket.
        std::string tag = "c" + std::to_string(fd) + ":";
        std::string batch;
        for (int i = 0; i < kDeltas; ++i) {
          batch += chunk(event_for(tag + std::to_string(i) + " "));
          // Uneven batches, so events also split across TCP segments.
          if (batch.size() > static_cast<size_t>(200 + (i * 37) % 3000)) {
            write_all(fd, batch);
            batch.clear();
          }
        }
        // The zero-length chunk that ends the chunked body goes out with the last batch.
        batch += "0\r\n\r\n";
        write_all(fd, batch);
        ::close(fd);
      });
    }
    struct Result {
      std::string text;
      size_t deltas = 0;
      bool done = false;
      std::string error;
    };
    // Sized once and never resized, so the `Result*` pointers held by the callbacks stay valid.
    std::vector<Result> results(kStreams);
    // Counts streams that ended either way. The loop stops only when all eight have reported.
    int finished = 0;
    auto t0 = Clock::now();
    std::vector<ChatStream> streams;
    for (int s = 0; s < kStreams; ++s) {
      Result* r = &results[s];
      ChatCallbacks cb{[r](const std::string&) { ++r->deltas; },
                       [r, &finished, &loop](const std::string& text) {
                         r->text = text;
                         r->done = true;
                         if (++finished == kStreams) loop.quit();
                       },
                       [r, &finished, &loop](const Error& e) {
                         r->error = e.what();
                         if (++finished == kStreams) loop.quit();
                       }};
      // The returned handles are kept in `streams` until the end of this block.
      streams.push_back(start_chat_stream(loop, fetch, chat_request(server.url()), 30000, deepseek_flavor(), cb));
    }
    loop.run();
    // Timed before the writers are joined, so thread teardown is not included.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    for (auto& w : writers) w.join();
    int bad = 0;
    for (auto& r : results) {
      // Rebuild what the server wrote for this stream's tag and compare.
      std::string tag = r.text.substr(0, r.text.find(':') + 1);
      std::string expected;
      for (int i = 0; i < kDeltas; ++i) expected += tag + std::to_string(i) + " ";
      // A stream that failed never sets `done`, so it counts as bad even with partial text.
      if (!r.done || r.text != expected) ++bad;
    }
    std::printf("8 concurrent streams x 2000 deltas: %.1f ms, streams with lost or reordered text: %d\n", ms, bad);
  }
  return 0;
}
