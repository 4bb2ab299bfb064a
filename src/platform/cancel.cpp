/*
 * Keeps callbacks under increasing ids in `CancelState`. A `CancelRegistration` removes its id
 * when destroyed, and `cancel` runs each remaining callback once.
 */
#include "platform/cancel.hpp"

#include "platform/error.hpp"

namespace orlinde {

uint64_t CancelState::add(std::function<void()> fn) {
  uint64_t id = next_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void CancelState::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // A callback may register or remove others; take them one at a time.
  while (!callbacks_.empty()) {
    // Extracting before calling means a callback that removes another entry, or itself, finds it
    // already gone and never runs it twice.
    auto node = callbacks_.extract(callbacks_.begin());
    node.mapped()();
  }
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::reset() {
  if (state_ && id_) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

CancelRegistration CancelToken::onCancel(std::function<void()> fn) const {
  if (!state_) return {};
  if (state_->cancelled()) {
    fn();
    return {};
  }
  return CancelRegistration(state_, state_->add(std::move(fn)));
}

void CancelToken::throwIfCancelled() const {
  if (cancelled()) throw CancelledError();
}

}  // namespace orlinde
