#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/manual_loop.hpp"
#include "platform/task.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {
namespace {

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
  auto t1 = add_later(loop, trace, 1, 2, 300);
  EXPECT_TRUE(trace.empty());  // nothing runs before it is started
  spawn([&]() -> Task<void> { r1 = co_await add_later(loop, trace, 1, 2, 300); });
  spawn([&]() -> Task<void> { r2 = co_await add_later(loop, trace, 3, 4, 100); });
  EXPECT_EQ(trace, (std::vector<std::string>{"start 300", "start 100"}));
  loop.advance(100);
  EXPECT_EQ(r2, 7);
  EXPECT_EQ(r1, 0);
  loop.advance(200);
  EXPECT_EQ(r1, 3);
  EXPECT_EQ(trace.back(), "end 300");
}

Task<void> throws_after(EventLoop& loop) {
  co_await loop.sleep(10);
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
  spawn([&, d = std::move(deferred)]() mutable -> Task<void> { got = co_await std::move(d); });
  EXPECT_TRUE(got.empty());
  resolver.resolve(std::string("one"));
  resolver.resolve(std::string("two"));
  EXPECT_EQ(got, "one");
}

TEST(WorkerPool, RunsOffLoopAndResumesOnLoop) {
  ManualLoop loop;
  WorkerPool pool(loop, 2);
  auto loopThread = std::this_thread::get_id();
  std::thread::id workerThread, resumedThread;
  int value = 0;
  bool failed = false;
  spawn([&]() -> Task<void> {
    value = co_await pool.run([&] {
      workerThread = std::this_thread::get_id();
      return 41;
    });
    resumedThread = std::this_thread::get_id();
    try {
      co_await pool.run([]() -> int { throw Error("bad", "BAD"); });
    } catch (const Error& e) {
      failed = e.code() == "BAD";
    }
  });
  ASSERT_TRUE(loop.runUntil([&] { return failed; }));
  EXPECT_EQ(value, 41);
  EXPECT_NE(workerThread, loopThread);
  EXPECT_EQ(resumedThread, loopThread);
}

}  // namespace
}  // namespace orlinde
