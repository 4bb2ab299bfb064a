// The installation queue: Python, then Node.js, then the agent tools, one
// after another; their progress merged into one stream of component-tagged
// reports, checkpoints kept in the installer manifest, and a summary at the
// end. It never raises (a cancel ends it with CancelledError). Single-flight
// running is the job of `SetupService`, which owns the one queue run.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class EventLoop;
class InstallerManifest;
class ToolInstallers;
struct InstallResult;

struct QueueItemResult {
  std::string name;  // "python", "node" or "agents"
  bool success = false;
  std::string version;
  std::optional<std::string> error;
  bool skipped = false;
  bool alreadyInstalled = false;
  bool reused = false;
  std::string failedStep;  // of the failed item (the first failed agent for "agents")
};

struct QueueSummary {
  int total = 0, succeeded = 0, failed = 0, skipped = 0;
  std::vector<QueueItemResult> results;
  bool allSucceeded = false;
  std::string installedAt;
};

Json to_json(const QueueItemResult& r);
Json to_json(const QueueSummary& s);
QueueSummary summarize(std::vector<QueueItemResult> results, const std::string& installedAt);
// The "agents" item made of the agent results.
QueueItemResult combine_agents(const std::vector<InstallResult>& agents);
QueueItemResult item_of(const InstallResult& r);

// The seven phases pass; any other becomes "installing".
std::string normalize_phase(const std::string& phase);

// component, phase, percent, message
using QueueProgressFn = std::function<void(const std::string&, const std::string&, int, const std::string&)>;

class InstallQueue {
 public:
  static inline const std::vector<std::string> kCheckpoints = {"queue-start", "queue-python-done", "queue-node-done",
                                                               "queue-agents-done", "queue-complete"};

  InstallQueue(EventLoop& loop, ToolInstallers& installers, InstallerManifest& manifest)
      : loop_(loop), installers_(installers), manifest_(manifest) {}

  Task<QueueSummary> run_install_queue(bool skipErrors = true, QueueProgressFn progress = {},
                                       std::function<void(const std::vector<QueueItemResult>&)> onComplete = {});

 private:
  Task<void> checkpoint(const std::string& id);
  EventLoop& loop_;
  ToolInstallers& installers_;
  InstallerManifest& manifest_;
};

}  // namespace orlinde
