/*
 * Spawns programs with posix_spawn, each in a process group of its own, with stdin read from
 * /dev/null and stdout and stderr on pipes. Each child gets a watcher thread that polls the pipes
 * and an eventfd, kills the group on timeout or cancel, reaps the child, and posts the result to
 * the loop, where it resolves the task. The runner keeps each Child together with its thread in a
 * list. reap joins the finished ones at the next run, and the destructor cancels and joins them
 * all.
 */
#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

extern char** environ;

namespace orlinde {

// Shared by the cancel handler, the watcher thread and the runner's list; cancel and finished are
// atomics because they cross threads.
struct ProcessRunner::Child {
  pid_t pid = -1;
  int outFd = -1, errFd = -1, wakeFd = -1;
  int64_t timeoutMs = 0;
  size_t maxOutput = 0;
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{false};
  // The wake descriptor lives as long as anyone may still signal it.
  ~Child() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  // Adds one to the eventfd counter, so a poll in watch_child returns before its wait runs out.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }
};

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there into `out` (up to `limit`, the rest dropped); false at end of file.
bool drain(int fd, std::string& out, size_t limit) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes past the limit are still read and then dropped, so the pipe keeps draining and the
      // child does not block on a full pipe. With limit 10 and 4 bytes held, a read of 16 keeps 6.
      size_t room = out.size() < limit ? limit - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN means no more data for now, so the pipe stays open; any other error closes it as end
    // of file would.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

// Watches one child until it and its output end; runs on its own thread.
ExecResult watch_child(ProcessRunner::Child& c) {
  ExecResult r;
  auto start = std::chrono::steady_clock::now();
  bool outOpen = true, errOpen = true, exited = false, killed = false;
  int status = 0;
  auto killGroup = [&] {
    // The child leads its group: the negative id reaches its helpers too.
    ::kill(-c.pid, SIGKILL);
    killed = true;
  };
  while (!exited || outOpen || errOpen) {
    // Polls at most every 100 ms, and sooner when the deadline is nearer, so the timeout and
    // cancellation are checked promptly.
    int waitMs = 100;
    if (c.timeoutMs > 0 && !killed) {
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= c.timeoutMs) {
        r.timedOut = true;
        killGroup();
      } else {
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, c.timeoutMs - elapsed));
      }
    }
    if (c.cancel.load() && !killed) killGroup();
    pollfd fds[3] = {{c.outFd, POLLIN, 0}, {c.errFd, POLLIN, 0}, {c.wakeFd, POLLIN, 0}};
    // poll ignores entries with a negative descriptor, so a closed pipe stops reporting POLLHUP.
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    ::poll(fds, 3, waitMs);
    // The eventfd is read to reset its counter. Otherwise it would stay readable and poll would
    // return at once every time.
    if (fds[2].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(c.wakeFd, &v, sizeof v);
    }
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) outOpen = drain(c.outFd, r.stdoutText, c.maxOutput);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) errOpen = drain(c.errFd, r.stderrText, c.maxOutput);
    if (!exited) {
      pid_t w = ::waitpid(c.pid, &status, WNOHANG);
      if (w == c.pid) {
        exited = true;
        // Helpers left behind holding the pipes (a daemon, a stuck grandchild)
        // must not keep the call waiting: the group goes with its leader.
        if (outOpen || errOpen) {
          outOpen = outOpen && drain(c.outFd, r.stdoutText, c.maxOutput);
          errOpen = errOpen && drain(c.errFd, r.stderrText, c.maxOutput);
          ::kill(-c.pid, SIGKILL);
          outOpen = errOpen = false;
        }
      }
    }
  }
  // A child killed for a timeout or a cancel usually ends here, with SIGKILL as its signal.
  if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = signal_name(WTERMSIG(status));
  }
  return r;
}

}  // namespace

std::string find_program(const std::string& program, const std::string& pathVar) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return program;
  size_t start = 0;
  // The `<=` lets a trailing colon yield one last empty entry. Like any empty entry, it means the
  // current directory: "/bin:" tries /bin, then ".".
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

ProcessRunner::~ProcessRunner() {
  // The lock can be held while joining because watcher threads never take mu_.
  std::lock_guard lock(mu_);
  for (auto& [child, thread] : children_) {
    child->cancel = true;
    child->wake();
  }
  for (auto& [child, thread] : children_)
    if (thread.joinable()) thread.join();
}

void ProcessRunner::reap() {
  std::lock_guard lock(mu_);
  for (auto it = children_.begin(); it != children_.end();) {
    if (it->first->finished.load()) {
      if (it->second.joinable()) it->second.join();
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

Task<ExecResult> ProcessRunner::run(std::string program, std::vector<std::string> args, ExecOptions options) {
  // Joins the watchers that have already finished, so the list does not grow with every call.
  reap();
  // The environment: inherited, with the given variables replaced or added.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Inherited variables named in options.env are dropped here and added again below with the new
    // value.
    for (const auto& [k, v] : options.env) replaced = replaced || k == name;
    if (!replaced) env.push_back(std::move(entry));
  }
  // The search uses the PATH from options.env when one is given, else this process's PATH, else a
  // fixed fallback list.
  std::string pathVar = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  for (const auto& [k, v] : options.env) {
    env.push_back(k + "=" + v);
    if (k == "PATH") pathVar = v;
  }
  std::string resolved = find_program(program, pathVar);
  if (resolved.empty())
    throw HostError("failed to start program '" + program + "': not found on PATH", "SPAWN_FAILED");

  std::vector<char*> argv{const_cast<char*>(resolved.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw HostError(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw HostError(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // SIGPIPE, SIGINT and SIGTERM are reset to their default action in the child, and its signal
  // mask is emptied, so ignored or blocked signals in this process do not carry over.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is the group that
  // kill(-pid) in watch_child targets.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // After the spawn the parent closes its write ends, so the read ends reach end of file once
  // every process holding them has exited.
  int rc = ::posix_spawn(&pid, resolved.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw HostError("failed to start program '" + program + "': " + std::strerror(rc), "SPAWN_FAILED");
  }

  auto child = std::make_shared<Child>();
  child->pid = pid;
  child->outFd = outPipe[0];
  child->errFd = errPipe[0];
  ::fcntl(child->outFd, F_SETFL, O_NONBLOCK);
  ::fcntl(child->errFd, F_SETFL, O_NONBLOCK);
  child->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  child->timeoutMs = options.timeoutMs;
  child->maxOutput = options.maxOutputBytes;

  auto pair = make_deferred<ExecResult>();
  Resolver<ExecResult> resolver = pair.second;
  EventLoop* loop = &loop_;
  // Cancelling the task only sets the flag and wakes the watcher; the kill and the result still
  // come from the watcher thread.
  pair.first.onCancel([child] {
    child->cancel = true;
    child->wake();
  });
  {
    std::lock_guard lock(mu_);
    children_.emplace_back(child, std::thread([child, resolver, loop]() mutable {
      ExecResult r = watch_child(*child);
      close_fd(child->outFd);
      close_fd(child->errFd);
      child->finished = true;
      // The result goes to the loop thread, so the resolver is resolved only there.
      loop->post([resolver, r = std::move(r)]() mutable { resolver.resolve(std::move(r)); });
    }));
  }
  co_return co_await std::move(pair.first);
}

}  // namespace orlinde
