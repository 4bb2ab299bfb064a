/*
 * Derives download and detection names from a `SetupPlatform`'s `os` and `arch`, and builds the
 * local value. The OS comes from the compile target and the architecture from uname's machine
 * field. Any `os` other than "mac" or "windows" is treated as Linux.
 */
#include "setup/setup_platform.hpp"

#include <sys/utsname.h>

#include "platform/text.hpp"

namespace orlinde {

std::string SetupPlatform::nodeSuffix() const {
  if (os == "windows") return "win-" + arch;
  if (os == "mac") return "darwin-" + arch;
  return "linux-" + arch;
}

std::string SetupPlatform::nodeArchiveExtension() const {
  if (os == "windows") return ".zip";
  if (os == "mac") return ".tar.gz";
  return ".tar.xz";
}

std::string SetupPlatform::detectionPlatform() const { return os == "mac" ? "macos" : os; }

// Any arch other than "arm64" is reported as "x86_64".
std::string SetupPlatform::cpuArch() const { return arch == "arm64" ? "arm64" : "x86_64"; }

std::string arch_from_machine(const std::string& machine) {
  std::string m = ascii_lower(machine);
  // The match is case-insensitive: "ARMv7l" and "aarch64" give "arm64", while "x86_64", "i686" and
  // anything else give "x64".
  if (m.rfind("arm", 0) == 0 || m == "aarch64") return "arm64";
  return "x64";
}

SetupPlatform local_setup_platform() {
  SetupPlatform p;
#if defined(__APPLE__)
  p.os = "mac";
#elif defined(_WIN32)
  p.os = "windows";
#else
  p.os = "linux";
#endif
  struct utsname u {};
  // If uname fails, `arch` keeps its default of "x64".
  if (uname(&u) == 0) p.arch = arch_from_machine(u.machine);
  return p;
}

}  // namespace orlinde
