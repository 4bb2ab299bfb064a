/*
 * Runs queued jobs on a fixed set of threads that share one `State` with the pool. `submit`
 * appends a job under the mutex and wakes one thread, and each `work` loop takes jobs from the
 * front until `stopping` is set. The destructor sets `stopping`, waits up to the grace period,
 * then joins the threads that marked themselves exited and detaches the rest. `State::post` posts
 * while holding the mutex under which the destructor clears `loop`, so a late job posts nothing.
 */
#include "platform/worker_pool.hpp"

#include <chrono>

namespace orlinde {

WorkerPool::WorkerPool(EventLoop& loop, unsigned threads, int64_t shutdownGraceMs)
    : loop_(loop), shutdownGraceMs_(shutdownGraceMs), state_(std::make_shared<State>(loop)) {
  // Zero threads is treated as one, so queued jobs can still run.
  if (threads == 0) threads = 1;
  state_->exited.assign(threads, false);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back(&WorkerPool::work, state_, i);
}

void WorkerPool::work(std::shared_ptr<State> state, size_t index) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(state->mu);
      state->cv.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      // `stopping` is checked before the queue, so jobs still queued at shutdown never start.
      if (state->stopping) break;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    // The job runs without the lock, so `submit` and other workers are not blocked meanwhile.
    job();
  }
  std::lock_guard<std::mutex> lock(state->mu);
  state->exited[index] = true;
  state->cv.notify_all();
}

void WorkerPool::State::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu);
  if (loop) loop->post(std::move(fn));
}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->jobs.clear();
  state_->cv.notify_all();
  // A job blocked in the kernel (a read of a hung network file system, say)
  // must not keep the program from ending.
  auto allExited = [&] {
    for (bool e : state_->exited)
      if (!e) return false;
    return true;
  };
  // Returns early once every thread has marked itself exited.
  state_->cv.wait_for(lock, std::chrono::milliseconds(shutdownGraceMs_), allExited);
  state_->loop = nullptr;
  std::vector<bool> exited = state_->exited;
  lock.unlock();
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (exited[i]) {
      threads_[i].join();
    } else {
      threads_[i].detach();
    }
  }
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
}

}  // namespace orlinde
