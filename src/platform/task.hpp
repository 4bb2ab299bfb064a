// `Task<T>`: a lazily started C++20 coroutine. `co_await task` starts it and
// resumes the awaiter when it finishes; an exception thrown inside is re-thrown
// at the `co_await`. A task inherits the cancellation token of the coroutine
// that awaits it, so cancelling a root task reaches the operation it is
// suspended on (a sleep, an HTTP request, a deferred result), which then throws
// `CancelledError`. Destroying a suspended task destroys its frame and, through
// the awaiters' destructors, withdraws its timers and callbacks.
//
// `spawn` starts a task detached from any awaiter and returns a handle that can
// cancel it; `Deferred<T>` turns a callback-style operation into an awaitable.
// Thread: the loop thread only (Resolver included; other threads post first).
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/cancel.hpp"
#include "platform/error.hpp"

namespace orlinde {

template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  CancelToken token;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <typename P>
CancelToken token_of(std::coroutine_handle<P> h) {
  if constexpr (std::is_base_of_v<PromiseBase, P>) {
    return h.promise().token;
  } else {
    return {};
  }
}

template <typename T>
struct Promise : PromiseBase {
  std::variant<std::monostate, T, std::exception_ptr> result;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    result.template emplace<1>(std::forward<U>(v));
  }
  void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
  T take() {
    if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
    return std::move(std::get<1>(result));
  }
};

template <>
struct Promise<void> : PromiseBase {
  std::exception_ptr error;
  bool finished = false;
  Task<void> get_return_object() noexcept;
  void return_void() noexcept { finished = true; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const { return static_cast<bool>(h_); }
  bool done() const { return h_ && h_.done(); }

  // Gives the task a token of its own instead of the awaiter's.
  void setToken(CancelToken t) { h_.promise().token = std::move(t); }

  bool await_ready() const noexcept { return !h_ || h_.done(); }
  template <typename P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    if (!h_.promise().token.canBeCancelled()) h_.promise().token = detail::token_of(awaiter);
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  Handle h_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// The token of the running coroutine: `CancelToken t = co_await current_token();`
struct current_token {
  CancelToken token;
  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    token = detail::token_of(h);
    return false;
  }
  CancelToken await_resume() noexcept { return token; }
};

// Handle of a detached task. Cancelling after it finished does nothing.
class TaskHandle {
 public:
  struct State {
    CancelSource source;
    bool done = false;
    std::exception_ptr error;
  };
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void cancel() const {
    if (state_ && !state_->done) state_->source.cancel();
  }
  bool done() const { return !state_ || state_->done; }
  std::exception_ptr error() const { return state_ ? state_->error : nullptr; }

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// Eager, self-destroying coroutine that drives a detached task.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <typename T>
Detached drive(Task<T> task, std::shared_ptr<TaskHandle::State> state,
               std::function<void(std::exception_ptr)> onDone) {
  std::exception_ptr error;
  try {
    co_await task;
  } catch (...) {
    error = std::current_exception();
  }
  state->done = true;
  state->error = error;
  if (onDone) onDone(error);
}
}  // namespace detail

// Starts `task` now (it runs until its first suspension before this returns).
// `onDone` gets nullptr on success, else the exception (CancelledError after a cancel).
template <typename T>
TaskHandle spawn(Task<T> task, std::function<void(std::exception_ptr)> onDone = {}) {
  auto state = std::make_shared<TaskHandle::State>();
  task.setToken(state->source.token());
  detail::drive(std::move(task), state, std::move(onDone));
  return TaskHandle(state);
}

// Starts the coroutine that `fn()` returns, keeping `fn` (a lambda and its
// captures) alive until the coroutine finishes. A coroutine lambda reads its
// captures through the closure object, so calling a temporary lambda and
// dropping it would leave the coroutine reading freed memory:
//   spawn([&]() -> Task<void> { co_await ...; });   // safe
//   spawn([&]() -> Task<void> { co_await ...; }());  // only safe without captures
template <typename F>
  requires std::is_invocable_v<F&>
TaskHandle spawn(F fn, std::function<void(std::exception_ptr)> onDone = {}) {
  auto holder = std::make_shared<F>(std::move(fn));
  auto task = (*holder)();
  return spawn(std::move(task), [holder, onDone = std::move(onDone)](std::exception_ptr e) {
    if (onDone) onDone(e);
  });
}

// A result delivered later by a callback. Create with `make_deferred<T>()`;
// hand the `Resolver` to the callback side and `co_await` the `Deferred`.
// If the awaiting coroutine is cancelled first, the await throws
// CancelledError and `onCancel` (if set) runs so the operation can be aborted.
template <typename T>
struct DeferredState {
  std::optional<std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>>
      result;
  std::coroutine_handle<> waiter;
  std::function<void()> onCancel;
};

template <typename T>
class Resolver {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Resolver() = default;
  explicit Resolver(std::shared_ptr<DeferredState<T>> s) : state_(std::move(s)) {}

  bool pending() const { return state_ && !state_->result; }
  template <typename U = Value>
  void resolve(U&& v = {}) {
    settle(Value(std::forward<U>(v)));
  }
  void reject(std::exception_ptr e) { settle(e); }
  template <typename E>
  void fail(E e) {
    reject(std::make_exception_ptr(std::move(e)));
  }

 private:
  template <typename R>
  void settle(R r) {
    if (!pending()) return;
    if constexpr (std::is_same_v<R, std::exception_ptr>) {
      state_->result.emplace(std::in_place_index<1>, r);
    } else {
      state_->result.emplace(std::in_place_index<0>, std::move(r));
    }
    state_->onCancel = nullptr;
    if (auto w = std::exchange(state_->waiter, {})) w.resume();
  }
  std::shared_ptr<DeferredState<T>> state_;
};

template <typename T>
class Deferred {
 public:
  explicit Deferred(std::shared_ptr<DeferredState<T>> s) : state_(std::move(s)) {}
  Deferred(Deferred&&) = default;
  ~Deferred() {
    if (state_) state_->waiter = {};
  }

  void onCancel(std::function<void()> fn) { state_->onCancel = std::move(fn); }

  bool await_ready() const noexcept { return state_->result.has_value(); }
  // Never resumes the coroutine from inside this call: an already cancelled
  // token settles the result and declines to suspend, so the coroutine goes
  // on (and may destroy this awaiter) only after await_suspend has returned.
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> h) {
    CancelToken token = detail::token_of(h);
    if (token.cancelled()) {
      abandon(state_);
      return false;
    }
    auto weak = std::weak_ptr<DeferredState<T>>(state_);
    reg_ = token.onCancel([weak] {
      if (auto s = weak.lock()) abandon(s);
    });
    state_->waiter = h;
    return true;
  }
  T await_resume() {
    reg_.reset();
    auto& r = *state_->result;
    if (r.index() == 1) std::rethrow_exception(std::get<1>(r));
    if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(r));
  }

 private:
  // The operation is given up: it hears so through onCancel, and the awaiter
  // (if suspended) resumes with CancelledError.
  static void abandon(const std::shared_ptr<DeferredState<T>>& s) {
    if (s->result) return;
    if (auto fn = std::move(s->onCancel)) fn();
    Resolver<T>(s).fail(CancelledError());
  }

  std::shared_ptr<DeferredState<T>> state_;
  CancelRegistration reg_;
};

template <typename T>
std::pair<Deferred<T>, Resolver<T>> make_deferred() {
  auto s = std::make_shared<DeferredState<T>>();
  return {Deferred<T>(s), Resolver<T>(s)};
}

}  // namespace orlinde
