// The one platform value of the setup subsystem: operating system and
// processor, taken from the running system (never from a user-agent text).
// Detection, the installers and the container service all read this value,
// so a Linux arm64 machine gets arm64 downloads everywhere.
// Thread: any.
#pragma once

#include <string>

namespace orlinde {

struct SetupPlatform {
  std::string os = "linux";  // "linux", "mac" or "windows"
  std::string arch = "x64";  // "x64" or "arm64"

  // Key of the pinned download table: "linux-x64", "mac-arm64", ...
  std::string key() const { return os + "-" + arch; }
  // The platform part of Node.js archive names: "linux-x64", "darwin-arm64", "win-x64".
  std::string nodeSuffix() const;
  // Node.js archive extension: ".tar.xz" on Linux, ".tar.gz" on macOS, ".zip" on Windows.
  std::string nodeArchiveExtension() const;
  // `HardwareInfo` values: "linux", "macos", "windows"; "x86_64", "arm64".
  std::string detectionPlatform() const;
  std::string cpuArch() const;
};

// This machine, from uname(2).
SetupPlatform local_setup_platform();
// From uname's machine field ("x86_64", "aarch64", "arm64", ...).
std::string arch_from_machine(const std::string& machine);

}  // namespace orlinde
