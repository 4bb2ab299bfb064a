/*
 * Keeps the installation progress state that view() turns into JSON, and drives one queue run or
 * one row retry at a time on the event loop. start() spawns a task around runQueue(). That
 * coroutine resets the rows, sends the queue's progress reports to update_install_progress and
 * each batch of item results to add_install_result and finishItem, then stores the summary.
 * install() joins a run by adding a deferred resolver to the shared Run's waiters. retry() runs
 * one installer outside the queue and rebuilds the summary from each row's latest result. Every
 * state change ends in changed(), which bumps revision_ and pushes a fresh view to each listener.
 */
#include "setup/setup_service.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "platform/iso_time.hpp"
#include "setup/detector.hpp"
#include "setup/installers.hpp"

namespace orlinde {

// Held both by run_ and by the spawned task's lambdas, so the task can still settle its waiters
// after run_ has been reset or replaced by a newer run.
struct SetupService::Run {
  TaskHandle handle;
  std::vector<Resolver<QueueSummary>> waiters;
};

namespace {

// Maps the three known row names to display names; any other name is shown unchanged.
std::string notice_name(const std::string& component) {
  if (component == "python") return "Python";
  if (component == "node") return "Node.js";
  if (component == "agents") return "Agents";
  return component;
}

}  // namespace

SetupService::SetupService(EventLoop& loop, SystemDetector& detector, ToolInstallers& installers, InstallQueue& queue)
    : loop_(loop), detector_(detector), installers_(installers), queue_(queue) {
  // The rows exist from construction in this order, so the view shows python, node and agents as
  // pending before any progress arrives.
  for (const char* n : {"python", "node", "agents"}) rows_.push_back(Row{n});
}

SetupService::~SetupService() {
  // Listeners are cleared first, so any changed() reached while timers and tasks are torn down
  // returns early and notifies nobody.
  listeners_.clear();
  for (TimerId t : timers_) loop_.clearTimeout(t);
  if (run_) run_->handle.cancel();
  retryHandle_.cancel();
}

// Linear lookup by name. An unknown name appends a new pending row, so the view can grow beyond
// the initial three rows.
SetupService::Row& SetupService::row(const std::string& name) {
  for (auto& r : rows_)
    if (r.name == name) return r;
  rows_.push_back(Row{name});
  return rows_.back();
}

void SetupService::changed() {
  // The revision rises on every change even with no listener, so a reader of view() can tell
  // whether anything moved; one view is built and shared by all listeners.
  ++revision_;
  if (listeners_.empty()) return;
  Json v = view();
  for (auto& l : listeners_) l(v);
}

void SetupService::start_installation() {
  started_ = true;
  // Only the error is cleared here; runQueue resets the rows and summary itself.
  error_.reset();
  changed();
}

void SetupService::update_install_progress(const std::string& component, const std::string& phase, int percent,
                                           const std::string& message) {
  currentComponent_ = component;
  phase_ = normalize_phase(phase);
  // For example, 130 becomes 100 and -5 becomes 0.
  percent_ = std::clamp(percent, 0, 100);
  message_ = message;
  // "queue" reports move only the global fields and never create a row.
  if (component != "queue") {
    Row& r = row(component);
    // Once a row has failed, a further error report leaves its phase, percent and message as they
    // were, so the first failure's details stay; a non-error phase still moves it back to running.
    if (r.status != "failed" || phase_ != "error") {
      r.status = phase_ == "error" ? "failed" : "running";
      r.phase = phase_;
      r.percent = percent_;
      r.message = message;
    }
  }
  changed();
}

void SetupService::add_install_result(const QueueItemResult& r) {
  results_.push_back(r);
  changed();
}

void SetupService::set_install_summary(const QueueSummary& s) {
  summary_ = s;
  // Percent and phase are forced to finished, whatever the last progress report said.
  percent_ = 100;
  message_ = "安装完成";
  phase_ = "done";
  changed();
}

void SetupService::set_install_error(const std::string& message) {
  error_ = message;
  changed();
}

void SetupService::notify_agent_ready(const std::string& displayName, const std::string& version) {
  // The timestamp is the notification's identity: two in the same
  // millisecond get consecutive ones.
  int64_t ts = std::max(loop_.now(), lastNotification_ + 1);
  lastNotification_ = ts;
  notifications_.push_back(AgentNotification{displayName, version, ts});
  // The delay runs from now to ts plus the lifetime, so a timestamp bumped ahead of the clock
  // still gets its full 30 s; e.g. now 1000 and ts 1001 give a delay of 30001.
  TimerId id = loop_.setTimeout(ts + kNotificationLifetimeMs - loop_.now(), [this] {
    int64_t now = loop_.now();
    // Each timer sweeps every expired notification, not only its own, so one already dismissed or
    // swept earlier does no harm.
    std::erase_if(notifications_, [&](const AgentNotification& n) { return now - n.timestamp >= kNotificationLifetimeMs; });
    changed();
  });
  // Ids are kept so the destructor can clear pending timers; fired ones stay in the list.
  timers_.push_back(id);
  changed();
}

void SetupService::dismiss_notification(int64_t timestamp) {
  // An unknown timestamp removes nothing but still counts as a change.
  std::erase_if(notifications_, [&](const AgentNotification& n) { return n.timestamp == timestamp; });
  changed();
}

// Does not call changed() itself; the row update shows with the next change, such as the
// notification it raises or the summary set after it.
void SetupService::finishItem(const QueueItemResult& r) {
  Row& row = this->row(r.name);
  row.result = r;
  row.status = r.success ? "done" : "failed";
  row.phase = r.success ? "done" : "error";
  row.percent = r.success ? 100 : 0;
  // A failed item without an error text keeps the row's last progress message.
  if (!r.success && r.error) row.message = *r.error;
  // Only a fresh successful install raises a ready notification; an item already installed does
  // not.
  if (r.success && !r.alreadyInstalled) notify_agent_ready(notice_name(r.name), r.version);
}

Task<QueueSummary> SetupService::runQueue() {
  start_installation();
  summary_.reset();
  // Each row becomes a fresh pending Row keeping only its name, so an earlier run's or retry's
  // outcome does not show against this run.
  for (auto& r : rows_) r = Row{r.name};
  QueueSummary s = co_await queue_.run_install_queue(
      true, [this](const std::string& c, const std::string& p, int pct, const std::string& m) { update_install_progress(c, p, pct, m); },
      [this](const std::vector<QueueItemResult>& items) {
        for (const auto& item : items) {
          add_install_result(item);
          finishItem(item);
        }
      });
  set_install_summary(s);
  co_return s;
}

bool SetupService::start() {
  // Refuses while a queue run or a retry is going; a caller that wants the result joins through
  // install().
  if (run_ || retrying_) return false;
  auto run = std::make_shared<Run>();
  run_ = run;
  run->handle = spawn(
      [this, run]() -> Task<void> {
        std::optional<QueueSummary> s;
        std::exception_ptr failure;
        try {
          s = co_await runQueue();
        } catch (const CancelledError&) {
          throw;
        } catch (...) {
          failure = std::current_exception();
        }
        if (!s) {
          std::string msg = "安装失败";
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            // A std::exception with a non-empty message replaces the fallback text; any other
            // failure keeps it.
            if (*e.what()) msg = e.what();
          } catch (...) {
          }
          set_install_error(msg);
        }
        // run_ is cleared only if it still points at this run, so a newer run is never dropped;
        // changed() follows, so the view's running flag already reads false.
        if (run_ == run) run_.reset();
        changed();
        // Waiters are settled last, so code they resume sees the final state.
        for (auto& w : run->waiters) {
          if (s) w.resolve(*s);
          else w.reject(failure);
        }
      },
      [this, run](std::exception_ptr e) {
        // A null exception means the body finished and has already settled the waiters.
        if (!e) return;
        // Cancelled: the waiters hear so too.
        if (run_ == run) run_.reset();
        for (auto& w : run->waiters) w.reject(e);
      });
  return true;
}

