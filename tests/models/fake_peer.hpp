// A scriptable HTTP peer on 127.0.0.1 for the model clients' tests: records
// every request, wakes the test's loop when one arrives, and can hold a
// handler back until the test releases it (a peer that never answers, or one
// that stalls in the middle of a stream).
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/manual_loop.hpp"

namespace orlinde::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakePeer {
 public:
  explicit FakePeer(ManualLoop& loop) : loop_(loop) {
    server_.set_keep_alive_max_count(1);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      (void)req;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++arrived_;
      }
      loop_.post([] {});  // lets runUntil look again
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The logger sees the request with its body (after the reply went out).
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({req.method, req.path, req.headers, req.body});
      cv_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs: a test that never calls
    // the peer would otherwise leave the loop running and join() waiting forever.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakePeer() {
    release();
    server_.stop();
    thread_.join();
  }

  httplib::Server& server() { return server_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  // Requests that have arrived (handled or not).
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrived_;
  }
  // The i-th request that was answered, waiting briefly for its log entry.
  SeenRequest request(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() > i; });
    return seen_.at(i);
  }

  // Handlers call `hold()` to wait until the test calls `release()`.
  void hold() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Wakes the loop from a handler (after it wrote something the test waits for).
  void poke() {
    loop_.post([] {});
  }

  // Answers POST `path` with an event stream written in the given pieces.
  void streamPieces(const std::string& path, std::vector<std::string> pieces,
                    std::string contentType = "text/event-stream") {
    server_.Post(path, [pieces, contentType](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(contentType, [pieces](size_t, httplib::DataSink& sink) {
        for (const auto& p : pieces) sink.write(p.data(), p.size());
        sink.done();
        return true;
      });
    });
  }
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string contentType = "application/json") {
    auto handler = [status, body, contentType](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, contentType.c_str());
    };
    if (method == "GET") server_.Get(path, handler);
    else server_.Post(path, handler);
  }

 private:
  ManualLoop& loop_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<SeenRequest> seen_;
  size_t arrived_ = 0;
};

// The payload of one streamed chat event carrying `text`.
inline std::string sse_delta(const std::string& text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + nlohmann::json(text).dump() +
         "},\"finish_reason\":null}]}\n\n";
}

}  // namespace orlinde::testing
