/*
 * Runs the three installers in a fixed order and turns their results into queue items and one
 * summary. `run_install_queue` awaits `install_python`, `install_node` and `install_agents` one
 * after another and saves a manifest checkpoint after each step. Every installer's progress goes
 * through one reporter, which tags it with the component name and normalizes its phase. With
 * `skipErrors` false, a failed Python or Node.js step ends the run early with a summary of the
 * items finished so far; agent failures never stop the run. Checkpoints are removed only when
 * every item succeeded.
 */
#include "setup/install_queue.hpp"

#include "logging/logger.hpp"
#include "platform/event_loop.hpp"
#include "platform/iso_time.hpp"
#include "setup/installers.hpp"
#include "setup/manifest.hpp"

namespace orlinde {

// "error" is written only when set, and "failedStep" only for a failed item.
Json to_json(const QueueItemResult& r) {
  Json j{{"name", r.name}, {"success", r.success}, {"version", r.version}};
  if (r.error) j["error"] = *r.error;
  j["skipped"] = r.skipped;
  j["alreadyInstalled"] = r.alreadyInstalled;
  j["reused"] = r.reused;
  if (!r.success) j["failedStep"] = r.failedStep;
  return j;
}

Json to_json(const QueueSummary& s) {
  Json results = Json::array();
  for (const auto& r : s.results) results.push_back(to_json(r));
  return Json{{"total", s.total},       {"succeeded", s.succeeded},       {"failed", s.failed},
              {"skipped", s.skipped},   {"results", results},             {"allSucceeded", s.allSucceeded},
              {"installedAt", s.installedAt}};
}

// `skipped` is counted before `success`, so an item counts in only one of the three totals.
// Example: three results with one failure give succeeded 2, failed 1 and allSucceeded false; an
// empty list also gives allSucceeded false.
QueueSummary summarize(std::vector<QueueItemResult> results, const std::string& installedAt) {
  QueueSummary s;
  s.total = static_cast<int>(results.size());
  for (const auto& r : results) {
    if (r.skipped) ++s.skipped;
    else if (r.success) ++s.succeeded;
    else ++s.failed;
  }
  s.allSucceeded = !results.empty() && s.succeeded == s.total;
  s.results = std::move(results);
  s.installedAt = installedAt;
  return s;
}

QueueItemResult item_of(const InstallResult& r) {
  QueueItemResult i;
  i.name = r.name;
  i.success = r.success;
  i.version = r.version;
  // The error text is copied only for a failure, so a successful item has no "error" in its JSON.
  if (!r.success) i.error = r.error;
  i.alreadyInstalled = r.alreadyInstalled;
  i.reused = r.reused;
  i.failedStep = r.failedStep;
  return i;
}

// Success is the AND of all agents. alreadyInstalled is true only for a non-empty list where every
// agent was already there. The version lists only newly installed agents, such as "a:1.0, b:2.0".
// Error and failedStep come from the first failed agent. An empty list gives success true,
// alreadyInstalled false and an empty version.
QueueItemResult combine_agents(const std::vector<InstallResult>& agents) {
  QueueItemResult i;
  i.name = "agents";
  i.success = true;
  i.alreadyInstalled = !agents.empty();
  std::string version;
  for (const auto& a : agents) {
    i.success = i.success && a.success;
    i.alreadyInstalled = i.alreadyInstalled && a.alreadyInstalled;
    if (a.success && !a.alreadyInstalled) version += (version.empty() ? "" : ", ") + a.name + ":" + a.version;
    if (!a.success && !i.error) {
      i.error = a.error;
      i.failedStep = a.failedStep;
    }
  }
  i.version = version;
  return i;
}

// Example: "extracting" passes through unchanged, while "starting" becomes "installing".
std::string normalize_phase(const std::string& phase) {
  for (const char* p : {"detecting", "downloading", "extracting", "installing", "verifying", "done", "error"})
    if (phase == p) return phase;
  return "installing";
}

// A failed save is only logged, so a manifest write error never stops the queue; cancellation is
// passed on.
Task<void> InstallQueue::checkpoint(const std::string& id) {
  try {
    co_await manifest_.save_checkpoint(Checkpoint{id, iso_time(loop_.now()), "installer-queue", id});
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    Logger("installer-queue").warn("Could not save checkpoint " + id + ": " + e.what());
  }
}

Task<QueueSummary> InstallQueue::run_install_queue(bool skipErrors, QueueProgressFn progress,
                                                   std::function<void(const std::vector<QueueItemResult>&)> onComplete) {
  Logger log("installer-queue");
  // Reports are dropped when no `progress` callback was given.
  auto report = [&](const std::string& component, const std::string& phase, int pct, const std::string& msg) {
    if (progress) progress(component, normalize_phase(phase), pct, msg);
  };
  // Each returned callback copies its component name but refers to `report` in this coroutine's
  // frame, so it may be called only while this run is active.
  auto tagged = [&](std::string component) {
    return [&report, component](const std::string& phase, int pct, const std::string& msg) {
      report(component, phase, pct, msg);
    };
  };
  std::vector<QueueItemResult> results;
  // Builds the summary from the items finished so far and calls `onComplete` before the final
  // "done" report. Unlike the normal end, it leaves the checkpoints in place.
  auto finishEarly = [&]() {
    QueueSummary s = summarize(results, iso_time(loop_.now()));
    if (onComplete) onComplete(s.results);
    report("queue", "done", 100, "Installation complete");
    return s;
  };

  report("queue", "detecting", 0, "Preparing installation...");
  log.info("Installation queue started");
  co_await checkpoint("queue-start");

  report("python", "detecting", 0, "Installing Python...");
  // The Python target version for the queue is fixed here.
  InstallResult py = co_await installers_.install_python("3.12.0", tagged("python"));
  results.push_back(item_of(py));
  co_await checkpoint("queue-python-done");
  if (!py.success) {
    log.error("Python installation failed: " + py.error);
    if (!skipErrors) co_return finishEarly();
    report("python", "error", 0, "Python failed, skipping: " + py.error);
  }

  report("node", "detecting", 0, "Installing Node.js...");
  InstallResult node = co_await installers_.install_node(tagged("node"));
  results.push_back(item_of(node));
  co_await checkpoint("queue-node-done");
  if (!node.success) {
    log.error("Node.js installation failed: " + node.error);
    if (!skipErrors) co_return finishEarly();
    report("node", "error", 0, "Node.js failed, skipping: " + node.error);
  }

  report("agents", "detecting", 0, "Installing Agents...");
  // An empty key list makes `install_agents` install every configured agent.
  AgentsResult agents = co_await installers_.install_agents({}, tagged("agents"));
  QueueItemResult combined = combine_agents(agents.results);
  results.push_back(combined);
  co_await checkpoint("queue-agents-done");
  // Agent failures are logged only; the queue continues to its normal end either way.
  if (!combined.success) log.error("Agent installation had failures: " + combined.error.value_or(""));

  co_await checkpoint("queue-complete");
  QueueSummary summary = summarize(results, iso_time(loop_.now()));
  report("queue", "done", 100, "Installation complete");
  // Checkpoints are cleared only after a fully successful run. A failure to clear them is ignored,
  // but cancellation is passed on.
  if (summary.allSucceeded) {
    try {
      co_await manifest_.remove_checkpoints(kCheckpoints);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  if (onComplete) onComplete(summary.results);
  log.info("Installation queue finished: " + std::to_string(summary.succeeded) + "/" + std::to_string(summary.total) +
           " succeeded");
  co_return summary;
}

}  // namespace orlinde
