// orlinde: starts the desktop program (`orlinde-desktop`, next to this file)
// with the same arguments, on a huge-page heap (see platform/huge_pages.hpp).
// This program links only the C and C++ runtime, so the extra exec costs a
// millisecond; re-executing the desktop program itself would load GTK and
// WebKit twice.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/huge_pages.hpp"

int main(int, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "orlinde: cannot find the program's own folder: %s\n", std::strerror(errno));
    return 127;
  }
  std::string program(self, static_cast<size_t>(n));
  program = program.substr(0, program.rfind('/') + 1) + "orlinde-desktop";
  orlinde::prepare_huge_page_environment();
  execv(program.c_str(), argv);
  std::fprintf(stderr, "orlinde: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
  return 127;
}
