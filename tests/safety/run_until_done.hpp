// Drives a task to completion on a ManualLoop and returns its value or
// rethrows its exception. The task is handed to the driving coroutine as a
// parameter (not a capture), so it lives in that coroutine's frame.
#pragma once

#include <optional>
#include <stdexcept>

#include "platform/manual_loop.hpp"
#include "platform/task.hpp"

namespace orlinde::safety_test {

template <typename T>
Task<void> store_result(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await task);
}
inline Task<void> store_result(Task<void> task, std::optional<bool>* out) {
  co_await task;
  out->emplace(true);
}

template <typename T>
T run(ManualLoop& loop, Task<T> task) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> value;
  std::exception_ptr error;
  bool done = false;
  spawn(store_result(std::move(task), &value), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (!loop.runUntil([&] { return done; })) throw std::runtime_error("task did not finish");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace orlinde::safety_test