Task<QueueSummary> SetupService::install() {
  // Unlike start(), a retry in progress is an error here rather than a false return.
  if (retrying_) throw Error("安装正在进行", "SETUP_BUSY");
  // The result is ignored: whether this call started the run or one was already going, the caller
  // then waits on run_.
  start();
  // A run that finished before its first suspension leaves its summary.
  if (!run_) co_return summary_.value_or(QueueSummary{});
  auto pair = make_deferred<QueueSummary>();
  run_->waiters.push_back(pair.second);
  co_return co_await std::move(pair.first);
}

void SetupService::cancel() {
  if (run_) run_->handle.cancel();
}

// The component is taken by value because the coroutine still uses it after suspending.
Task<QueueItemResult> SetupService::retry(std::string component) {
  if (run_ || retrying_) throw Error("安装正在进行", "SETUP_BUSY");
  if (component != "python" && component != "node" && component != "agents")
    throw Error("Unknown component: " + component, "INVALID_ARGUMENT");
  // While retrying_ is set, start(), install() and another retry refuse.
  retrying_ = true;
  started_ = true;
  Row& r = row(component);
  r = Row{component};
  r.status = "running";
  changed();
  // Installer progress is reported under the row's name, so only that row and the global fields
  // move.
  auto progress = [this, component](const std::string& phase, int pct, const std::string& msg) {
    update_install_progress(component, phase, pct, msg);
  };
  QueueItemResult item;
  try {
    if (component == "python") item = item_of(co_await installers_.install_python("3.12.0", progress));
    else if (component == "node") item = item_of(co_await installers_.install_node(progress));
    else item = combine_agents((co_await installers_.install_agents({}, progress)).results);
  } catch (...) {
    // The busy flag is cleared on any failure before it propagates to the caller.
    retrying_ = false;
    throw;
  }
  retrying_ = false;
  finishItem(item);
  // The row's new result replaces its old one in the summary.
  bool replaced = false;
  // Every earlier result with this name is replaced; the item is appended only when none existed.
  for (auto& old : results_)
    if (old.name == component) {
      old = item;
      replaced = true;
    }
  if (!replaced) results_.push_back(item);
  std::vector<QueueItemResult> latest;
  // The summary is built from each row's latest result, not from results_; e.g. after python done
  // and node failed, retrying node gives a summary of both with node's new outcome.
  for (const auto& rr : rows_)
    if (rr.result) latest.push_back(*rr.result);
  set_install_summary(summarize(latest, iso_time(loop_.now())));
  co_return item;
}

