// The program runs itself once more with the huge-page tunable and, once
// re-executed, hands its children the environment it was started with.
// (Whether glibc took the tunable shows only in speed, measured by the
// knowledge benchmark.)
#include "platform/huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_host.hpp"

namespace orlinde {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs only inside the child started below.
TEST(HugePageHeapProbe, Report) {
  const char* out = std::getenv("ORLINDE_HUGE_PAGES_PROBE");
  if (!out) GTEST_SKIP();
  std::vector<std::string> args;
  {
    std::istringstream cmdline(read_all("/proc/self/cmdline"));
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Present only in the program as re-executed.
  const char* marker = std::getenv("ORLINDE_TUNABLES_BEFORE");
  const std::string started = marker ? "re-executed" : "first run";
  use_huge_page_heap(argv.data());
  const char* now = std::getenv("GLIBC_TUNABLES");
  std::ofstream(out) << started << "\n"
                     << (now ? now : "(unset)") << "\n"
                     << (std::getenv("ORLINDE_TUNABLES_BEFORE") ? "marker left" : "no marker") << "\n";
}

std::string run_probe(const std::string& out, const char* tunables) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ORLINDE_HUGE_PAGES_PROBE", out.c_str(), 1);
    if (tunables) {
      setenv("GLIBC_TUNABLES", tunables, 1);
    } else {
      unsetenv("GLIBC_TUNABLES");
    }
    unsetenv("ORLINDE_NO_HUGE_PAGES");
    execl("/proc/self/exe", "platform_tests", "--gtest_filter=HugePageHeapProbe.Report", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return read_all(out);
}

TEST(HugePageHeap, RunsOnceMoreWithTheTunableAndRestoresTheEnvironment) {
  testing::TempDir dir;
  EXPECT_EQ(run_probe(dir.file("a"), nullptr), "re-executed\n(unset)\nno marker\n");
  EXPECT_EQ(run_probe(dir.file("b"), "glibc.malloc.arena_max=8"), "re-executed\nglibc.malloc.arena_max=8\nno marker\n");
  // Set already (by the user, say): nothing to do.
  EXPECT_EQ(run_probe(dir.file("c"), "glibc.malloc.hugetlb=0"), "first run\nglibc.malloc.hugetlb=0\nno marker\n");
}

}  // namespace
}  // namespace orlinde
