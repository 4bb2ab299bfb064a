/*
 * Builds a SystemReport from three parts. Hardware figures come from uname, sysconf and statvfs.
 * Each tool in the table gets a time-limited version probe, trying the application's own copy
 * before the name on PATH. The machine's own Python and Node.js are compared with fixed bundled
 * versions. detect_system runs the three parts as separate spawned tasks that share one report and
 * resumes when the last one finishes. Wherever errors are caught, cancellation is rethrown and
 * other failures become default or empty values.
 */
#include "setup/detector.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>

#include "logging/logger.hpp"
#include "platform/iso_time.hpp"

namespace orlinde {

namespace {

// Created on first use and shared by every call.
Logger& log() {
  static Logger l("detector");
  return l;
}

}  // namespace

const std::vector<ToolSpec>& tool_table() {
  // The order here is the order of a full check in detect_software; the last field becomes
  // targetVersion and the bar for the status.
  static const std::vector<ToolSpec> table = {
      {"python", "python3", "--version", VersionPattern::Python, "3.12.0"},
      {"node", "node", "--version", VersionPattern::VPrefixed, "22.0.0"},
      {"claude-code", "claude", "--version", VersionPattern::Plain, "1.0.0"},
      {"hermes", "hermes", "--version", VersionPattern::Plain, "0.12.0"},
      {"codex", "codex", "--version", VersionPattern::Plain, "0.1.0"},
      {"docker", "docker", "--version", VersionPattern::Plain, "24.0.0"},
      {"ollama", "ollama", "--version", VersionPattern::Plain, "0.1.0"},
      {"obsidian", "obsidian", "--version", VersionPattern::Plain, "1.5.0"},
  };
  return table;
}

const ToolSpec* find_tool(const std::string& key) {
  // The returned pointer points into the static table, so it stays valid for the life of the
  // program.
  for (const auto& t : tool_table())
    if (t.key == key) return &t;
  return nullptr;
}

Json to_json(const HardwareInfo& h) {
  return Json{{"cpuArch", h.cpuArch},
              {"memoryGB", h.memoryGB},
              {"diskFreeGB", h.diskFreeGB},
              {"platform", h.platform},
              {"osVersion", h.osVersion}};
}

Json to_json(const SoftwareStatus& s) {
  return Json{{"name", s.name},
              {"detectedVersion", s.detectedVersion},
              {"targetVersion", s.targetVersion},
              {"status", s.status},
              {"source", s.source}};
}

Json to_json(const VersionConflict& c) {
  return Json{{"tool", c.tool},
              {"systemVersion", c.systemVersion},
              {"bundledVersion", c.bundledVersion},
              {"severity", c.severity},
              {"description", c.description}};
}

Json to_json(const SystemReport& r) {
  // Built as arrays so an empty list serializes as [] rather than null.
  Json software = Json::array(), conflicts = Json::array();
  for (const auto& s : r.software) software.push_back(to_json(s));
  for (const auto& c : r.conflicts) conflicts.push_back(to_json(c));
  return Json{{"hardware", to_json(r.hardware)},
              {"software", software},
              {"conflicts", conflicts},
              {"timestamp", r.timestamp}};
}

double disk_free_gb_from_kib(long long kib) {
  if (kib < 0) return -1;
  // Rounded to one decimal of GiB: 1572864 KiB gives 1.5, and 1000000 KiB gives 0.9537, times 10
  // rounds to 10, so 1.0.
  return std::round(static_cast<double>(kib) / (1024.0 * 1024.0) * 10.0) / 10.0;
}

std::string dotted_prefix(const std::string& release) {
  size_t end = 0;
  while (end < release.size() && ((release[end] >= '0' && release[end] <= '9') || release[end] == '.')) ++end;
  while (end > 0 && release[end - 1] == '.') --end;
  return end == 0 ? "unknown" : release.substr(0, end);
}

Task<HardwareInfo> SystemDetector::detect_hardware() {
  HardwareInfo h;
  h.platform = d_.platform.detectionPlatform();
  h.cpuArch = d_.platform.cpuArch();
  struct utsname u {};
  if (uname(&u) == 0) h.osVersion = dotted_prefix(u.release);
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0)
    h.memoryGB = std::round(static_cast<double>(pages) * static_cast<double>(pageSize) / (1024.0 * 1024 * 1024));
  struct statvfs fs {};
  if (statvfs("/", &fs) == 0) {
    // Blocks available to unprivileged users times the fragment size, in KiB; -1 stays when
    // statvfs fails.
    h.diskFreeGB = disk_free_gb_from_kib(static_cast<long long>(fs.f_bavail * fs.f_frsize / 1024));
  } else {
    log().debug("Could not detect disk space via shell");
  }
  co_return h;
}

