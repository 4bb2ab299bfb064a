// Cooperative cancellation. A `CancelSource` owns the decision; any number of
// `CancelToken`s observe it and can register callbacks that run once, on the
// thread that cancels (always the loop thread in this program).
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace orlinde {

class CancelState {
 public:
  bool cancelled() const { return cancelled_; }
  uint64_t add(std::function<void()> fn);
  void remove(uint64_t id) { callbacks_.erase(id); }
  void cancel();

 private:
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

// Removes its callback when destroyed, so an awaiter that goes away (its
// coroutine finished or was destroyed) is never called back.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::shared_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

class CancelToken {
 public:
  CancelToken() = default;  // a token that is never cancelled
  explicit CancelToken(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  bool cancelled() const { return state_ && state_->cancelled(); }
  bool canBeCancelled() const { return state_ != nullptr; }
  // Runs `fn` when cancelled (at once if already cancelled).
  CancelRegistration onCancel(std::function<void()> fn) const;
  // Throws CancelledError when cancelled.
  void throwIfCancelled() const;

 private:
  std::shared_ptr<CancelState> state_;
};

class CancelSource {
 public:
  CancelSource() : state_(std::make_shared<CancelState>()) {}
  CancelToken token() const { return CancelToken(state_); }
  void cancel() { state_->cancel(); }
  bool cancelled() const { return state_->cancelled(); }

 private:
  std::shared_ptr<CancelState> state_;
};

}  // namespace orlinde
