#include "platform/huge_pages.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace orlinde {

namespace {

constexpr const char* kTunable = "glibc.malloc.hugetlb=1";
// Marks the environment of the executed program and holds the tunables set
// before ("=" + value, or empty for none), so they can be restored.
constexpr const char* kMarker = "ORLINDE_TUNABLES_BEFORE";

void restore_tunables(const char* before) {
  if (*before) {
    setenv("GLIBC_TUNABLES", before + 1, 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
  unsetenv(kMarker);
}

}  // namespace

bool prepare_huge_page_environment() {
  if (std::getenv(kMarker)) return false;
  if (const char* off = std::getenv("ORLINDE_NO_HUGE_PAGES"); off && std::strcmp(off, "1") == 0) return false;
  const char* current = std::getenv("GLIBC_TUNABLES");
  if (current && std::strstr(current, "glibc.malloc.hugetlb")) return false;
  const std::string saved = current ? std::string("=") + current : std::string();
  const std::string tunables = current && *current ? std::string(current) + ":" + kTunable : std::string(kTunable);
  setenv(kMarker, saved.c_str(), 1);
  setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  return true;
}

void use_huge_page_heap(char** argv) {
  if (const char* before = std::getenv(kMarker)) {
    restore_tunables(before);
    return;
  }
  if (!prepare_huge_page_environment()) return;
  execv("/proc/self/exe", argv);
  // Not possible here (no /proc, say): carry on as we are.
  const std::string before = std::getenv(kMarker);
  restore_tunables(before.c_str());
}

}  // namespace orlinde
