// A small pool of threads for blocking work (file reads, conversion, process
// execution). `run` executes a function on a worker and resumes the awaiting
// coroutine on the loop with its result or exception. The function must not
// touch service state: it gets copies and returns a value.
//
// Shutdown never hangs on a job: the destructor drops queued jobs, gives the
// running ones `shutdownGraceMs` to finish, and leaves any still running
// behind (detached); such a job, when it ends, delivers nothing to the loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/event_loop.hpp"

namespace orlinde {

class WorkerPool {
 public:
  WorkerPool(EventLoop& loop, unsigned threads = 2, int64_t shutdownGraceMs = 2000);
  ~WorkerPool();

  EventLoop& loop() { return loop_; }

  // Thread-safe: queues `job` on a worker.
  void submit(std::function<void()> job);

  template <typename F, typename R = std::invoke_result_t<F>>
  Task<R> run(F fn) {
    co_return co_await start(std::move(fn));
  }

  // Like `run`, but the job is queued now rather than when the task is first
  // awaited, so the caller can go on (receive the next block of a download)
  // while it runs.
  template <typename F, typename R = std::invoke_result_t<F>>
  Deferred<R> start(F fn) {
    // No structured binding here: GCC 12 miscompiles them inside coroutines.
    auto pair = make_deferred<R>();
    Resolver<R> resolver = pair.second;
    std::shared_ptr<State> state = state_;
    submit([fn = std::move(fn), resolver, state]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          state->post([resolver]() mutable { resolver.resolve(); });
        } else {
          auto value = std::make_shared<R>(fn());
          state->post([resolver, value]() mutable { resolver.resolve(std::move(*value)); });
        }
      } catch (...) {
        auto e = std::current_exception();
        state->post([resolver, e]() mutable { resolver.reject(e); });
      }
    });
    return std::move(pair.first);
  }

 private:
  // Shared with the threads, so a thread left behind at shutdown outlives
  // the pool safely.
  struct State {
    explicit State(EventLoop& l) : loop(&l) {}
    // Posts to the loop unless the pool is gone.
    void post(std::function<void()> fn);
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    EventLoop* loop;  // null once the pool is gone
    std::vector<bool> exited;
  };
  static void work(std::shared_ptr<State> state, size_t index);

  EventLoop& loop_;
  int64_t shutdownGraceMs_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace orlinde
