// Event loop for tests: timers fire only when the virtual clock is advanced,
// posted work runs when the test asks. Work posted from other threads (the
// worker pool, the HTTP thread) can be awaited with `runUntil`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/event_loop.hpp"

namespace orlinde {

class ManualLoop : public EventLoop {
 public:
  explicit ManualLoop(int64_t startMs = 1'700'000'000'000) : now_(startMs) {}

  void post(std::function<void()> fn) override;
  TimerId setTimeout(int64_t ms, std::function<void()> fn) override;
  void clearTimeout(TimerId id) override;
  int64_t now() const override { return now_; }

  // Runs posted work until none is left. Returns how many items ran.
  size_t runPending();
  // Moves the clock forward, firing due timers in order (and the work they post).
  void advance(int64_t ms);
  // Runs posted work, waiting in real time for more, until `done()` holds.
  // Returns false if `realTimeout` passed first.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds realTimeout = std::chrono::seconds(20));
  size_t pendingTimers() const { return timers_.size(); }

 private:
  int64_t now_;
  TimerId nextId_ = 1;
  std::multimap<int64_t, std::pair<TimerId, std::function<void()>>> timers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace orlinde
