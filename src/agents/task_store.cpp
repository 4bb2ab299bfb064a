/*
 * Keeps the panel's task list and agent cards in memory, and mirrors the task list to the store as
 * a JSON array. Reads go through the const filters and view(). Every task change copies tasks_,
 * edits the copy and hands it to commit, which writes before it replaces tasks_ and bumps
 * revision_, so a refused write leaves the list untouched. Agent changes stay in memory and only
 * bump revision_ and fire onChange_. load runs once from the constructor and may leave an
 * unreadable stored value pending until the next commit sets it aside.
 */
#include "agents/task_store.hpp"

#include <algorithm>
#include <cmath>

#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "logging/logger.hpp"
#include "platform/random.hpp"

namespace orlinde {
namespace {

// Every run starts from this fixed table, in this order; nothing here stores agent statuses, so
// changes made during a run do not carry over.
std::vector<PanelAgent> initial_agents() {
  return {
      {"ling", "小灵", "\u2728", "idle", std::nullopt},
      {"cc", "CC", "\U0001F3D7\uFE0F", "idle", std::nullopt},
      {"hei", "小黑", "\U0001F9EC", "offline", std::nullopt},
      {"codex", "Codex", "\U0001F4DD", "idle", std::nullopt},
      {"lightning", "闪电", "\U0001F50C", "inactive", std::nullopt},
  };
}

// Queued counts as active along with running, so the "running" filter and counts().running both
// include queued tasks; every other status counts as history.
bool is_active(const PanelTask& t) { return t.status == "running" || t.status == "queued"; }

// A stored time in milliseconds since the epoch: a whole number a date can
// hold (a double far out of range would not convert to an integer at all).
std::optional<int64_t> stored_time(const Json& v) {
  // An unsigned value above the maximum is refused on its unsigned value, since its int64 reading
  // could wrap; signed values must lie in 0..kMaxTaskTimeMs.
  if (v.is_number_integer()) {
    int64_t ms = v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(kMaxTaskTimeMs)) return std::nullopt;
    if (ms < 0 || ms > kMaxTaskTimeMs) return std::nullopt;
    return ms;
  }
  // Strings, booleans and null are refused. A float must be whole and in range: 1000.0 gives 1000,
  // while 1000.5 and NaN are refused (NaN fails every comparison, hence the negated test).
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (!(d >= 0 && d <= static_cast<double>(kMaxTaskTimeMs)) || d != std::floor(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

Json number_json(double v) {
  // Whole finite values below 9e15 in magnitude are written as integers, so a progress of 40.0 is
  // stored as 40 while 40.5 stays 40.5.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return Json(static_cast<int64_t>(v));
  return Json(v);
}

}  // namespace

Json to_json(const PanelTask& t) {
  Json j = Json::object();
  j["title"] = t.title;
  j["agentId"] = t.agentId;
  j["agentName"] = t.agentName;
  j["status"] = t.status;
  j["progress"] = number_json(t.progress);
  j["id"] = t.id;
  j["createdAt"] = t.createdAt;
  if (t.completedAt) j["completedAt"] = *t.completedAt;
  // Unknown stored members are written back after the known ones; they never clash, because
  // panel_task_from_json keeps known names out of extra.
  for (auto& [k, v] : t.extra.items()) j[k] = v;
  return j;
}

std::optional<PanelTask> panel_task_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  PanelTask t;
  // All five string members are required; one missing or non-string member rejects the whole
  // record.
  for (auto [name, slot] : {std::pair<const char*, std::string*>{"title", &t.title}, {"agentId", &t.agentId},
                            {"agentName", &t.agentName}, {"status", &t.status}, {"id", &t.id}}) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  auto progress = j.find("progress");
  if (progress == j.end() || !progress->is_number()) return std::nullopt;
  t.progress = progress->get<double>();
  // A percentage out of range would be drawn as it is (a bar past its end).
  if (!(t.progress >= 0 && t.progress <= 100)) return std::nullopt;
  auto created = j.find("createdAt");
  if (created == j.end()) return std::nullopt;
  auto createdAt = stored_time(*created);
  if (!createdAt) return std::nullopt;
  t.createdAt = *createdAt;
  // An absent or null completedAt both mean not completed; any other value must pass stored_time.
  if (auto c = j.find("completedAt"); c != j.end() && !c->is_null()) {
    t.completedAt = stored_time(*c);
    if (!t.completedAt) return std::nullopt;
  }
  // Every other member goes into extra, so a round trip through load and commit keeps members this
  // code does not read.
  for (auto& [k, v] : j.items()) {
    if (k != "title" && k != "agentId" && k != "agentName" && k != "status" && k != "progress" && k != "id" &&
        k != "createdAt" && k != "completedAt") {
      t.extra[k] = v;
    }
  }
  return t;
}

Json to_json(const PanelAgent& a) {
  Json j{{"agentId", a.agentId}, {"name", a.name}, {"icon", a.icon}, {"status", a.status}};
  if (a.currentTask) j["currentTask"] = *a.currentTask;
  return j;
}

TaskStore::TaskStore(LocalStore& store, Random& random, std::function<int64_t()> now, std::function<void()> onChange)
    : store_(store), random_(random), now_(std::move(now)), onChange_(std::move(onChange)), agents_(initial_agents()) {
  load();
}

void TaskStore::load() {
  auto text = store_.getItem(kTasksKey);
  // With no stored value the list starts empty and nothing is written.
  if (!text) return;
  auto parsed = parse_json(*text);
  size_t dropped = 0;
  if (parsed && parsed->is_array()) {
    for (const auto& item : *parsed) {
      if (auto t = panel_task_from_json(item)) {
        tasks_.push_back(std::move(*t));
      } else {
        ++dropped;
      }
    }
    // A clean array needs no rewrite. Past this point the value was unparsable, was not an array,
    // or had at least one dropped record.
    if (dropped == 0) return;
  }
  // The stored value is kept aside whole before anything overwrites it; the
  // list goes on with the records that are sound.
  unreadable_ = std::move(*text);
  unreadableKey_ = std::string(kTasksKey) + ".unreadable-" + std::to_string(now_());
  // The first attempt does not raise. If the store refuses, the text stays in unreadable_ and the
  // list is not rewritten, and commit retries, raising, before its first write.
  bool kept = keepUnreadable(false);
  // dropped is the record count for an array and "all" otherwise.
  Logger("agents").warn("[TaskStore] stored tasks that cannot be shown were left out",
                        Json{{"dropped", parsed && parsed->is_array() ? Json(dropped) : Json("all")},
                             {"keptAs", kept ? Json(unreadableKey_) : Json(nullptr)}});
  if (kept) {
    Json list = Json::array();
    for (const auto& t : tasks_) list.push_back(to_json(t));
    try_write_json(store_, kTasksKey, list);
  }
}

bool TaskStore::keepUnreadable(bool raise) {
  // Nothing pending, the usual case, counts as kept.
  if (!unreadable_) return true;
  if (raise) {
    set_item(store_, unreadableKey_, *unreadable_);
  } else if (!try_set_item(store_, unreadableKey_, *unreadable_)) {
    return false;
  }
  // Cleared only after a successful write, so the next call retries a refused attempt.
  unreadable_.reset();
  return true;
}

void TaskStore::commit(std::vector<PanelTask> next) {
  Json list = Json::array();
  for (const auto& t : next) list.push_back(to_json(t));
  // Not before the value it replaces is safe elsewhere.
  keepUnreadable(true);
  write_json(store_, kTasksKey, list);
  // tasks_, revision_ and the change event are updated only after a write that did not raise.
  tasks_ = std::move(next);
  ++revision_;
  if (onChange_) onChange_();
}

void TaskStore::agentsChanged() {
  ++revision_;
  if (onChange_) onChange_();
}

std::vector<PanelTask> TaskStore::filteredTasks(const std::string& filter) const {
  // Any filter other than "running" or "completed" returns all tasks. "completed" keeps insertion
  // order here, unlike completedTasks.
  if (filter == "running") return activeTasks();
  std::vector<PanelTask> out;
  for (const auto& t : tasks_) {
    if (filter != "completed" || t.status == "completed") out.push_back(t);
  }
  return out;
}

std::vector<PanelTask> TaskStore::activeTasks() const {
  std::vector<PanelTask> out;
  for (const auto& t : tasks_) {
    if (is_active(t)) out.push_back(t);
  }
  return out;
}

std::vector<PanelTask> TaskStore::completedTasks() const {
  std::vector<PanelTask> out;
  for (const auto& t : tasks_) {
    if (t.status == "completed") out.push_back(t);
  }
  // Stable, so equal times keep insertion order. For example, completedAt 300 and a task with no
  // completedAt but createdAt 500 sort as 500, then 300.
  std::stable_sort(out.begin(), out.end(), [](const PanelTask& a, const PanelTask& b) {
    return a.completedAt.value_or(a.createdAt) > b.completedAt.value_or(b.createdAt);
  });
  return out;
}

TaskStore::Counts TaskStore::counts() const {
  Counts c;
  // Failed tasks appear only in all.
  c.all = tasks_.size();
  for (const auto& t : tasks_) {
    if (is_active(t)) ++c.running;
    if (t.status == "completed") ++c.completed;
  }
  return c;
}

bool TaskStore::anyAgentBusy() const {
  return std::any_of(agents_.begin(), agents_.end(), [](const PanelAgent& a) { return a.status == "busy"; });
}

PanelTask TaskStore::addTask(const NewTask& fields) {
  PanelTask t;
  t.title = fields.title;
  t.agentId = fields.agentId;
  t.agentName = fields.agentName;
  t.status = fields.status;
  t.progress = fields.progress;
  t.createdAt = now_();
  // The id comes from the creation time and the random source under the "task_" prefix; the
  // returned copy matches what was committed.
  t.id = generate_id("task_", t.createdAt, random_);
  auto next = tasks_;
  next.push_back(t);
  commit(std::move(next));
  return t;
}

// Only the first task with the id is changed, and on a copy; an unknown id writes nothing and
// returns false.
bool TaskStore::change(const std::string& taskId, const std::function<void(PanelTask&)>& fn) {
  auto next = tasks_;
  auto it = std::find_if(next.begin(), next.end(), [&](const PanelTask& t) { return t.id == taskId; });
  if (it == next.end()) return false;
  fn(*it);
  commit(std::move(next));
  return true;
}

void TaskStore::updateTaskProgress(const std::string& taskId, double percent) {
  // NaN becomes 0 and the rest is clamped: 150 gives 100, -5 gives 0. An unknown id is ignored.
  double clamped = std::isnan(percent) ? 0 : std::clamp(percent, 0.0, 100.0);
  change(taskId, [&](PanelTask& t) { t.progress = clamped; });
}

void TaskStore::release(const std::string& agentId) {
  // Each busy agent with this id is freed and bumps the revision once; agents in other statuses
  // keep theirs.
  for (auto& a : agents_) {
    if (a.agentId == agentId && a.status == "busy") {
      a.status = "idle";
      a.currentTask.reset();
      agentsChanged();
    }
  }
}

void TaskStore::completeTask(const std::string& taskId) {
  int64_t now = now_();
  std::string agentId;
  bool found = change(taskId, [&](PanelTask& t) {
    t.status = "completed";
    // Completion forces progress to 100; failTask leaves progress as it was.
    t.progress = 100;
    t.completedAt = now;
    agentId = t.agentId;
  });
  // The agent is freed only when the task existed, and only if the agent was busy.
  if (found) release(agentId);
}

void TaskStore::failTask(const std::string& taskId) {
  int64_t now = now_();
  std::string agentId;
  bool found = change(taskId, [&](PanelTask& t) {
    t.status = "failed";
    t.completedAt = now;
    agentId = t.agentId;
  });
  if (found) release(agentId);
}

void TaskStore::removeTask(const std::string& taskId) {
  auto next = tasks_;
  // Every task with the id is removed; nothing is written when none matched.
  if (std::erase_if(next, [&](const PanelTask& t) { return t.id == taskId; }) > 0) commit(std::move(next));
}

void TaskStore::clearHistory() {
  auto next = tasks_;
  // Only running and queued tasks survive; completed, failed and any other status are dropped.
  if (std::erase_if(next, [](const PanelTask& t) { return !is_active(t); }) > 0) commit(std::move(next));
}

void TaskStore::updateAgentStatus(const std::string& agentId, const std::string& status) {
  // The status is taken as given. An unknown id changes nothing and sends no event, while each
  // matching agent sends one.
  for (auto& a : agents_) {
    if (a.agentId == agentId) {
      a.status = status;
      agentsChanged();
    }
  }
}

void TaskStore::syncFromRegistry(const std::map<std::string, std::string>& statuses) {
  bool changed = false;
  for (const auto& [id, status] : statuses) {
    for (auto& a : agents_) {
      if (a.agentId == id) {
        a.status = status == "error" ? "offline" : status;
        // changed is set for any matching id even when the status is unchanged, so a sync that
        // names a known agent always sends one event.
        changed = true;
      }
    }
  }
  if (changed) agentsChanged();
}

void TaskStore::setAgentCurrentTask(const std::string& agentId, const std::string& text) {
  for (auto& a : agents_) {
    if (a.agentId == agentId) {
      a.currentTask = text;
      agentsChanged();
    }
  }
}

Json TaskStore::view() const {
  auto list = [](const std::vector<PanelTask>& tasks) {
    Json out = Json::array();
    for (const auto& t : tasks) out.push_back(to_json(t));
    return out;
  };
  Json agents = Json::array();
  for (const auto& a : agents_) agents.push_back(to_json(a));
  auto c = counts();
  return Json{{"revision", revision_},
              {"counts", {{"all", c.all}, {"running", c.running}, {"completed", c.completed}}},
              {"activeTasks", list(activeTasks())},
              {"completedTasks", list(completedTasks())},
              {"agents", std::move(agents)},
              {"agentBusy", anyAgentBusy()}};
}

}  // namespace orlinde
