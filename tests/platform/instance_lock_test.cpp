#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/fs_ops.hpp"
#include "support/fake_host.hpp"

namespace orlinde {
namespace {

using testing::TempDir;

// Another process on the folder: what a second launch sees.
int exit_code_of_child_acquiring(const std::string& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      InstanceLock::acquire(dir);
      ::_exit(0);
    } catch (const InstanceRunningError&) {
      ::_exit(3);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, OneHolderPerFolderUntilItLetsGo) {
  TempDir a, b;
  auto held = InstanceLock::acquire(a.path());
  EXPECT_EQ(exit_code_of_child_acquiring(a.path()), 3);
  try {
    InstanceLock::acquire(a.path());
    ADD_FAILURE() << "a second lock on one folder";
  } catch (const InstanceRunningError& e) {
    EXPECT_EQ(e.code(), "ALREADY_RUNNING");
    EXPECT_NE(std::string(e.what()).find(a.path()), std::string::npos) << e.what();
  }
  // Another folder is another instance.
  EXPECT_EQ(exit_code_of_child_acquiring(b.path()), 0);
  held.reset();
  EXPECT_EQ(exit_code_of_child_acquiring(a.path()), 0);
  EXPECT_NO_THROW(InstanceLock::acquire(a.path()));
  // A folder that cannot hold the lock file is an error of its own, not "running".
  try {
    InstanceLock::acquire(a.file("missing/deeper"));
    ADD_FAILURE();
  } catch (const InstanceRunningError&) {
    ADD_FAILURE() << "taken for a running instance";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "LOCK_FAILED");
  }
}

TEST(InstanceLock, LaterLaunchRaisesTheRunningOne) {
  // A folder deeper than a socket address can name is reached all the same.
  TempDir tmp;
  std::string deep = tmp.path();
  while (deep.size() < 150) deep += "/very-long-folder-name";
  fs::make_dir(deep, true);
  for (const std::string& dir : {tmp.path(), deep}) {
    GMainContext* ctx = g_main_context_new();
    EXPECT_FALSE(ask_running_instance_to_raise(dir)) << "nobody listens yet";
    int raised = 0;
    {
      auto lock = InstanceLock::acquire(dir);
      ASSERT_TRUE(lock->listenForRaise(ctx, [&](const std::string&) { ++raised; })) << dir;
      struct stat st;
      ASSERT_EQ(::stat((dir + "/instance.sock").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0077, 0u) << "only the owner may connect";
      EXPECT_TRUE(ask_running_instance_to_raise(dir));
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (raised == 0 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(ctx, FALSE);
      EXPECT_EQ(raised, 1) << dir;
    }
    // Gone with the instance; a socket left by a crash does not stop the next one.
    EXPECT_FALSE(ask_running_instance_to_raise(dir));
    g_main_context_unref(ctx);
  }
}

TEST(InstanceLock, TheRaiseCarriesTheLaunchsActivationToken) {
  TempDir tmp;
  GMainContext* ctx = g_main_context_new();
  auto lock = InstanceLock::acquire(tmp.path());
  std::vector<std::string> got;
  ASSERT_TRUE(lock->listenForRaise(ctx, [&](const std::string& token) { got.push_back(token); }));
  const std::string sent[] = {
      "gnome-shell/Orlinde/1234-0-host_TIME98765",
      "",
      "two words",
      std::string("nul\0byte", 8),
      std::string(256, 'a'),
      std::string(255, 'b'),
  };
  for (const auto& token : sent) {
    size_t before = got.size();
    ASSERT_TRUE(ask_running_instance_to_raise(tmp.path(), token));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() == before && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(ctx, FALSE);
  }
  // Malformed or oversized tokens raise the window all the same, without one.
  EXPECT_EQ(got, (std::vector<std::string>{"gnome-shell/Orlinde/1234-0-host_TIME98765", "", "", "", "",
                                           std::string(255, 'b')}));
  lock.reset();
  g_main_context_unref(ctx);
}

}  // namespace
}  // namespace orlinde
