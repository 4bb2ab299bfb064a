/*
 * Each ProcessRunner call is run to its end on a private GLib main context. Runner spawns the call
 * as a task, pumps the context until the task's completion callback fires, then rethrows the
 * failure or returns the ExecResult. The tests cover the child's environment, working folder, PATH
 * lookup, end-of-file on input, the output cap and exit codes. They then cover the time limit and
 * cancellation, which must also end helpers a shell leaves in the background, and find_program's
 * search of a PATH string. Helper pids reach the test only through files the shell writes, which
 * are polled.
 */
#include "platform/process_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/glib_loop.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using testing::TempDir;

// loop is declared first so it exists when runner is built from it; members are destroyed in
// reverse, so runner goes before the loop it refers to.
struct Runner {
  GLibLoop loop{g_main_context_new()};
  ProcessRunner runner{loop};

  // Runs to the end; `cancelAfterMs` >= 0 cancels the call after that long.
  ExecResult run(std::string program, std::vector<std::string> args, ExecOptions o = {}, int cancelAfterMs = -1) {
    bool done = false;
    std::exception_ptr err;
    ExecResult out;
    auto h = spawn(
        [&]() -> Task<void> { out = co_await runner.run(program, args, o); },
        [&](std::exception_ptr e) {
          // Called on success and on failure alike; err stays null on success, so the rethrow
          // below happens only when the task threw.
          err = e;
          done = true;
        });
    // The cancel runs from a timer on the same context as the task, so the task ends with
    // CancelledError, which the rethrow then passes on.
    if (cancelAfterMs >= 0) loop.setTimeout(cancelAfterMs, [h] { h.cancel(); });
    while (!done) g_main_context_iteration(loop.context(), TRUE);
    if (err) std::rethrow_exception(err);
    return out;
  }
};

// Signal 0 only checks that the pid exists and may be signalled; nothing is delivered.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The shell writes the file while it runs, so this polls up to 100 times at 20 ms (about two
// seconds) and returns 0 if no positive pid ever appeared.
pid_t read_pid(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Waits up to about two seconds for the pid to disappear.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !alive(pid);
}

TEST(ProcessRunner, EnvironmentFolderOutputAndExitCodes) {
  TempDir tmp;
  Runner r;
  ExecOptions o;
  o.env = {{"ORLINDE_PROBE", "it's \"quoted\" $HOME"}, {"PATH", tmp.path() + ":/usr/bin:/bin"}};
  o.cwd = tmp.path();
  testing::TempDir other;
  // The value's quotes and $HOME come back literally in the output, so the variable reaches the
  // child unexpanded.
  std::string script = tmp.write("probe", "#!/bin/sh\necho \"$ORLINDE_PROBE\"; pwd; echo err >&2; exit 3\n");
  ::chmod(script.c_str(), 0755);
  // Found on the child's PATH, not the host's.
  ExecResult res = r.run("probe", {}, o);
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.stdoutText, "it's \"quoted\" $HOME\n" + tmp.path() + "\n");
  EXPECT_EQ(res.stderrText, "err\n");
  EXPECT_FALSE(res.timedOut);
  // Inherited variables stay (proxy settings among them).
  ::setenv("https_proxy", "http://proxy.test:3128", 1);
  EXPECT_EQ(r.run("/bin/sh", {"-c", "echo $https_proxy"}).stdoutText, "http://proxy.test:3128\n");
  ::unsetenv("https_proxy");
  // A prompt reads end-of-file instead of waiting.
  EXPECT_EQ(r.run("/bin/sh", {"-c", "read x; echo \"[$x] $?\""}).stdoutText, "[] 1\n");
  // A name found on no PATH entry makes run throw HostError instead of returning an exit code.
  EXPECT_THROW(r.run("no-such-program-here", {}), HostError);
  // Output beyond the bound is dropped, not buffered.
  ExecOptions small;
  small.maxOutputBytes = 1000;
  // With a 1000-byte cap, 100000 bytes from /dev/zero come back as exactly 1000.
  EXPECT_EQ(r.run("/bin/sh", {"-c", "head -c 100000 /dev/zero"}, small).stdoutText.size(), 1000u);
}

TEST(ProcessRunner, TimeLimitAndCancelEndTheWholeGroup) {
  TempDir tmp;
  Runner r;
  // The child starts a helper that would outlive it, then hangs.
  std::string body = "sleep 60 & echo $! > " + tmp.file("helper") + "; exec sleep 60";
  ExecOptions o;
  o.timeoutMs = 300;
  auto start = std::chrono::steady_clock::now();
  // $! in the script is the background sleep's pid; exec turns the shell into a second sleep, so
  // only ending the whole group reaches the helper.
  ExecResult res = r.run("/bin/sh", {"-c", body}, o);
  EXPECT_TRUE(res.timedOut);
  EXPECT_EQ(res.signal, "SIGKILL");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  pid_t helper = read_pid(tmp.file("helper"));
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(gone_soon(helper));

  std::string body2 = "sleep 60 & echo $! > " + tmp.file("helper2") + "; exec sleep 60";
  // No time limit here; Runner cancels after 300 ms, the call throws CancelledError, and the
  // helper must still go.
  EXPECT_THROW(r.run("/bin/sh", {"-c", body2}, {}, 300), CancelledError);
  pid_t helper2 = read_pid(tmp.file("helper2"));
  ASSERT_GT(helper2, 0);
  EXPECT_TRUE(gone_soon(helper2));
}

TEST(ProcessRunner, AHelperHoldingTheOutputDoesNotHoldTheCall) {
  Runner r;
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open for 30 s; the call must still return soon
  // after the shell exits, with what it printed.
  ExecResult res = r.run("/bin/sh", {"-c", "sleep 30 & echo started"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.stdoutText, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProcessRunner, FindProgram) {
  TempDir tmp;
  std::string exe = tmp.write("tool", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  tmp.write("plain", "not executable");
  std::string dir = tmp.path();
  // The nonexistent first entry is passed over and the second gives the joined path; a
  // non-executable file gives an empty string.
  EXPECT_EQ(find_program("tool", "/nonexistent:" + dir), dir + "/tool");
  EXPECT_EQ(find_program("plain", dir), "");
  // A name with a slash comes back as given, though nothing exists there; an empty name gives an
  // empty string.
  EXPECT_EQ(find_program("./x/y", dir), "./x/y");
  EXPECT_EQ(find_program("", dir), "");
}

}  // namespace
}  // namespace orlinde
