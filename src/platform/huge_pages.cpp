#include "platform/huge_pages.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace orlinde {

namespace {

constexpr const char* kTunable = "glibc.malloc.hugetlb=1";
// Marks the environment of the re-executed program and holds the tunables
// that were set before (possibly none), so they can be restored.
constexpr const char* kMarker = "ORLINDE_TUNABLES_BEFORE";

}  // namespace

void use_huge_page_heap(char** argv) {
  if (const char* before = std::getenv(kMarker)) {
    if (*before) {
      setenv("GLIBC_TUNABLES", before + 1, 1);  // "=" + the earlier value
    } else {
      unsetenv("GLIBC_TUNABLES");
    }
    unsetenv(kMarker);
    return;
  }
  if (const char* off = std::getenv("ORLINDE_NO_HUGE_PAGES"); off && std::strcmp(off, "1") == 0) return;
  const char* current = std::getenv("GLIBC_TUNABLES");
  if (current && std::strstr(current, "glibc.malloc.hugetlb")) return;
  const std::string saved = current ? std::string("=") + current : std::string();
  const std::string tunables = current && *current ? std::string(current) + ":" + kTunable : std::string(kTunable);
  setenv(kMarker, saved.c_str(), 1);
  setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  execv("/proc/self/exe", argv);
  // Not possible here (no /proc, say): carry on as we are.
  unsetenv(kMarker);
  if (current) {
    setenv("GLIBC_TUNABLES", saved.c_str() + 1, 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace orlinde
