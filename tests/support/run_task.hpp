// Drives a task to completion on a ManualLoop: runs posted work (waiting in
// real time for other threads) and returns the task's value or rethrows its
// exception. Timers fire only if the test advances the clock meanwhile, so a
// task that sleeps needs `run_task_advancing`.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "platform/manual_loop.hpp"
#include "platform/task.hpp"

namespace orlinde::testing {

template <typename T>
T run_task(ManualLoop& loop, Task<T> task, std::chrono::milliseconds realTimeout = std::chrono::seconds(20)) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  Slot value{};
  std::exception_ptr error;
  bool done = false;
  spawn(
      [&]() -> Task<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          value.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
  if (!loop.runUntil([&] { return done; }, realTimeout)) throw std::runtime_error("task did not finish in time");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Same, but advances the virtual clock in `stepMs` steps while waiting.
template <typename T>
T run_task_advancing(ManualLoop& loop, Task<T> task, int64_t stepMs = 10, int64_t maxVirtualMs = 600000) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  Slot value{};
  std::exception_ptr error;
  bool done = false;
  spawn(
      [&]() -> Task<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          value.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
  for (int64_t t = 0; !done && t <= maxVirtualMs; t += stepMs) {
    loop.runUntil([&] { return done; }, std::chrono::milliseconds(1));
    if (!done) loop.advance(stepMs);
  }
  if (!done) throw std::runtime_error("task did not finish within the virtual time limit");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace orlinde::testing
