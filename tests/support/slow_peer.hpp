// Handlers for loopback peers that misbehave after the headers: a chunked
// body that never ends, and one that trickles a byte at a time. Both stop
// when the client hangs up, when `stop` is set, or after `maxMs` of real
// time, so no test can leave a handler running.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace orlinde::testing {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// `head` once, then `piece` again and again.
inline httplib::Server::Handler endless_body(std::string contentType, std::string head, std::string piece,
                                             StopFlag stop, int64_t maxMs = 20000) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(contentType, [=](size_t, httplib::DataSink& sink) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      if (!head.empty() && !sink.write(head.data(), head.size())) return false;
      while (!*stop && std::chrono::steady_clock::now() < until) {
        if (!sink.write(piece.data(), piece.size())) return false;
      }
      sink.done();
      return true;
    });
  };
}

// `text` one byte every `gapMs`.
inline httplib::Server::Handler trickle_body(std::string contentType, std::string text, int64_t gapMs,
                                             StopFlag stop, int64_t maxMs = 20000) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(contentType, [=](size_t, httplib::DataSink& sink) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      for (char c : text) {
        if (*stop || std::chrono::steady_clock::now() >= until) return false;
        if (!sink.write(&c, 1)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
      }
      sink.done();
      return true;
    });
  };
}

}  // namespace orlinde::testing
