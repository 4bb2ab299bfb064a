// The setup subsystem's service for the pages: one installation run at a
// time (a second start, from another page or window, joins the running
// one), the installation progress state the widget draws, the "ready"
// notifications, per-row retry, detection and the pre-install plan.
//
// Progress state (the view, announced to every change listener after every
// change): started, currentComponent, phase, percent, message, summary,
// results, error; rows (python, node, agents) with each row's own phase,
// percent, message, version, error and failed step; notifications
// ({agentName, version, timestamp}) which live 30 seconds; running; revision.
//
// The onboarding flow starts the queue with `start()` (or awaits `install()`)
// and reads the same view; `detect()` and `plan()` answer its detection and
// confirmation steps.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "setup/install_queue.hpp"

namespace orlinde {

class SystemDetector;
class ToolInstallers;
struct SystemReport;

struct AgentNotification {
  std::string agentName;
  std::string version;
  int64_t timestamp = 0;  // also the notification's identity
};

class SetupService {
 public:
  static constexpr int64_t kNotificationLifetimeMs = 30000;

  SetupService(EventLoop& loop, SystemDetector& detector, ToolInstallers& installers, InstallQueue& queue);
  ~SetupService();  // cancels a running installation

  // Starts the queue (skipErrors true) unless it runs; resolves with the
  // summary of the run it started or joined.
  Task<QueueSummary> install();
  // The same without waiting; true when this call started a new run.
  bool start();
  bool running() const { return static_cast<bool>(run_); }
  void cancel();

  // Runs one row again ("python", "node" or "agents") while no run is going.
  // Throws Error("SETUP_BUSY") while one is.
  Task<QueueItemResult> retry(std::string component);
  // The same without waiting; throws at once for a busy queue or an unknown row.
  void startRetry(const std::string& component);

  Task<SystemReport> detect();
  Task<Json> plan();

  // Progress state operations (also used by onboarding).
  void start_installation();
  void update_install_progress(const std::string& component, const std::string& phase, int percent,
                               const std::string& message);
  void add_install_result(const QueueItemResult& r);
  void set_install_summary(const QueueSummary& s);
  void set_install_error(const std::string& message);
  void notify_agent_ready(const std::string& displayName, const std::string& version);
  void dismiss_notification(int64_t timestamp);

  Json view() const;
  // Listeners hear every change in the order they were added (the bridge's
  // event and the onboarding flow, which shows the same state).
  void addChangeListener(std::function<void(const Json&)> fn) { listeners_.push_back(std::move(fn)); }

 private:
  struct Row {
    std::string name;
    std::string status = "pending";  // "pending", "running", "done", "failed"
    std::string phase = "detecting";
    int percent = 0;
    std::string message;
    std::optional<QueueItemResult> result;
  };
  struct Run;
  Task<QueueSummary> runQueue();
  void finishItem(const QueueItemResult& r);
  void changed();
  Row& row(const std::string& name);

  EventLoop& loop_;
  SystemDetector& detector_;
  ToolInstallers& installers_;
  InstallQueue& queue_;
  std::vector<std::function<void(const Json&)>> listeners_;

  bool started_ = false;
  std::string currentComponent_;
  std::string phase_ = "detecting";
  int percent_ = 0;
  std::string message_;
  std::optional<QueueSummary> summary_;
  std::vector<QueueItemResult> results_;
  std::optional<std::string> error_;
  std::vector<Row> rows_;
  std::vector<AgentNotification> notifications_;
  std::vector<TimerId> timers_;
  int64_t lastNotification_ = 0;
  uint64_t revision_ = 0;
  std::shared_ptr<Run> run_;
  bool retrying_ = false;
  TaskHandle retryHandle_;
};

}  // namespace orlinde
