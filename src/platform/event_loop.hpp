// The one loop on which every service runs. Production uses `GLibLoop` (GTK
// needs the GLib main context anyway); tests use `ManualLoop` with a virtual
// clock. `post` may be called from any thread; everything else belongs to the
// loop thread.
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/task.hpp"

namespace orlinde {

using TimerId = uint64_t;

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Runs `fn` on the loop thread soon, after the current callback. Thread-safe.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` once after `ms` milliseconds. Returns an id for `clearTimeout`.
  virtual TimerId setTimeout(int64_t ms, std::function<void()> fn) = 0;
  // Withdraws a pending timer; unknown or fired ids are ignored.
  virtual void clearTimeout(TimerId id) = 0;
  // Wall-clock time in milliseconds since the Unix epoch (virtual in tests).
  virtual int64_t now() const = 0;

  class SleepAwaiter;
  // `co_await loop.sleep(500)`; throws CancelledError if the task is cancelled.
  SleepAwaiter sleep(int64_t ms);
};

class EventLoop::SleepAwaiter {
 public:
  SleepAwaiter(EventLoop& loop, int64_t ms) : loop_(loop), ms_(ms) {}
  SleepAwaiter(SleepAwaiter&& o) noexcept : loop_(o.loop_), ms_(o.ms_) {}
  ~SleepAwaiter() {
    if (timer_) loop_.clearTimeout(timer_);
    if (alive_) *alive_ = false;
  }

  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    CancelToken token = detail::token_of(h);
    alive_ = std::make_shared<bool>(true);
    auto alive = alive_;
    timer_ = loop_.setTimeout(ms_, [this, h, alive] {
      if (!*alive) return;
      timer_ = 0;
      h.resume();
    });
    reg_ = token.onCancel([this, h, alive] {
      if (!*alive || !timer_) return;
      loop_.clearTimeout(std::exchange(timer_, 0));
      cancelled_ = true;
      loop_.post([h, alive] {
        if (*alive) h.resume();
      });
    });
  }
  void await_resume() {
    reg_.reset();
    if (cancelled_) throw CancelledError();
  }

 private:
  EventLoop& loop_;
  int64_t ms_;
  TimerId timer_ = 0;
  bool cancelled_ = false;
  std::shared_ptr<bool> alive_;
  CancelRegistration reg_;
};

inline EventLoop::SleepAwaiter EventLoop::sleep(int64_t ms) { return SleepAwaiter(*this, ms); }

}  // namespace orlinde
