/*
 * Task, spawn, cancellation, Deferred/Resolver and WorkerPool are driven here by ManualLoop, whose
 * time moves only when advance is called, so each step is deterministic. A Task does nothing until
 * it is spawned or awaited; spawn runs the body at once up to its first suspension. Cancelling a
 * TaskHandle reaches the innermost awaited operation, runs that operation's onCancel hook and
 * makes the await throw CancelledError. The Deferred tests check that an await begun after
 * cancellation throws at once, and that late or repeated resolves are ignored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/manual_loop.hpp"
#include "platform/task.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {
namespace {

// The trace shows when the body began and when its timer resumed it.
Task<int> add_later(EventLoop& loop, std::vector<std::string>& trace, int a, int b, int ms) {
  trace.push_back("start " + std::to_string(ms));
  co_await loop.sleep(ms);
  trace.push_back("end " + std::to_string(ms));
  co_return a + b;
}

TEST(Task, IsLazyAndCompletesInTimerOrder) {
  ManualLoop loop;
  std::vector<std::string> trace;
  int r1 = 0, r2 = 0;
  // Created but never awaited, so nothing is recorded; t1 is later destroyed unstarted.
  auto t1 = add_later(loop, trace, 1, 2, 300);
  EXPECT_TRUE(trace.empty());  // nothing runs before it is started
  spawn([&]() -> Task<void> { r1 = co_await add_later(loop, trace, 1, 2, 300); });
  spawn([&]() -> Task<void> { r2 = co_await add_later(loop, trace, 3, 4, 100); });
  // Both bodies ran up to their sleeps during spawn, in spawn order.
  EXPECT_EQ(trace, (std::vector<std::string>{"start 300", "start 100"}));
  // At 100 ms only the shorter timer fires, giving 3+4=7; 200 ms more reaches 300 and gives 1+2=3
  // to r1.
  loop.advance(100);
  EXPECT_EQ(r2, 7);
  EXPECT_EQ(r1, 0);
  loop.advance(200);
  EXPECT_EQ(r1, 3);
  EXPECT_EQ(trace.back(), "end 300");
}

Task<void> throws_after(EventLoop& loop) {
  co_await loop.sleep(10);
  // Thrown after the timer resumed this task, so it travels out to the awaiting coroutine's catch.
  throw Error("boom", "BOOM");
}

TEST(Task, ExceptionCrossesCoAwait) {
  ManualLoop loop;
  std::string code;
  spawn([&]() -> Task<void> {
    try {
      co_await throws_after(loop);
    } catch (const Error& e) {
      code = e.code();
    }
  });
  loop.advance(10);
  EXPECT_EQ(code, "BOOM");
}

TEST(Task, CancelReachesNestedSleepAndReportsCancelled) {
  ManualLoop loop;
  std::vector<std::string> trace;
  std::exception_ptr result;
  bool finished = false;
  auto handle = spawn(
      [&]() -> Task<void> {
        co_await add_later(loop, trace, 0, 0, 1000);
        trace.push_back("after");
      },
      [&](std::exception_ptr e) {
        result = e;
        finished = true;
      });
  // Cancelled while the nested add_later sleeps; after runPending the callback has the
  // CancelledError, no timer is left, and advancing past 1000 ms adds neither "end 1000" nor
  // "after".
  handle.cancel();
  loop.runPending();
  ASSERT_TRUE(finished);
  EXPECT_THROW(std::rethrow_exception(result), CancelledError);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  loop.advance(2000);
  EXPECT_EQ(trace, (std::vector<std::string>{"start 1000"}));
}

TEST(Task, DestroyedWhileSuspendedWithdrawsItsTimer) {
  ManualLoop loop;
  std::vector<std::string> trace;
  {
    Task<int> t = add_later(loop, trace, 1, 1, 50);
    // Start it by hand, as an awaiter would, then drop it while it sleeps.
    t.await_suspend(std::noop_coroutine()).resume();
    EXPECT_EQ(loop.pendingTimers(), 1u);
  }
  // Destroying the suspended task withdrew its timer, so advancing past 50 ms resumes nothing.
  EXPECT_EQ(loop.pendingTimers(), 0u);
  loop.advance(100);
  EXPECT_EQ(trace, (std::vector<std::string>{"start 50"}));
}

TEST(Task, DeferredResolvesLaterAndIgnoresSecondSettle) {
  ManualLoop loop;
  auto deferredPair = make_deferred<std::string>();
    auto& deferred = deferredPair.first;
    auto& resolver = deferredPair.second;
  std::string got;
  // The Deferred is moved into the capture so the spawned coroutine owns the thing it awaits.
  spawn([&, d = std::move(deferred)]() mutable -> Task<void> { got = co_await std::move(d); });
  EXPECT_TRUE(got.empty());
  resolver.resolve(std::string("one"));
  // The second resolve is ignored; got keeps "one".
  resolver.resolve(std::string("two"));
  EXPECT_EQ(got, "one");
}

// A fresh operation whose awaiter is a temporary: it is gone as soon as the
// coroutine moves past the co_await.
Deferred<int> pending_operation(std::vector<Resolver<int>>& keep, int& aborted) {
  // The resolver is copied into keep so the test can check pending() and resolve after the
  // operation was given up; onCancel counts each abandonment.
  auto [deferred, resolver] = make_deferred<int>();
  deferred.onCancel([&aborted] { ++aborted; });
  keep.push_back(resolver);
  return std::move(deferred);
}

// These run under the sanitizer build too, where a resume from inside
// await_suspend showed as a write to freed memory.
TEST(Task, DeferredAwaitedAfterCancelThrowsWithoutSuspending) {
  ManualLoop loop;
  std::vector<Resolver<int>> keep;
  int aborted = 0, cancelledAwaits = 0;
  bool finished = false;
  auto handle = spawn([&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      try {
        // After the first cancel, each later await meets a cancelled task and throws without
        // suspending, so all three iterations finish inside the one cancel() call.
        co_await pending_operation(keep, aborted);
      } catch (const CancelledError&) {
        ++cancelledAwaits;  // caught, and the next iteration awaits again
      }
    }
    finished = true;
  });
  EXPECT_EQ(cancelledAwaits, 0);
  handle.cancel();
  // Already true right after cancel: the rest of the body ran synchronously within it.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(handle.done());
  EXPECT_EQ(cancelledAwaits, 3);
  EXPECT_EQ(aborted, 3);  // every operation heard it was given up
  for (auto& r : keep) {
    EXPECT_FALSE(r.pending());
    // The resolver is no longer pending, so this resolve reaches no one.
    r.resolve(1);  // a late result goes nowhere
  }
}

TEST(Task, CancelDuringAwaitAbortsTheOperationOnce) {
  ManualLoop loop;
  std::vector<Resolver<int>> keep;
  int aborted = 0;
  std::exception_ptr outcome;
  auto handle = spawn([&]() -> Task<void> { co_await pending_operation(keep, aborted); },
                      [&](std::exception_ptr e) { outcome = e; });
  ASSERT_EQ(keep.size(), 1u);
  EXPECT_FALSE(handle.done());
  handle.cancel();
  // The repeated cancel adds nothing: onCancel has run once.
  handle.cancel();
  EXPECT_EQ(aborted, 1);
  ASSERT_TRUE(handle.done());
  EXPECT_THROW(std::rethrow_exception(outcome), CancelledError);
  // Resolving after the task completed has no effect.
  keep[0].resolve(5);
}

TEST(Task, CancelFromAnotherCoroutineResumesTheAwaiterSafely) {
  ManualLoop loop;
  std::vector<Resolver<int>> keep;
  int aborted = 0;
  std::vector<std::string> trace;
  TaskHandle waiter = spawn([&]() -> Task<void> {
    try {
      co_await pending_operation(keep, aborted);
    } catch (const CancelledError&) {
      trace.push_back("waiter cancelled");
    }
    try {
      co_await loop.sleep(10);
    } catch (const CancelledError&) {
      trace.push_back("sleep cancelled");
    }
    try {
      co_await pending_operation(keep, aborted);
    } catch (const CancelledError&) {
      trace.push_back("second await cancelled");
    }
  });
  spawn([&]() -> Task<void> {
    co_await loop.sleep(5);
    trace.push_back("canceller");
    // cancel resumes the waiter inline, so "waiter cancelled" comes before "canceller goes on";
    // the waiter's later sleep and await then throw CancelledError too, leaving no timer pending.
    waiter.cancel();
    trace.push_back("canceller goes on");
  });
  loop.advance(5);
  loop.runPending();
  EXPECT_EQ(trace, (std::vector<std::string>{"canceller", "waiter cancelled", "canceller goes on",
                                             "sleep cancelled", "second await cancelled"}));
  EXPECT_TRUE(waiter.done());
  // Both operations heard onCancel: the one awaited at the time of the cancel, and the one awaited
  // after it.
  EXPECT_EQ(aborted, 2);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(WorkerPool, RunsOffLoopAndResumesOnLoop) {
  ManualLoop loop;
  // A pool of two worker threads.
  WorkerPool pool(loop, 2);
  auto loopThread = std::this_thread::get_id();
  std::thread::id workerThread, resumedThread;
  int value = 0;
  bool failed = false;
  spawn([&]() -> Task<void> {
    // The lambda runs on a worker thread; the await resumes on the loop thread, where 41 is
    // assigned.
    value = co_await pool.run([&] {
      workerThread = std::this_thread::get_id();
      return 41;
    });
    resumedThread = std::this_thread::get_id();
    try {
      // An exception thrown on the worker is carried back and rethrown at this co_await.
      co_await pool.run([]() -> int { throw Error("bad", "BAD"); });
    } catch (const Error& e) {
      failed = e.code() == "BAD";
    }
  });
  // Results come back through the loop, so the loop is run until the worker's exception has been
  // caught.
  ASSERT_TRUE(loop.runUntil([&] { return failed; }));
  EXPECT_EQ(value, 41);
  EXPECT_NE(workerThread, loopThread);
  EXPECT_EQ(resumedThread, loopThread);
}

}  // namespace
}  // namespace orlinde
