// System detection: the machine (platform, processor, OS version, memory,
// free disk), which of eight tools run and in which version, and how a
// Python or Node.js already on the machine compares with the versions the
// application installs. It only runs programs (`--version` probes, each with
// a time limit) and reads system figures; it never changes the machine, and
// no operation fails: a failure inside is an "unknown" or "not-installed"
// value (logged at DEBUG under "detector").
//
// A tool is looked for in the application's own `tools/` folder first (the
// place the installers put it), then on PATH. npm-installed tools are probed
// with the bundled Node.js first on their PATH, since their launchers start
// with `#!/usr/bin/env node`.
// Thread: loop thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host_services.hpp"
#include "platform/json.hpp"
#include "setup/setup_platform.hpp"
#include "setup/versions.hpp"

namespace orlinde {

struct HardwareInfo {
  std::string cpuArch = "unknown";
  double memoryGB = -1;
  double diskFreeGB = -1;
  std::string platform = "unknown";
  std::string osVersion = "unknown";
};

struct SoftwareStatus {
  std::string name;
  std::string detectedVersion = "0.0.0";
  std::string targetVersion = "0.0.0";
  std::string status = "not-installed";
  std::string source = "shell";
  std::string path;  // the program that answered; empty when none did
};

struct VersionConflict {
  std::string tool, systemVersion, bundledVersion, severity, description;
};

struct SystemReport {
  HardwareInfo hardware;
  std::vector<SoftwareStatus> software;
  std::vector<VersionConflict> conflicts;
  std::string timestamp;
};

Json to_json(const HardwareInfo& h);
Json to_json(const SoftwareStatus& s);
Json to_json(const VersionConflict& c);
Json to_json(const SystemReport& r);

struct ToolSpec {
  std::string key, program, argument;
  VersionPattern pattern;
  std::string minimum;
};
// The eight tools in the order of a full check.
const std::vector<ToolSpec>& tool_table();
const ToolSpec* find_tool(const std::string& key);

// Free space from `df -k`'s available KiB: one decimal, -1 for a negative figure.
double disk_free_gb_from_kib(long long kib);
// The leading dotted number of a kernel release ("6.1.0-18-amd64" gives "6.1.0").
std::string dotted_prefix(const std::string& release);

// What a program printed for a version probe, and where it was found.
struct ProbeResult {
  bool ran = false;      // the program started and ended by itself
  bool timedOut = false;
  std::optional<std::string> version;
  std::string error;  // why it did not run
};

class SystemDetector {
 public:
  struct Deps {
    HostServices& host;
    SetupPlatform platform;
    std::string appDataDir;
    int64_t probeTimeoutMs = 3000;  // per probe: a hung program costs at most this
  };
  explicit SystemDetector(Deps deps) : d_(std::move(deps)) {}

  Task<HardwareInfo> detect_hardware();
  Task<SoftwareStatus> detect_tool(std::string key);
  // One after another, in the given order; without keys, the whole table.
  Task<std::vector<SoftwareStatus>> detect_software(std::vector<std::string> keys = {});
  Task<std::vector<VersionConflict>> check_conflicts();
  // Hardware, software and conflicts at the same time.
  Task<SystemReport> detect_system();

  // Runs `program arg` with a time limit and looks for a version: stdout when
  // it exits 0, else stderr. `prependPath` goes first on the child's PATH.
  Task<ProbeResult> probe(std::string program, std::string argument, VersionPattern pattern,
                          std::string prependPath = {});

  // The bundled Node.js bin folder (tools/nodejs/node-v*-<platform>/bin), if
  // one is unpacked; `version` narrows it to that release.
  Task<std::optional<std::string>> bundled_node_bin(std::optional<std::string> version = std::nullopt);
  // Where the installers put a tool's program; empty for tools they do not install.
  std::string tools_program(const std::string& key) const;

  const SetupPlatform& platform() const { return d_.platform; }
  const std::string& toolsDir() const { return toolsDir_; }

 private:
  Task<SoftwareStatus> detect_tool_at(std::string key, bool ownFirst);
  Deps d_;
  std::string toolsDir_ = d_.appDataDir + "/tools";
};

}  // namespace orlinde
