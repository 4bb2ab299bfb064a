// orlinde: starts the desktop program (`orlinde-desktop`) with the same
// arguments, on a huge-page heap (see platform/huge_pages.hpp). The desktop
// program lies next to this file in a build folder and in the private
// program folder (ORLINDE_DESKTOP_RELDIR, relative to this file's folder)
// once installed. This program links only the C and C++ runtime, so the
// extra exec costs a millisecond; re-executing the desktop program itself
// would load GTK and WebKit twice.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/huge_pages.hpp"

#ifndef ORLINDE_DESKTOP_RELDIR
#define ORLINDE_DESKTOP_RELDIR "../libexec/orlinde"
#endif

int main(int, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "orlinde: cannot find the program's own folder: %s\n", std::strerror(errno));
    return 127;
  }
  const std::string path(self, static_cast<size_t>(n));
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  std::string program = dir + "orlinde-desktop";
  if (access(program.c_str(), X_OK) != 0) program = dir + ORLINDE_DESKTOP_RELDIR "/orlinde-desktop";
  orlinde::prepare_huge_page_environment();
  execv(program.c_str(), argv);
  std::fprintf(stderr, "orlinde: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
  return 127;
}
