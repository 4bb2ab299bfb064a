// A small pool of threads for blocking work (file reads, conversion, process
// execution). `run` executes a function on a worker and resumes the awaiting
// coroutine on the loop with its result or exception. The function must not
// touch service state: it gets copies and returns a value.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/event_loop.hpp"

namespace orlinde {

class WorkerPool {
 public:
  WorkerPool(EventLoop& loop, unsigned threads = 2);
  ~WorkerPool();  // finishes the running jobs, drops queued ones

  EventLoop& loop() { return loop_; }

  // Thread-safe: queues `job` on a worker.
  void submit(std::function<void()> job);

  template <typename F, typename R = std::invoke_result_t<F>>
  Task<R> run(F fn) {
    // No structured binding here: GCC 12 miscompiles them inside coroutines.
    auto pair = make_deferred<R>();
    Resolver<R> resolver = pair.second;
    EventLoop* loop = &loop_;
    submit([fn = std::move(fn), resolver, loop]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          loop->post([resolver]() mutable { resolver.resolve(); });
        } else {
          auto value = std::make_shared<R>(fn());
          loop->post([resolver, value]() mutable { resolver.resolve(std::move(*value)); });
        }
      } catch (...) {
        auto e = std::current_exception();
        loop->post([resolver, e]() mutable { resolver.reject(e); });
      }
    });
    co_return co_await std::move(pair.first);
  }

 private:
  EventLoop& loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orlinde
