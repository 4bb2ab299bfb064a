// The tool installers: Python (through the system's package manager, or a
// pinned and verified installer where there is none), Node.js (a pinned,
// verified archive unpacked in-process into tools/nodejs), and the agent
// tools (npm packages installed with `npm ci` from shipped lockfiles under
// the bundled Node.js; Hermes with pip into a virtual environment of its
// own). Each checks what is there first, installs only when needed, and
// counts a tool as installed only when its program, where it was installed,
// runs and prints a version at or above the target. None of them raises to
// its caller: every failure is a result naming the failed step, except a
// cancel, which ends the call with CancelledError after removing what the
// install had begun under tools/.
//
// Every program runs with a time limit, in a process group of its own, and
// with the inherited environment (proxy variables included). Administrator
// rights, where a package manager needs them: as root directly, in a desktop
// session through pkexec (the system's own dialog), otherwise `sudo -n`;
// a refusal fails with the exact command the user can run.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_services.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "setup/agent_specs.hpp"
#include "setup/downloads.hpp"
#include "setup/setup_platform.hpp"

namespace orlinde {

class InstallerManifest;
class SystemDetector;
class WorkerPool;

// phase ("detecting", "downloading", "extracting", "installing", "verifying",
// "done", "error"), percent (0..100), message.
using InstallProgressFn = std::function<void(const std::string&, int, const std::string&)>;

struct InstallResult {
  std::string name;  // "python", "node" or the agent key
  bool success = false;
  std::string version = "0.0.0";
  std::string error;  // only on failure
  bool alreadyInstalled = false;
  bool reused = false;      // a copy already on the machine, not installed by the application
  std::string failedStep;   // "download", "verification", "extraction", "install" or "check"
};
Json to_json(const InstallResult& r);

struct AgentsResult {
  std::vector<InstallResult> results;
  bool allSucceeded = false;
};

// Where downloads come from; a mirror changes nothing about verification.
struct SetupSources {
  std::string nodeDistributionSite = "https://nodejs.org";
  std::string npmRegistry;     // empty: npm's own default
  std::string pythonIndexUrl;  // empty: pip's own default
};
SetupSources setup_sources_from_json(const Json& stored);

// How a command that needs administrator rights is run here.
struct AdminInvocation {
  std::string program;
  std::vector<std::string> args;
  std::string manualCommand;  // what the user can type instead: "sudo apt-get install -y ..."
  bool nonInteractiveSudo = false;
};
AdminInvocation admin_invocation(const std::string& program, const std::vector<std::string>& args, bool isRoot,
                                 bool desktopSession, bool hasPkexec);

class ToolInstallers {
 public:
  struct Deps {
    EventLoop& loop;
    WorkerPool& workers;
    HostServices& host;
    HttpClient& http;
    InstallerManifest& manifest;
    SystemDetector& detector;
    std::string appDataDir;
    std::vector<PinnedDownload> pins = builtin_pins();
    std::vector<AgentSpec> agents = builtin_agents();
    std::function<SetupSources()> sources;  // unset: the defaults
    std::string nodeVersion = "22.12.0";    // the release downloaded
    int64_t installTimeoutMs = 20 * 60 * 1000;
    int64_t checkTimeoutMs = 60 * 1000;
  };
  explicit ToolInstallers(Deps deps);

  Task<InstallResult> install_python(std::string version = "3.12.0", InstallProgressFn progress = {});
  Task<InstallResult> install_node(InstallProgressFn progress = {});
  Task<InstallResult> install_agent(std::string key, InstallProgressFn progress = {});
  // One after another; without keys, every agent in the table's order.
  Task<AgentsResult> install_agents(std::vector<std::string> keys = {}, InstallProgressFn progress = {});

  // The bin folder of the Node.js the npm installs use: the bundled one when
  // it runs at 22.0.0 or later, else the machine's own when it does.
  Task<std::optional<std::string>> node_bin();

  // What a run would do, before anything is downloaded: one row per
  // component with its action ("installed", "reuse", "install") and the
  // download size where it is known, and the total.
  Task<Json> plan();

  const std::vector<AgentSpec>& agents() const { return d_.agents; }
  std::string toolsDir() const { return d_.appDataDir + "/tools"; }
  // Overridable for tests: who we are and what kind of session this is.
  bool isRoot;
  bool desktopSession;

 private:
  struct Failure;
  Task<InstallResult> install_npm_agent(const AgentSpec& spec, const std::string& folder, InstallProgressFn& report);
  Task<InstallResult> install_pip_agent(const AgentSpec& spec, const std::string& folder, InstallProgressFn& report);
  Task<std::optional<std::string>> check_agent(const AgentSpec& spec, const std::string& program,
                                               std::string* why);
  Task<ExecResult> run(std::string program, std::vector<std::string> args, ExecOptions options);
  std::string nodeDownloadUrl(const PinnedDownload& pin) const;
  Deps d_;
};

}  // namespace orlinde