Task<ProbeResult> SystemDetector::probe(std::string program, std::string argument, VersionPattern pattern,
                                        std::string prependPath) {
  ProbeResult p;
  ExecOptions opts;
  opts.timeoutMs = d_.probeTimeoutMs;
  opts.maxOutputBytes = 64 * 1024;
  if (!prependPath.empty()) {
    const char* path = ::getenv("PATH");
    // With prefix "/x/bin" and PATH "/usr/bin" the child gets "/x/bin:/usr/bin"; an unset or empty
    // PATH leaves the prefix alone.
    opts.env.emplace_back("PATH", prependPath + (path && *path ? std::string(":") + path : std::string()));
  }
  ExecResult r;
  try {
    r = co_await d_.host.execute(program, {argument}, opts);
  } catch (const CancelledError&) {
    // Cancellation must reach the caller; any other exception is kept as the error, with ran left
    // false.
    throw;
  } catch (const std::exception& e) {
    p.error = e.what();
    co_return p;
  }
  // A timed-out probe counts as not run, so detect_tool_at does not treat it as an answer.
  if (r.timedOut) {
    p.timedOut = true;
    p.error = "no answer within " + std::to_string(d_.probeTimeoutMs) + " ms";
    co_return p;
  }
  p.ran = true;
  if (r.code == 0 && !r.stdoutText.empty()) p.version = match_version(r.stdoutText, pattern);
  // stderr is tried whenever stdout gave no version, whatever the exit code, so a program that
  // prints its version to stderr is still recognized.
  if (!p.version && !r.stderrText.empty()) p.version = match_version(r.stderrText, pattern);
  co_return p;
}

std::string SystemDetector::tools_program(const std::string& key) const {
  // For example "codex" gives toolsDir/codex/bin/codex, while claude-code's program is named
  // claude.
  if (key == "codex" || key == "hermes") return toolsDir_ + "/" + key + "/bin/" + key;
  if (key == "claude-code") return toolsDir_ + "/claude-code/bin/claude";
  return {};
}