void SetupService::startRetry(const std::string& component) {
  if (run_ || retrying_) throw Error("安装正在进行", "SETUP_BUSY");
  // These checks repeat retry()'s so errors reach the caller at once; failures inside the spawned
  // task are dropped by the empty completion handler and show only in the view.
  if (component != "python" && component != "node" && component != "agents")
    throw Error("Unknown component: " + component, "INVALID_ARGUMENT");
  retryHandle_ = spawn(retry(component), [](std::exception_ptr) {});
}

Task<SystemReport> SetupService::detect() { co_return co_await detector_.detect_system(); }

Task<Json> SetupService::plan() { co_return co_await installers_.plan(); }

Json SetupService::view() const {
  Json rows = Json::array();
  for (const auto& r : rows_) {
    Json j{{"name", r.name}, {"status", r.status}, {"phase", r.phase}, {"percent", r.percent}, {"message", r.message}};
    j["result"] = r.result ? to_json(*r.result) : Json(nullptr);
    rows.push_back(j);
  }
  Json results = Json::array();
  for (const auto& r : results_) results.push_back(to_json(r));
  Json notes = Json::array();
  for (const auto& n : notifications_)
    notes.push_back(Json{{"agentName", n.agentName}, {"version", n.version}, {"timestamp", n.timestamp}});
  // running covers both a queue run and a retry; empty optionals become JSON null, so every key is
  // always present.
  return Json{{"started", started_},
              {"currentComponent", currentComponent_},
              {"phase", phase_},
              {"percent", percent_},
              {"message", message_},
              {"summary", summary_ ? to_json(*summary_) : Json(nullptr)},
              {"results", results},
              {"error", error_ ? Json(*error_) : Json(nullptr)},
              {"rows", rows},
              {"notifications", notes},
              {"running", run_ != nullptr || retrying_},
              {"revision", revision_}};
}

}  // namespace orlinde
