// Runs programs for `HostServices::execute` with options: each in a process
// group of its own, watched by a thread of its own, with a time limit, an
// output bound and cancellation that ends the whole group. The runner's
// destructor kills what is still running and joins the threads.
// Thread: `run` on the loop thread; the watcher threads touch no loop state.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_services.hpp"

namespace orlinde {

class ProcessRunner {
 public:
  explicit ProcessRunner(EventLoop& loop) : loop_(loop) {}
  ~ProcessRunner();

  // Throws HostError when the program cannot be started.
  Task<ExecResult> run(std::string program, std::vector<std::string> args, ExecOptions options);

  struct Child;

 private:
  void reap();
  EventLoop& loop_;
  std::mutex mu_;
  std::list<std::pair<std::shared_ptr<Child>, std::thread>> children_;
};

// The path `program` names: itself when it holds a slash, else the first
// executable file of that name on `pathVar`; empty when there is none.
std::string find_program(const std::string& program, const std::string& pathVar);

}  // namespace orlinde
