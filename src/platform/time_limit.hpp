// Bounds the time an awaited operation may take: `with_time_limit` runs a
// task and, when the limit passes first, cancels it (so its transfer or
// other work is aborted) and throws `TimeLimitError`. Cancelling the caller
// cancels the task too (CancelledError).
// Thread: loop thread only.
#pragma once

#include <memory>
#include <type_traits>

#include "platform/error.hpp"
#include "platform/event_loop.hpp"

namespace orlinde {

class TimeLimitError : public Error {
 public:
  TimeLimitError() : Error("time limit reached", "TIMEOUT") {}
  std::string name() const override { return "TimeLimitError"; }
};

namespace detail {
template <typename T>
Task<void> settle_from(Task<T> task, Resolver<T> resolver) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      resolver.resolve();
    } else {
      resolver.resolve(co_await std::move(task));
    }
  } catch (...) {
    resolver.reject(std::current_exception());
  }
}
}  // namespace detail

// `limitMs` <= 0 means no limit.
template <typename T>
Task<T> with_time_limit(EventLoop& loop, Task<T> task, int64_t limitMs) {
  if (limitMs <= 0) co_return co_await std::move(task);
  // The task runs on its own, so the timer can cancel it without cancelling
  // the caller.
  auto deferredPair = make_deferred<T>();
  auto& deferred = deferredPair.first;
  auto timedOut = std::make_shared<bool>(false);
  TaskHandle inner = spawn(detail::settle_from<T>(std::move(task), deferredPair.second));
  TimerId timer = 0;
  if (!inner.done()) {
    timer = loop.setTimeout(limitMs, [inner, timedOut] {
      *timedOut = true;
      inner.cancel();
    });
  }
  deferred.onCancel([inner] { inner.cancel(); });
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(deferred);
      loop.clearTimeout(timer);
    } else {
      T value = co_await std::move(deferred);
      loop.clearTimeout(timer);
      co_return value;
    }
  } catch (...) {
    loop.clearTimeout(timer);
    if (*timedOut) throw TimeLimitError();
    throw;
  }
}

}  // namespace orlinde