Task<std::optional<std::string>> SystemDetector::bundled_node_bin(std::optional<std::string> version) {
  std::string base = toolsDir_ + "/nodejs";
  std::string suffix = "-" + d_.platform.nodeSuffix();
  std::vector<DirEntry> entries;
  try {
    entries = co_await d_.host.read_dir(base);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  std::optional<std::string> best;
  std::string bestVersion;
  for (const auto& e : entries) {
    const std::string& n = e.name;
    // Only folders named "node-v<version><suffix>" with a non-empty version count; with suffix
    // "-X", "node-v22.1.0-X" yields "22.1.0".
    if (!e.isDirectory || n.rfind("node-v", 0) != 0 || n.size() <= 6 + suffix.size() ||
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string v = n.substr(6, n.size() - 6 - suffix.size());
    if (version && v != *version) continue;
    // The highest version wins; on Windows the folder itself holds the program, elsewhere its bin
    // subfolder does.
    if (!best || compare_versions(v, bestVersion) > 0) {
      best = base + "/" + n + (d_.platform.os == "windows" ? "" : "/bin");
      bestVersion = v;
    }
  }
  co_return best;
}

Task<SoftwareStatus> SystemDetector::detect_tool(std::string key) { return detect_tool_at(std::move(key), true); }

Task<SoftwareStatus> SystemDetector::detect_tool_at(std::string key, bool ownFirst) {
  SoftwareStatus s;
  s.name = key;
  const ToolSpec* spec = find_tool(key);
  // An unknown key answers at once with source "browser" and the defaults "0.0.0" and
  // "not-installed".
  if (!spec) {
    s.source = "browser";
    co_return s;
  }
  s.targetVersion = spec->minimum;
  // The application's own copy first: what the installers put in tools/.
  std::vector<std::pair<std::string, std::string>> candidates;  // program, PATH prefix
  std::optional<std::string> nodeBin;
  // Candidates in order: the bundled node for "node", the tools program when executable (with the
  // bundled node folder first on PATH), then the plain program name on PATH.
  if (ownFirst) nodeBin = co_await bundled_node_bin();
  if (key == "node" && nodeBin) candidates.emplace_back(*nodeBin + "/node", "");
  std::string own = tools_program(key);
  if (ownFirst && !own.empty() && ::access(own.c_str(), X_OK) == 0) candidates.emplace_back(own, nodeBin.value_or(""));
  candidates.emplace_back(spec->program, "");
  std::optional<std::string> found;
  bool anyRan = false;
  // The first candidate that prints a recognizable version wins; one that ran but printed none
  // falls through to the next.
  for (const auto& [program, prefix] : candidates) {
    ProbeResult p = co_await probe(program, spec->argument, spec->pattern, prefix);
    anyRan = anyRan || p.ran;
    if (p.version) {
      found = p.version;
      s.path = program;
      break;
    }
  }
  // Logged only when no candidate ran at all.
  if (!anyRan) log().debug("Could not detect " + key + " via shell");
  if (found) {
    s.detectedVersion = *found;
    s.status = version_status(*found, spec->minimum);
  }
  co_return s;
}

Task<std::vector<SoftwareStatus>> SystemDetector::detect_software(std::vector<std::string> keys) {
  // No keys means the whole table, in table order.
  if (keys.empty())
    for (const auto& t : tool_table()) keys.push_back(t.key);
  std::vector<SoftwareStatus> out;
  for (const auto& k : keys) out.push_back(co_await detect_tool(k));
  co_return out;
}

Task<std::vector<VersionConflict>> SystemDetector::check_conflicts() {
  std::vector<VersionConflict> out;
  for (const auto& [tool, bundled] : {std::pair<std::string, std::string>{"python", "3.12.0"}, {"node", "22.0.0"}}) {
    try {
      // The machine's own copy, not the one the application installed.
      SoftwareStatus s = co_await detect_tool_at(tool, false);
      const std::string& v = s.detectedVersion;
      // "0.0.0" is the not-found default, so a missing tool adds no conflict entry.
      if (v == "0.0.0") continue;
      VersionConflict c{tool, v, bundled, "", ""};
      // Equal gives low, older gives medium, newer gives high: a system 3.11.4 against 3.12.0 is
      // medium.
      int cmp = compare_versions(v, bundled);
      if (cmp == 0) {
        c.severity = "low";
        c.description = "System " + tool + " " + v + " matches bundled version.";
      } else if (cmp < 0) {
        c.severity = "medium";
        c.description = "System " + tool + " " + v + " is older than bundled " + bundled + ". Orlinde will use its bundled version.";
      } else {
        c.severity = "high";
        c.description = "System " + tool + " " + v + " is newer than bundled " + bundled + ". Potential compatibility differences.";
      }
      out.push_back(std::move(c));
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
      log().debug("Could not check conflict for " + tool);
    }
  }
  co_return out;
}

Task<SystemReport> SystemDetector::detect_system() {
  struct Shared {
    SystemReport report;
    // finish runs for each of the three tasks whether or not it threw, so a failed part leaves its
    // defaults and the report still completes.
    int remaining = 3;
    Resolver<void> done;
  };
  auto shared = std::make_shared<Shared>();
  auto pair = make_deferred<void>();
  shared->done = pair.second;
  auto finish = [shared](std::exception_ptr) {
    if (--shared->remaining == 0) shared->done.resolve();
  };
  std::vector<TaskHandle> handles;
  // Each task captures this, so the detector must outlive the spawned tasks; the shared pointer
  // keeps the report alive for them.
  handles.push_back(spawn([this, shared]() -> Task<void> { shared->report.hardware = co_await detect_hardware(); }, finish));
  handles.push_back(spawn([this, shared]() -> Task<void> { shared->report.software = co_await detect_software(); }, finish));
  handles.push_back(spawn([this, shared]() -> Task<void> { shared->report.conflicts = co_await check_conflicts(); }, finish));
  // Cancelling the wait cancels all three spawned tasks.
  pair.first.onCancel([handles] {
    for (const auto& h : handles) h.cancel();
  });
  co_await std::move(pair.first);
  // Stamped only after all three parts have finished.
  shared->report.timestamp = iso_time(d_.host.loop().now());
  co_return shared->report;
}

}  // namespace orlinde
