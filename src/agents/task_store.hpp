// The agents' tasks and the five cards of the task panel. One store owns the
// task list for the run, kept whole in "orlinde_tasks" in insertion order; the
// task panel and the status bar draw its `view()` and redraw on its change
// event. The cards start from their fixed table at every run. A stored list
// that is not a JSON array counts as empty, and records of the wrong shape or
// with values the panel cannot draw (progress outside 0-100, a time that is
// not a whole number of milliseconds a date can hold) are left out: one log
// line, and the stored value is kept whole under
// "orlinde_tasks.unreadable-<ms>" before the list is written again. A change
// to the list counts only once it is written: a refused write raises the
// store's error and leaves the list as it was.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace orlinde {

class LocalStore;
class Random;

inline constexpr const char* kTasksKey = "orlinde_tasks";
// The latest time a date holds (in ms since the epoch, as in JavaScript).
inline constexpr int64_t kMaxTaskTimeMs = 8'640'000'000'000'000;

struct PanelTask {
  std::string title;
  std::string agentId;
  std::string agentName;
  std::string status = "queued";  // "queued", "running", "completed", "failed"
  double progress = 0;
  std::string id;
  int64_t createdAt = 0;
  std::optional<int64_t> completedAt;
  Json extra = Json::object();  // stored members this version does not know
};

struct PanelAgent {
  std::string agentId;
  std::string name;
  std::string icon;
  std::string status;  // "idle", "busy", "offline", "inactive"
  std::optional<std::string> currentTask;
};

// {title, agentId, agentName, status, progress, id, createdAt, completedAt?}
Json to_json(const PanelTask& t);
std::optional<PanelTask> panel_task_from_json(const Json& j);
Json to_json(const PanelAgent& a);

// The fields a caller of addTask supplies.
struct NewTask {
  std::string title;
  std::string agentId;
  std::string agentName;
  std::string status = "queued";
  double progress = 0;
};

class TaskStore {
 public:
  TaskStore(LocalStore& store, Random& random, std::function<int64_t()> now, std::function<void()> onChange = {});

  const std::vector<PanelTask>& tasks() const { return tasks_; }
  const std::vector<PanelAgent>& agents() const { return agents_; }

  // "all", "running" (running or queued) or "completed".
  std::vector<PanelTask> filteredTasks(const std::string& filter) const;
  std::vector<PanelTask> activeTasks() const;
  // Completed tasks, newest first by completedAt (createdAt when missing).
  std::vector<PanelTask> completedTasks() const;
  struct Counts {
    size_t all = 0, running = 0, completed = 0;
  };
  Counts counts() const;
  bool anyAgentBusy() const;

  PanelTask addTask(const NewTask& fields);
  void updateTaskProgress(const std::string& taskId, double percent);
  void completeTask(const std::string& taskId);
  void failTask(const std::string& taskId);
  void removeTask(const std::string& taskId);
  void clearHistory();
  void updateAgentStatus(const std::string& agentId, const std::string& status);
  // "error" becomes "offline"; other statuses are copied; unknown ids ignored.
  void syncFromRegistry(const std::map<std::string, std::string>& statuses);
  void setAgentCurrentTask(const std::string& agentId, const std::string& text);

  uint64_t revision() const { return revision_; }
  // {revision, counts, activeTasks, completedTasks, agents, agentBusy}
  Json view() const;

 private:
  void load();
  // Writes the unreadable stored value aside, once; raises the store's
  // error with `raise`, else answers false when refused.
  bool keepUnreadable(bool raise);
  void commit(std::vector<PanelTask> next);
  void agentsChanged();
  // Frees the task's agent if it is busy.
  void release(const std::string& agentId);
  // The list with the task `id` changed by `fn`; nothing when id is unknown.
  bool change(const std::string& taskId, const std::function<void(PanelTask&)>& fn);

  LocalStore& store_;
  Random& random_;
  std::function<int64_t()> now_;
  std::function<void()> onChange_;
  std::vector<PanelTask> tasks_;
  std::vector<PanelAgent> agents_;
  uint64_t revision_ = 1;
  std::optional<std::string> unreadable_;
  std::string unreadableKey_;
};

}  // namespace orlinde
