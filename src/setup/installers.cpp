/*
 * Installs Python, Node.js and the agent tools, and reports what a run would do. Each install
 * method first probes for a usable copy through the detector and returns early with
 * alreadyInstalled if it finds one. Otherwise it performs the install, reports phases with
 * percentages, verifies by probing again and records the component in the manifest. Step failures
 * become an InstallResult with a failedStep and a prefixed message rather than an exception, while
 * cancellation is passed on. Python comes from the system package manager, Homebrew or a pinned,
 * verified installer. Node.js comes from a pinned, verified archive unpacked under toolsDir().
 * Agents go into their own folder via `npm ci` or a pip virtual environment, and `plan()` runs the
 * same detections without installing anything.
 */
#include "setup/installers.hpp"

#include <unistd.h>

#include <filesystem>

#include "logging/logger.hpp"
#include "platform/iso_time.hpp"
#include "platform/process_runner.hpp"
#include "platform/text.hpp"
#include "platform/worker_pool.hpp"
#include "setup/detector.hpp"
#include "setup/extract.hpp"
#include "setup/manifest.hpp"
#include "setup/versions.hpp"

namespace orlinde {

namespace stdfs = std::filesystem;

namespace {

// The lowest Node.js accepted for the bundled copy, a copy found on PATH and a freshly unpacked
// copy.
constexpr const char* kNodeMinimum = "22.0.0";
// The number of characters of program output kept for an error message.
constexpr size_t kMessageTail = 2000;

// The end of a program's output, where its error usually is.
std::string output_of(const ExecResult& r) {
  // Stderr is preferred, then stdout. Example: a 5000-character stderr becomes "…" followed by its
  // last 2000 characters.
  std::string text(trim_js(r.stderrText));
  if (text.empty()) text = std::string(trim_js(r.stdoutText));
  if (text.empty()) text = r.timedOut ? "no answer within the time limit" : "Unknown error";
  if (text.size() > kMessageTail) text = "…" + text.substr(text.size() - kMessageTail);
  if (r.timedOut) text = "stopped after the time limit: " + text;
  return text;
}

// A run counts as failed when it timed out, has no exit code, or exited with a non-zero code.
bool failed(const ExecResult& r) { return r.timedOut || !r.code || *r.code != 0; }

std::string env_path() {
  const char* p = ::getenv("PATH");
  // This fallback is used when PATH is not set.
  return p ? p : "/usr/bin:/bin";
}

// Puts `dir` first, so that its programs win every lookup through PATH.
std::string with_path_first(const std::string& dir) { return dir + ":" + env_path(); }

void remove_tree(const std::string& path) {
  std::error_code ec;
  // Errors are ignored, so a missing path is not a problem.
  stdfs::remove_all(path, ec);
}

}  // namespace

// A step that failed, with the text the row shows.
struct ToolInstallers::Failure {
  // Thrown as a plain value and caught by the install method's own `catch (const Failure&)`, which
  // comes before its `std::exception` handler.
  std::string step, message;
};

Json to_json(const InstallResult& r) {
  Json j{{"name", r.name}, {"success", r.success}, {"version", r.version}};
  // Both "error" and "failedStep" appear only for a failed install.
  if (!r.success) j["error"] = r.error;
  j["alreadyInstalled"] = r.alreadyInstalled;
  j["reused"] = r.reused;
  if (!r.success) j["failedStep"] = r.failedStep;
  return j;
}

SetupSources setup_sources_from_json(const Json& stored) {
  SetupSources s;
  auto take = [&](const char* key, std::string& out) {
    if (!stored.is_object() || !stored.contains(key) || !stored[key].is_string()) return;
    std::string v(trim_js(stored[key].get<std::string>()));
    while (!v.empty() && v.back() == '/') v.pop_back();
    // Only web addresses: the value becomes part of a URL and of npm's and pip's settings.
    if (ascii_istarts_with(v, "https://") || ascii_istarts_with(v, "http://")) out = v;
  };
  take("nodeDistributionSite", s.nodeDistributionSite);
  take("npmRegistry", s.npmRegistry);
  take("pythonIndexUrl", s.pythonIndexUrl);
  return s;
}

AdminInvocation admin_invocation(const std::string& program, const std::vector<std::string>& args, bool isRoot,
                                 bool desktopSession, bool hasPkexec) {
  AdminInvocation a;
  // The manual command always reads "sudo <program> <args>", whichever way the program is actually
  // run.
  std::string manual = "sudo " + program;
  for (const auto& x : args) manual += " " + x;
  a.manualCommand = manual;
  // Example: a non-root "apt-get install -y" outside a desktop session becomes "sudo -n apt-get
  // install -y" with nonInteractiveSudo set; with a desktop session and pkexec present it becomes
  // "pkexec apt-get install -y".
  if (isRoot) {
    a.program = program;
    a.args = args;
  } else if (desktopSession && hasPkexec) {
    a.program = "pkexec";
    a.args = {program};
    a.args.insert(a.args.end(), args.begin(), args.end());
  } else {
    // -n: never wait for a password nobody can type.
    a.program = "sudo";
    a.args = {"-n", program};
    a.args.insert(a.args.end(), args.begin(), args.end());
    a.nonInteractiveSudo = true;
  }
  return a;
}

ToolInstallers::ToolInstallers(Deps deps) : d_(std::move(deps)) {
  // Root is judged by the effective user id.
  isRoot = ::geteuid() == 0;
  const char* display = ::getenv("DISPLAY");
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  // A desktop session means DISPLAY or WAYLAND_DISPLAY is set and non-empty.
  desktopSession = (display && *display) || (wayland && *wayland);
}

Task<ExecResult> ToolInstallers::run(std::string program, std::vector<std::string> args, ExecOptions options) {
  // A timeout of 0 means the default install timeout.
  if (options.timeoutMs == 0) options.timeoutMs = d_.installTimeoutMs;
  co_return co_await d_.host.execute(std::move(program), std::move(args), std::move(options));
}

std::string ToolInstallers::nodeDownloadUrl(const PinnedDownload& pin) const {
  SetupSources src = d_.sources ? d_.sources() : SetupSources{};
  return src.nodeDistributionSite + "/dist/v" + pin.version + "/" + pin.file;
}

// ---- Python

Task<InstallResult> ToolInstallers::install_python(std::string target, InstallProgressFn progress) {
  // Python failures are returned in the result rather than thrown; only cancellation escapes the
  // install steps.
  Logger log("installer-python");
  auto report = [&](const std::string& phase, int pct, const std::string& msg) {
    if (progress) progress(phase, pct, msg);
  };
  InstallResult result;
  result.name = "python";
  std::optional<Failure> failure;
  report("detecting", 0, "Checking Python installation...");
  SoftwareStatus found = co_await d_.detector.detect_tool("python");
  // Without a detected path, the bare "python3" is used.
  std::string python = found.path.empty() ? "python3" : found.path;
  // Captures `python` by reference, so after verification it probes the newly installed
  // interpreter. Any error other than cancellation counts as no pip.
  auto pipWorks = [&]() -> Task<bool> {
    ExecOptions o;
    o.timeoutMs = d_.checkTimeoutMs;
    try {
      ExecResult r = co_await d_.host.execute(python, {"-m", "pip", "--version"}, o);
      co_return !failed(r);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
      co_return false;
    }
  };
  // Any status other than "not-installed", including a version that is too low, counts as found.
  bool installed = found.status != "not-installed";
  if (installed) {
    bool pip = co_await pipWorks();
    log.info("Python detection: version=" + found.detectedVersion + ", pip=" + (pip ? "true" : "false"));
    if (compare_versions(found.detectedVersion, target) >= 0) {
      report("done", 100, "Python " + found.detectedVersion + " already installed");
      result.success = true;
      result.version = found.detectedVersion;
      result.alreadyInstalled = true;
      // The copy is marked reused when it lies outside toolsDir().
      result.reused = found.path.rfind(toolsDir(), 0) != 0;
      co_return result;
    }
    log.info("Python " + found.detectedVersion + " is below target " + target + ", upgrading");
  }

  const SetupPlatform& platform = d_.detector.platform();
  std::string source;
  std::string sha;
  try {
    if (platform.os == "linux") {
      // The system's package manager installs Python; nothing is downloaded.
      report("installing", 10, "Detecting package manager...");
      struct Manager {
        const char* name;
        std::vector<std::string> args;
      };
      // The first manager found on PATH wins, in this order.
      const std::vector<Manager> managers = {
          {"apt-get", {"install", "-y", "python3", "python3-pip"}},
          {"pacman", {"-S", "--noconfirm", "python", "python-pip"}},
          {"yum", {"install", "-y", "python3", "python3-pip"}},
          {"dnf", {"install", "-y", "python3", "python3-pip"}},
          {"zypper", {"install", "-y", "python3", "python3-pip"}},
      };
      const Manager* chosen = nullptr;
      for (const auto& m : managers)
        if (!find_program(m.name, env_path()).empty()) {
          chosen = &m;
          break;
        }
      if (!chosen) throw Failure{"install", "Could not detect a supported package manager (apt, pacman, yum, dnf, zypper)"};
      std::string name = chosen->name;
      report("installing", 20, "Installing Python via " + name + "...");
      AdminInvocation admin = admin_invocation(name, chosen->args, isRoot, desktopSession,
                                               !find_program("pkexec", env_path()).empty());
      ExecOptions o;
      // DEBIAN_FRONTEND keeps apt from asking questions; the variable is set for every package
      // manager.
      o.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
      ExecResult r = co_await run(admin.program, admin.args, o);
      if (failed(r)) {
        std::string msg = name + " install failed: " + output_of(r);
        // The manual-command hint is added only when sudo -n or pkexec was used, not when running
        // as root.
        if (admin.nonInteractiveSudo || admin.program == "pkexec")
          msg += ". Administrator rights are needed; run this command in a terminal: " + admin.manualCommand;
        throw Failure{"install", msg};
      }
      report("installing", 70, name + " install completed");
      source = name;
    } else {
      // macOS with Homebrew needs no download; elsewhere only a pinned,
      // verified installer is run.
      bool brew = platform.os == "mac" && !find_program("brew", env_path()).empty();
      if (brew) {
        report("installing", 20, "Installing Python via Homebrew...");
        ExecResult r = co_await run("brew", {"install", "python@3.12"}, {});
        if (failed(r)) throw Failure{"install", "Homebrew install failed: " + output_of(r)};
        report("installing", 70, "Homebrew install completed");
        source = "brew:python@3.12";
      } else {
        const PinnedDownload* pin = find_pin(d_.pins, "python", target, platform.key());
        // This file name is used only in the error message; the download itself uses `pin->file`.
        std::string file = platform.os == "windows" ? "python-" + target + "-amd64.exe" : "python-" + target + "-macos11.pkg";
        if (!pin) throw Failure{"download", "No verified checksum is known for " + file + "; nothing was downloaded"};
        report("downloading", 0, "Downloading Python " + target + " installer...");
        co_await d_.manifest.ensure_work_folders();
        std::string package = d_.manifest.work_folder("installers") + "/" + pin->file;
        // The Python installer always comes from python.org; the configured mirror is not applied
        // here.
        source = "https://www.python.org/ftp/python/" + target + "/" + pin->file;
        Logger dl("installer-python");
        try {
          // A DownloadError becomes a Failure with step "download" or "verification". The digest
          // is kept for the manifest, while the Linux and Homebrew paths leave it empty.
          DownloadOutcome got = co_await download_verified(
              d_.http, d_.workers, source, package, pin->sha256,
              [&](int p) { report("downloading", p, "Downloading Python " + target + "..."); }, dl);
          sha = got.sha256;
        } catch (const DownloadError& e) {
          throw Failure{e.step(), std::string(e.what())};
        }
        std::string folder = toolsDir() + "/python";
        // The folder is used only as the Windows installer's TargetDir.
        co_await d_.host.mkdir(folder, true);
        ExecResult r;
        if (platform.os == "windows") {
          report("installing", 10, "Running Python installer...");
          // A per-user install that leaves PATH alone, placed in the tools folder.
          r = co_await run(package, {"/quiet", "InstallAllUsers=0", "PrependPath=0", "TargetDir=" + folder}, {});
        } else {
          report("installing", 20, "Installing Python via official pkg...");
          // The pkg needs root. Passing desktopSession true with hasPkexec false makes it run
          // directly when root and through `sudo -n` otherwise.
          AdminInvocation admin = admin_invocation("installer", {"-pkg", package, "-target", "/"}, isRoot, true, false);
          r = co_await run(admin.program, admin.args, {});
        }
        if (failed(r)) throw Failure{"install", "Python installer failed: " + output_of(r)};
        report("installing", 80, "Installer completed, verifying...");
      }
    }

    report("verifying", 90, "Verifying Python installation...");
    SoftwareStatus after = co_await d_.detector.detect_tool("python");
    // The detector reports "0.0.0" when the interpreter gives no usable version.
    if (after.detectedVersion == "0.0.0") throw Failure{"check", "python3 does not run after installing"};
    if (compare_versions(after.detectedVersion, target) < 0)
      throw Failure{"check", "Python " + after.detectedVersion + " is below " + target + " after installing"};
    // Updating `python` makes `pipWorks` check the new interpreter. A missing pip is only logged
    // and does not fail the install.
    python = after.path.empty() ? "python3" : after.path;
    bool pip = co_await pipWorks();
    result.version = after.detectedVersion;
    InstalledComponent c{"python", after.detectedVersion, sha, {after.path}, iso_time(d_.loop.now()), source};
    try {
      // A failed manifest write is only logged; the installed Python still counts as a success.
      co_await d_.manifest.record_component(c);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      log.warn(std::string("Failed to write manifest: ") + e.what());
    }
    report("done", 100, "Python " + result.version + " installed successfully");
    log.info("Python " + result.version + " installed (pip: " + (pip ? "true" : "false") + ")");
    result.success = true;
    co_return result;
  } catch (const Failure& f) {
    failure = f;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    failure = Failure{"install", e.what()};
  }
  result.version = "0.0.0";
  result.failedStep = failure->step;
  // Example: a Failure with step "verification" gives "Python download failed: <message>".
  std::string prefix = failure->step == "download" || failure->step == "verification" ? "Python download failed: "
                       : failure->step == "check"                                     ? "Python verification failed: "
                                                                                      : "Python installation failed: ";
  result.error = prefix + failure->message;
  log.error(result.error);
  report("error", 0, result.error);
  co_return result;
}

// ---- Node.js

Task<std::optional<std::string>> ToolInstallers::node_bin() {
  // Returns a folder, not a program. The bundled copy is accepted when it reports at least
  // kNodeMinimum. Otherwise node on PATH is accepted only when it is new enough and an executable
  // npm sits next to it.
  if (auto bundled = co_await d_.detector.bundled_node_bin()) {
    ProbeResult p = co_await d_.detector.probe(*bundled + "/node", "--version", VersionPattern::VPrefixed);
    if (p.version && compare_versions(*p.version, kNodeMinimum) >= 0) co_return bundled;
  }
  std::string node = find_program("node", env_path());
  if (node.empty()) co_return std::nullopt;
  ProbeResult p = co_await d_.detector.probe(node, "--version", VersionPattern::VPrefixed);
  if (!p.version || compare_versions(*p.version, kNodeMinimum) < 0) co_return std::nullopt;
  std::string dir = node.substr(0, node.rfind('/'));
  if (::access((dir + "/npm").c_str(), X_OK) != 0) co_return std::nullopt;
  co_return dir;
}

Task<InstallResult> ToolInstallers::install_node(InstallProgressFn progress) {
  Logger log("installer-node");
  auto report = [&](const std::string& phase, int pct, const std::string& msg) {
    if (progress) progress(phase, pct, msg);
  };
  InstallResult result;
  result.name = "node";
  // The target version comes from the deps and selects the pinned archive.
  const std::string target = d_.nodeVersion;
  report("detecting", 0, "Checking Node.js installation...");

  // The application's own copy first, then the machine's.
  if (auto bundled = co_await d_.detector.bundled_node_bin()) {
    ProbeResult p = co_await d_.detector.probe(*bundled + "/node", "--version", VersionPattern::VPrefixed);
    if (p.version && compare_versions(*p.version, kNodeMinimum) >= 0) {
      log.info("Node.js detection: version=" + *p.version);
      report("done", 100, "Node.js " + *p.version + " already installed");
      result.success = true;
      result.version = *p.version;
      result.alreadyInstalled = true;
      co_return result;
    }
  }
  SoftwareStatus system = co_await d_.detector.detect_tool("node");
  log.info("Node.js detection: version=" + system.detectedVersion);
  // An installed system Node.js is reused only if npm is found in the same folder, or on PATH when
  // the path has no folder.
  if (system.status == "installed") {
    std::string dir = system.path.find('/') == std::string::npos ? "" : system.path.substr(0, system.path.rfind('/'));
    std::string npm = find_program("npm", dir.empty() ? env_path() : dir);
    if (!npm.empty()) {
      report("done", 100, "Node.js " + system.detectedVersion + " already installed");
      result.success = true;
      result.version = system.detectedVersion;
      result.alreadyInstalled = true;
      result.reused = true;
      co_return result;
    }
  } else if (system.status == "low-version") {
    log.info("Node.js " + system.detectedVersion + " is below target " + target + ", upgrading");
  }

  std::optional<Failure> failure;
  // The cancel token is bridged to an atomic flag that `install_archive` checks on the worker
  // thread. The flag is shared so the worker keeps it alive, and `reg` is held until the method
  // returns.
  auto cancelFlag = std::make_shared<std::atomic<bool>>(false);
  CancelToken token = co_await current_token();
  CancelRegistration reg = token.onCancel([cancelFlag] { cancelFlag->store(true); });
  try {
    const SetupPlatform& platform = d_.detector.platform();
    const PinnedDownload* pin = find_pin(d_.pins, "node", target, platform.key());
    std::string file = "node-v" + target + "-" + platform.nodeSuffix() + platform.nodeArchiveExtension();
    if (!pin) throw Failure{"download", "No verified checksum is known for " + file + "; nothing was downloaded"};
    report("downloading", 0, "Downloading Node.js " + target + "...");
    co_await d_.manifest.ensure_work_folders();
    std::string archive = d_.manifest.work_folder("installers") + "/" + pin->file;
    // Unlike Python, the Node.js URL uses the configured distribution site; the pinned digest
    // checks the file whatever its source.
    std::string url = nodeDownloadUrl(*pin);
    DownloadOutcome got;
    try {
      got = co_await download_verified(
          d_.http, d_.workers, url, archive, pin->sha256,
          [&](int p) { report("downloading", p, "Downloading Node.js " + target + "..."); }, log);
    } catch (const DownloadError& e) {
      throw Failure{e.step(), std::string(e.what())};
    }

    report("extracting", 40, "Extracting Node.js...");
    report("extracting", 50, "Extracting Node.js archive...");
    // The only top-level folder the archive may hold; `install_archive` refuses any other layout.
    std::string top = "node-v" + target + "-" + platform.nodeSuffix();
    std::string staging = d_.manifest.work_folder("staging-node");
    std::string parent = toolsDir() + "/nodejs";
    try {
      // The blocking unpack runs on a worker with captured copies. An ExtractError becomes step
      // "extraction", while a CancelledError passes on.
      co_await d_.workers.run([archive, staging, top, parent, cancelFlag] {
        return install_archive(archive, staging, top, parent, cancelFlag);
      });
    } catch (const ExtractError& e) {
      throw Failure{"extraction", e.what()};
    }
    report("extracting", 80, "Archive extracted successfully");

    report("verifying", 85, "Verifying Node.js installation...");
    // On Windows the node program sits in the top folder; elsewhere it sits in its bin folder.
    std::string bin = parent + "/" + top + (platform.os == "windows" ? "" : "/bin");
    ProbeResult node = co_await d_.detector.probe(bin + "/node", "--version", VersionPattern::VPrefixed);
    std::string why;
    if (!node.ran) why = "node does not start: " + node.error;
    else if (!node.version) why = "node printed no version";
    else if (compare_versions(*node.version, kNodeMinimum) < 0)
      why = "node " + *node.version + " is below " + kNodeMinimum;
    // npm is probed with `bin` as the probe prefix, as `check_agent` does for npm agents; its
    // failure is reported only when node itself passed.
    ProbeResult npm = co_await d_.detector.probe(bin + "/npm", "--version", VersionPattern::Plain, bin);
    if (why.empty() && !npm.version) why = "npm does not run: " + (npm.error.empty() ? "no version" : npm.error);
    if (!why.empty()) {
      // A failed check removes the unpacked folder; an earlier copy was already replaced by
      // `install_archive`.
      remove_tree(parent + "/" + top);
      throw Failure{"check", why};
    }
    result.version = *node.version;
    // The manifest records the parent folder and the download URL.
    InstalledComponent c{"node", *node.version, got.sha256, {parent}, iso_time(d_.loop.now()), url};
    try {
      co_await d_.manifest.record_component(c);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      log.warn(std::string("Failed to write manifest: ") + e.what());
    }
    report("done", 100, "Node.js " + result.version + " installed (npm " + *npm.version + ")");
    log.info("Node.js " + result.version + " installed (npm: " + *npm.version + ")");
    result.success = true;
    co_return result;
  } catch (const Failure& f) {
    failure = f;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    failure = Failure{"install", e.what()};
  }
  result.version = "0.0.0";
  result.failedStep = failure->step;
  std::string prefix = failure->step == "download" || failure->step == "verification" ? "Node.js download failed: "
                       : failure->step == "extraction"                                ? "Node.js extraction failed: "
                       : failure->step == "check"                                     ? "Node.js verification failed: "
                                                                                      : "Node.js installation failed: ";
  result.error = prefix + failure->message;
  log.error(result.error);
  report("error", 0, result.error);
  co_return result;
}

// ---- agent tools

Task<std::optional<std::string>> ToolInstallers::check_agent(const AgentSpec& spec, const std::string& program,
                                                            std::string* why) {
  // Returns the version only when the program starts, prints a version, and that version is at
  // least targetVersion. Otherwise it returns nullopt and writes the reason to `*why` when `why`
  // is non-null. npm agents get the `node_bin` folder as probe prefix, or an empty prefix when no
  // usable Node.js exists.
  std::string prefix;
  if (spec.registry == "npm") prefix = (co_await node_bin()).value_or("");
  ProbeResult p = co_await d_.detector.probe(program, "--version",
                                             spec.registry == "npm" ? VersionPattern::PlainWithSuffix : VersionPattern::Plain,
                                             prefix);
  if (!p.ran) {
    if (why) *why = program + " does not start: " + p.error;
    co_return std::nullopt;
  }
  if (!p.version) {
    if (why) *why = program + " printed no version";
    co_return std::nullopt;
  }
  if (compare_versions(*p.version, spec.targetVersion) < 0) {
    if (why) *why = spec.displayName + " " + *p.version + " is below " + spec.targetVersion;
    co_return std::nullopt;
  }
  co_return p.version;
}

Task<InstallResult> ToolInstallers::install_agent(std::string key, InstallProgressFn progress) {
  Logger log("installer-agent");
  InstallResult result;
  result.name = key;
  const AgentSpec* spec = find_agent(d_.agents, key);
  // An unknown key fails before anything on disk is touched.
  if (!spec) {
    result.error = "Unknown agent: " + key;
    result.failedStep = "install";
    if (progress) progress("error", 0, result.error);
    co_return result;
  }
  // Held as an InstallProgressFn so it can be passed by reference to the npm and pip installers.
  InstallProgressFn report = [&](const std::string& phase, int pct, const std::string& msg) {
    if (progress) progress(phase, pct, msg);
  };
  report("detecting", 0, "Checking " + spec->displayName + "...");
  std::string folder = toolsDir() + "/" + key;
  // The agent's first command, linked under its own bin folder, is the one probed.
  std::string program = folder + "/bin/" + spec->commands.front();

  // Believed only when the program still runs: a deleted folder is reinstalled.
  if (auto v = co_await check_agent(*spec, program, nullptr)) {
    report("done", 100, spec->displayName + " already installed");
    result.success = true;
    result.version = *v;
    result.alreadyInstalled = true;
    co_return result;
  }
  // A copy on PATH that passes the same check is reused instead of being installed.
  std::string onPath = find_program(spec->commands.front(), env_path());
  if (!onPath.empty()) {
    if (auto v = co_await check_agent(*spec, onPath, nullptr)) {
      report("done", 100, spec->displayName + " already installed");
      result.success = true;
      result.version = *v;
      result.alreadyInstalled = true;
      result.reused = true;
      co_return result;
    }
  }

  InstallResult r;
  bool cancelled = false;
  try {
    // Each install starts from an empty folder.
    remove_tree(folder);
    report("installing", 10, "Installing " + spec->displayName + "...");
    r = spec->registry == "npm" ? co_await install_npm_agent(*spec, folder, report)
                                : co_await install_pip_agent(*spec, folder, report);
  } catch (const CancelledError&) {
    cancelled = true;
  }
  if (cancelled) {
    // The install had begun in tools/: nothing half-made stays there.
    remove_tree(folder);
    throw CancelledError();
  }
  if (r.success) {
    report("verifying", 80, "Verifying " + spec->displayName + "...");
    std::string why;
    // Verification runs the copy in the agent's own folder, never one on PATH.
    if (auto v = co_await check_agent(*spec, program, &why)) {
      r.version = *v;
      // Example: "npm:<package>@<version>", from the spec's registry, package and pinned version.
      std::string source = spec->registry + ":" + spec->package + "@" + spec->version;
      InstalledComponent c{key, *v, "", {folder}, iso_time(d_.loop.now()), source};
      try {
        co_await d_.manifest.record_component(c);
      } catch (const CancelledError&) {
        throw;
      } catch (const std::exception& e) {
        log.warn("Failed to write manifest for " + key + ": " + e.what());
      }
      report("done", 100, spec->displayName + " " + r.version + " installed");
      log.info(spec->displayName + " installed (version: " + r.version + ")");
      co_return r;
    }
    r.success = false;
    r.failedStep = "check";
    r.error = why;
  }
  // Every failure path removes the agent's folder; success stays false.
  remove_tree(folder);
  result.version = "0.0.0";
  result.failedStep = r.failedStep;
  result.error = spec->displayName + " installation failed: " + r.error;
  log.error(result.error);
  report("error", 0, result.error);
  co_return result;
}

Task<InstallResult> ToolInstallers::install_npm_agent(const AgentSpec& spec, const std::string& folder,
                                                      InstallProgressFn& report) {
  InstallResult r;
  r.name = spec.key;
  // failedStep is preset and cleared only on success, so every early return reports step
  // "install".
  r.failedStep = "install";
  auto nodeBin = co_await node_bin();
  if (!nodeBin) {
    r.error = "Node.js " + std::string(kNodeMinimum) + " or later is needed; install Node.js first";
    co_return r;
  }
  std::string lock = spec.lockfile;
  // The spec's package.json and lockfile are written before `npm ci`, which installs exactly the
  // locked versions.
  std::string packageJson = agent_package_json(spec);
  try {
    co_await d_.host.mkdir(folder, true);
    co_await d_.host.write_file(folder + "/package.json", packageJson);
    co_await d_.host.write_file(folder + "/package-lock.json", lock);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    r.error = e.what();
    co_return r;
  }
  report("installing", 20, "Installing " + spec.package + "...");
  co_await d_.manifest.ensure_work_folders();
  SetupSources src = d_.sources ? d_.sources() : SetupSources{};
  ExecOptions o;
  o.cwd = folder;
  // The launcher of npm is `#!/usr/bin/env node`: the chosen Node.js goes first.
  o.env = {{"PATH", with_path_first(*nodeBin)},
           {"npm_config_cache", d_.manifest.work_folder("agent-cache") + "/npm"},
           {"npm_config_engine_strict", "true"},
           {"npm_config_update_notifier", "false"},
           {"npm_config_fund", "false"},
           {"npm_config_audit", "false"}};
  // The registry is set only when a mirror is configured.
  if (!src.npmRegistry.empty()) o.env.emplace_back("npm_config_registry", src.npmRegistry);
  ExecResult res;
  try {
    // npm is run from the chosen Node.js folder, with the agent folder as its working directory.
    res = co_await run(*nodeBin + "/npm", {"ci", "--no-audit", "--no-fund", "--loglevel", "warn"}, o);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    r.error = std::string("npm ci failed for ") + spec.package + ": " + e.what();
    co_return r;
  }
  if (failed(res)) {
    r.error = "npm ci failed for " + spec.package + ": " + output_of(res);
    co_return r;
  }
  report("installing", 60, "Setting up " + spec.key + " binary...");
  std::error_code ec;
  stdfs::create_directories(folder + "/bin", ec);
  for (const auto& name : spec.commands) {
    // Relative, so the folder can move as a whole.
    stdfs::create_symlink("../node_modules/.bin/" + name, folder + "/bin/" + name, ec);
    if (ec) {
      r.error = "Could not link " + name + ": " + ec.message();
      co_return r;
    }
  }
  r.success = true;
  r.failedStep.clear();
  co_return r;
}

Task<InstallResult> ToolInstallers::install_pip_agent(const AgentSpec& spec, const std::string& folder,
                                                      InstallProgressFn& report) {
  InstallResult r;
  r.name = spec.key;
  r.failedStep = "install";
  // The machine's Python builds the virtual environment; it must be new enough for the package.
  std::string python = find_program("python3", env_path());
  ProbeResult pv;
  // When python3 is not on PATH, `pv` stays without a version and the next check fails.
  if (!python.empty()) pv = co_await d_.detector.probe(python, "--version", VersionPattern::Python);
  if (!pv.version) {
    r.error = "Python " + spec.minPython + " or later is needed and python3 does not run";
    co_return r;
  }
  // An empty minPython skips the version check.
  if (!spec.minPython.empty() && compare_versions(*pv.version, spec.minPython) < 0) {
    r.error = spec.displayName + " needs Python " + spec.minPython + " or later; this machine has Python " + *pv.version;
    co_return r;
  }
  report("installing", 20, "Installing " + spec.package + "...");
  std::string venv = folder + "/venv";
  ExecResult res;
  try {
    res = co_await run(python, {"-m", "venv", venv}, {});
    if (failed(res)) {
      r.error = "python3 -m venv failed: " + output_of(res);
      co_return r;
    }
    co_await d_.manifest.ensure_work_folders();
    SetupSources src = d_.sources ? d_.sources() : SetupSources{};
    // The package is pinned to the spec's exact version.
    std::vector<std::string> args = {"-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                                     spec.package + "==" + spec.version};
    if (!src.pythonIndexUrl.empty()) {
      args.push_back("--index-url");
      args.push_back(src.pythonIndexUrl);
    }
    ExecOptions o;
    o.env = {{"PIP_CACHE_DIR", d_.manifest.work_folder("agent-cache") + "/pip"}, {"PIP_NO_INPUT", "1"}};
    // The virtual environment's own Python runs pip, so the package goes into the venv.
    res = co_await run(venv + "/bin/python", args, o);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    r.error = std::string("pip install failed for ") + spec.package + ": " + e.what();
    co_return r;
  }
  if (failed(res)) {
    r.error = "pip install failed for " + spec.package + ": " + output_of(res);
    co_return r;
  }
  report("installing", 60, "Setting up " + spec.key + " entry points...");
  std::error_code ec;
  stdfs::create_directories(folder + "/bin", ec);
  for (const auto& name : spec.commands) {
    // Relative links into the venv's bin folder, one per command.
    stdfs::create_symlink("../venv/bin/" + name, folder + "/bin/" + name, ec);
    if (ec) {
      r.error = "Could not link " + name + ": " + ec.message();
      co_return r;
    }
  }
  r.success = true;
  r.failedStep.clear();
  co_return r;
}

Task<AgentsResult> ToolInstallers::install_agents(std::vector<std::string> keys, InstallProgressFn progress) {
  // An empty list means every configured agent, in configuration order.
  if (keys.empty())
    for (const auto& s : d_.agents) keys.push_back(s.key);
  AgentsResult out;
  out.allSucceeded = true;
  for (const auto& k : keys) {
    // One agent's failure does not stop the others; allSucceeded is true for an empty list.
    InstallResult r = co_await install_agent(k, progress);
    out.allSucceeded = out.allSucceeded && r.success;
    out.results.push_back(std::move(r));
  }
  co_return out;
}

// ---- plan

Task<Json> ToolInstallers::plan() {
  Json rows = Json::array();
  uint64_t total = 0;
  // The total sums only rows with action "install". Any such row without a known size makes
  // totalKnown false.
  bool totalKnown = true;
  auto row = [&](const std::string& name, const std::string& action, const std::string& version,
                 std::optional<uint64_t> bytes) {
    Json r{{"name", name}, {"action", action}, {"version", version}};
    r["downloadBytes"] = bytes ? Json(*bytes) : Json(nullptr);
    if (action == "install") {
      if (bytes) total += *bytes;
      else totalKnown = false;
    }
    rows.push_back(r);
  };
  SoftwareStatus py = co_await d_.detector.detect_tool("python");
  // Python counts as "installed" when it lies under toolsDir() and "reuse" otherwise. An install
  // counts 0 bytes on Linux, where the package manager downloads, and an unknown size elsewhere.
  if (py.status == "installed")
    row("python", py.path.rfind(toolsDir(), 0) == 0 ? "installed" : "reuse", py.detectedVersion, std::nullopt);
  else
    row("python", "install", "3.12.0", d_.detector.platform().os == "linux" ? std::optional<uint64_t>(0) : std::nullopt);

  std::optional<std::string> bundled = co_await d_.detector.bundled_node_bin();
  std::optional<std::string> nodeDir = co_await node_bin();
  if (nodeDir) {
    ProbeResult p = co_await d_.detector.probe(*nodeDir + "/node", "--version", VersionPattern::VPrefixed);
    // Node.js is "installed" only when `node_bin` chose the bundled folder.
    row("node", bundled && *bundled == *nodeDir ? "installed" : "reuse", p.version.value_or("0.0.0"), std::nullopt);
  } else {
    const PinnedDownload* pin = find_pin(d_.pins, "node", d_.nodeVersion, d_.detector.platform().key());
    std::optional<uint64_t> size;
    // The size is asked for with a HEAD request only when a pin exists; otherwise it stays
    // unknown.
    if (pin) size = co_await remote_size(d_.http, nodeDownloadUrl(*pin));
    row("node", "install", d_.nodeVersion, size);
  }
  // Agents follow the same order of checks as `install_agent`. Their download size is never known,
  // so any agent to install makes totalKnown false.
  for (const auto& spec : d_.agents) {
    std::string program = toolsDir() + "/" + spec.key + "/bin/" + spec.commands.front();
    if (auto v = co_await check_agent(spec, program, nullptr)) {
      row(spec.key, "installed", *v, std::nullopt);
      continue;
    }
    std::string onPath = find_program(spec.commands.front(), env_path());
    std::optional<std::string> v;
    if (!onPath.empty()) v = co_await check_agent(spec, onPath, nullptr);
    if (v) row(spec.key, "reuse", *v, std::nullopt);
    else row(spec.key, "install", spec.version, std::nullopt);
  }
  co_return Json{{"rows", rows}, {"totalDownloadBytes", total}, {"totalKnown", totalKnown}};
}

}  // namespace orlinde
