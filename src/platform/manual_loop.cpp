/*
 * Drives a virtual clock for tests. Timers wait in a multimap keyed by due time. Posted callbacks
 * wait in a mutex-guarded queue that other threads may fill. advance fires the due timers in time
 * order and drains posted work after each one, while runUntil alternates draining with waiting on
 * the condition variable.
 */
#include "platform/manual_loop.hpp"

namespace orlinde {

void ManualLoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

TimerId ManualLoop::setTimeout(int64_t ms, std::function<void()> fn) {
  TimerId id = nextId_++;
  // A negative delay fires at the current time. Timers due at the same time fire in the order they
  // were set, because the multimap keeps equal keys in insertion order.
  timers_.emplace(now_ + (ms < 0 ? 0 : ms), std::make_pair(id, std::move(fn)));
  return id;
}

void ManualLoop::clearTimeout(TimerId id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

size_t ManualLoop::runPending() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (posted_.empty()) return ran;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    // The callback runs outside the lock, so it may post more work without deadlock.
    fn();
    ++ran;
  }
}

void ManualLoop::advance(int64_t ms) {
  int64_t target = now_ + ms;
  runPending();
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto node = timers_.extract(timers_.begin());
    // now() inside a callback reads that timer's due time. From 1000, advance(50) fires a timer
    // due at 1020 with now() at 1020, then leaves the clock at 1050.
    if (node.key() > now_) now_ = node.key();
    node.mapped().second();
    runPending();
  }
  now_ = target;
  runPending();
}

bool ManualLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
  auto deadline = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    runPending();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return done();
  }
}

}  // namespace orlinde
