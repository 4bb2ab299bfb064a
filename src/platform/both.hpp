// Awaits two tasks that run at the same time: `co_await both(a(), b())`
// gives both results once both are done. The first failure is raised (after
// the other task has been cancelled); cancelling the caller cancels both.
// Thread: loop thread only.
#pragma once

#include <utility>

#include "platform/time_limit.hpp"

namespace orlinde {

template <typename A, typename B>
Task<std::pair<A, B>> both(Task<A> a, Task<B> b) {
  auto pa = make_deferred<A>();
  auto pb = make_deferred<B>();
  // Neither task outlives the call: leaving early cancels what still runs.
  struct Guard {
    TaskHandle a, b;
    ~Guard() {
      a.cancel();
      b.cancel();
    }
  } guard{spawn(detail::settle_from<A>(std::move(a), pa.second)), spawn(detail::settle_from<B>(std::move(b), pb.second))};
  A first = co_await std::move(pa.first);
  B second = co_await std::move(pb.first);
  co_return std::pair<A, B>(std::move(first), std::move(second));
}

}  // namespace orlinde
