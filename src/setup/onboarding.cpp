/*
 * Runs the onboarding flow as a state machine. Each public entry point first checks `currentStep_`
 * and the busy flags, then updates state, calls `changed()` and returns `view()`. Long work
 * (detection, scan, plan, installation) runs in spawned coroutines that are held in `tasks_`. Each
 * coroutine copies the shared `alive_` flag and checks it after every await, so results that
 * arrive after destruction are dropped. A finished step waits `kStepPauseMs`, then advances only
 * if the user is still on that step. Install progress is never stored here: it is read through
 * `installView` each time it is needed.
 */
#include "setup/onboarding.hpp"

#include <algorithm>
#include <cmath>

#include "app/first_run.hpp"
#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "logging/logger.hpp"
#include "platform/event_loop.hpp"
#include "platform/text.hpp"
#include "profile/profile_scanner.hpp"
#include "profile/user_profile.hpp"
#include "safety/safety_service.hpp"

namespace orlinde {

namespace {

// The exception is rethrown only to reach its message. An empty `what()`, or anything not derived
// from `std::exception`, yields `fallback`.
std::string message_or(std::exception_ptr e, const std::string& fallback) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return *x.what() ? std::string(x.what()) : fallback;
  } catch (...) {
    return fallback;
  }
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// An unknown step name maps to index 0, the same as "welcome".
int step_index(const std::string& step) {
  const auto& steps = OnboardingService::kSteps;
  auto it = std::find(steps.begin(), steps.end(), step);
  return it == steps.end() ? 0 : static_cast<int>(it - steps.begin());
}

}  // namespace

namespace {

// The folder offered for the scan: the configured project folder, as the user
// would type it (without the final "/").
std::string default_scan_folder(SafetyService& safety) {
  // Trailing slashes are stripped, but a lone "/" is kept: "/home/u/proj//" becomes
  // "/home/u/proj", and "/" stays "/".
  std::string folder = safety.projectDirectory();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

// One flags entry is created per `kSteps` name, in the same order. Scan progress, profile and plan
// start as JSON null, so the view shows null until they are set.
OnboardingService::OnboardingService(Deps deps) : d_(std::move(deps)) {
  for (const auto& s : kSteps) steps_.emplace_back(s, StepFlags{});
  scan_.scanDir = default_scan_folder(d_.safety);
  scan_.progress = nullptr;
  scan_.profile = nullptr;
  plan_ = nullptr;
}

// `alive_` is cleared first, so any coroutine that still resumes sees false and returns without
// touching members. `onChange_` is dropped so a cancellation cannot announce from a half-destroyed
// object.
OnboardingService::~OnboardingService() {
  *alive_ = false;
  onChange_ = nullptr;
  for (auto& t : tasks_) t.cancel();
}

// Finished handles are pruned on every call so `tasks_` does not grow with each run, and a handle
// that is already done is never stored.
void OnboardingService::keep(TaskHandle handle) {
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
  if (!handle.done()) tasks_.push_back(std::move(handle));
}

void OnboardingService::changed() {
  ++revision_;
  if (onChange_) onChange_(view());
}

void OnboardingService::installChanged() { changed(); }

// An unknown step name falls back to the first entry's flags ("welcome") instead of failing.
OnboardingService::StepFlags& OnboardingService::flags(const std::string& step) {
  for (auto& [name, f] : steps_)
    if (name == step) return f;
  return steps_.front().second;
}

void OnboardingService::go_to_step(const std::string& step) {
  currentStep_ = step;
  changed();
}

void OnboardingService::complete_step(const std::string& step) {
  flags(step).completed = true;
  changed();
}

// Each step maps its own progress onto a quarter of the bar. Detection 0..100 becomes 0..25 with a
// floor of 5, so 40 gives 10. The profile step gives 25 plus a quarter of the scan percent, so 60
// gives 40. Installation gives 50 plus a quarter of the install percent. "complete" gives 100 and
// "welcome" gives 0.
double OnboardingService::overallProgress() const {
  if (currentStep_ == "detection") return std::max(5.0, detection_.progress * 0.25);
  if (currentStep_ == "profile") {
    if (!scan_.progress.is_object()) return 25;
    return 25 + scan_.progress.value("percent", 0) * 0.25;
  }
  if (currentStep_ == "installation") {
    Json install = d_.installView ? d_.installView() : Json::object();
    return 50 + install.value("percent", 0) * 0.25;
  }
  if (currentStep_ == "complete") return 100;
  return 0;
}

// The view is rebuilt in full on every call. Installation counts as running if this service
// started a run or the setup service reports one. `canStart` turns false once the setup service
// has a non-null summary.
Json OnboardingService::view() const {
  Json steps = Json::object();
  for (const auto& [name, f] : steps_)
    steps[name] = Json{{"completed", f.completed}, {"skipped", f.skipped}, {"error", optional_text(f.error)}};
  Json software = Json::array();
  for (const auto& s : detection_.software) software.push_back(to_json(s));
  Json install = d_.installView ? d_.installView() : Json::object();
  bool installRunning = installing_ || install.value("running", false);
  bool hasSummary = install.contains("summary") && !install["summary"].is_null();
  return Json{
      {"revision", revision_},
      {"currentStep", currentStep_},
      {"stepIndex", step_index(currentStep_)},
      {"visible", visible_},
      {"skipped", skipped_},
      {"steps", steps},
      {"detection", Json{{"started", detection_.started},
                         {"running", detecting_},
                         {"progress", detection_.progress},
                         {"message", detection_.message},
                         {"hardware", detection_.hardware ? to_json(*detection_.hardware) : Json(nullptr)},
                         {"software", software},
                         {"report", detection_.report ? to_json(*detection_.report) : Json(nullptr)},
                         {"error", optional_text(detection_.error)}}},
      {"profileScan", Json{{"started", scan_.started},
                           {"authorized", scan_.authorized},
                           {"scanning", scanning_},
                           {"scanDir", scan_.scanDir},
                           {"progress", scan_.progress},
                           {"profile", scan_.profile},
                           {"error", optional_text(scan_.error)}}},
      {"plan", Json{{"loading", planning_}, {"value", plan_}, {"error", optional_text(planError_)}}},
      {"install", install},
      {"installation", Json{{"running", installRunning},
                            {"canStart", !installRunning && !hasSummary},
                            {"canSkip", !installRunning},
                            {"error", optional_text(installError_)}}},
      {"overallProgress", static_cast<int>(std::lround(overallProgress()))},
  };
}

// Step flags and earlier results are not reset. The folder is re-read only while no scan is
// authorised, so a folder the user chose is never overwritten.
Json OnboardingService::open() {
  currentStep_ = "welcome";
  // The project folder may have been changed in the settings meanwhile.
  if (!scan_.authorized) scan_.scanDir = default_scan_folder(d_.safety);
  changed();
  return view();
}

// Callers must check `detecting_` first; this always resets the detection state and the step's
// error before spawning a new run.
void OnboardingService::startDetection() {
  detection_.started = true;
  detection_.progress = 0;
  detection_.message = "正在检测系统环境…";
  detection_.error.reset();
  flags("detection").error.reset();
  detecting_ = true;
  changed();
  keep(spawn([this]() -> Task<void> { co_await runDetection(); }));
}

Json OnboardingService::start() {
  // Only acts from "welcome"; from any other step it just returns the current view.
  if (currentStep_ != "welcome") return view();
  currentStep_ = "detection";
  // A detection still running from an earlier visit goes on and leads on.
  if (detecting_)
    changed();
  else
    startDetection();
  return view();
}

Json OnboardingService::retryDetection() {
  if (currentStep_ != "detection" || detecting_) return view();
  startDetection();
  return view();
}

// Progress is paced at 10, 30, 60 and 80 before each stage, then set to 100. Only the report from
// `detectSystem` is kept, and it supplies the hardware and software shown.
Task<void> OnboardingService::runDetection() {
  auto alive = alive_;
  auto pace = [this](int progress, const char* message) {
    detection_.progress = progress;
    detection_.message = message;
    changed();
  };
  std::exception_ptr failure;
  try {
    pace(10, "检测硬件信息…");
    co_await d_.detectHardware();
    if (!*alive) co_return;
    pace(30, "检测系统环境…");
    co_await d_.detectSoftware();
    if (!*alive) co_return;
    pace(60, "分析系统兼容性…");
    SystemReport report = co_await d_.detectSystem();
    if (!*alive) co_return;
    pace(80, "生成检测报告…");
    co_await d_.loop.sleep(kDetectionReportPauseMs);
    // set_detection_result
    detection_.hardware = report.hardware;
    detection_.software = report.software;
    detection_.report = std::move(report);
    detection_.progress = 100;
    detection_.message = "系统检测完成";
    flags("detection").completed = true;
    changed();
    co_await d_.loop.sleep(kStepPauseMs);
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  detecting_ = false;
  // After a failure the flow stays on the detection step, and since `detecting_` is now false,
  // `retryDetection` may start a new run.
  if (failure) {
    std::string message = message_or(failure, "检测失败");
    detection_.error = message;
    detection_.message = message;
    flags("detection").error = message;
    changed();
    co_return;
  }
  // The user may have moved on (skipped) during the last pause.
  if (currentStep_ == "detection")
    go_to_step("profile");
  else
    changed();
}

Json OnboardingService::skipDetection() {
  // Skipping is refused while detection runs, so a late result cannot land after the step has
  // moved on.
  if (currentStep_ != "detection" || detecting_) return view();
  flags("detection").completed = true;
  go_to_step("profile");
  return view();
}

Json OnboardingService::authorizeScan(const std::string& folder) {
  std::string trimmed(trim_js(folder));
  // Refused outside the profile step, while a scan runs, or when the trimmed folder is empty. The
  // trimmed copy is captured by value, so the coroutine owns its own string.
  if (currentStep_ != "profile" || scanning_ || trimmed.empty()) return view();
  scan_.authorized = true;
  scan_.scanDir = trimmed;
  scan_.started = true;
  scan_.progress = nullptr;
  scan_.profile = nullptr;
  scan_.error.reset();
  flags("profile").error.reset();
  scanning_ = true;
  changed();
  keep(spawn([this, trimmed]() -> Task<void> { co_await runScan(trimmed); }));
  return view();
}

Task<void> OnboardingService::runScan(std::string folder) {
  auto alive = alive_;
  // The progress callback checks `alive` itself because it fires from inside the scan, between the
  // coroutine's own checks.
  ProfileScanner scanner(
      d_.safety, d_.host, [loop = &d_.loop] { return loop->now(); },
      [this, alive](const ScanProgress& p) {
        if (!*alive) return;
        scan_.progress = to_json(p);
        changed();
      });
  std::exception_ptr failure;
  std::optional<UserProfile> profile;
  try {
    co_await scanner.scan(folder);
    profile = scanner.analyze();
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    std::string message = message_or(failure, "扫描失败");
    scan_.error = message;
    flags("profile").error = message;
    scanning_ = false;
    changed();
    co_return;
  }
  // `profile` is only reached on the success path, where `analyze()` has filled it.
  scan_.profile = to_json(*profile);
  flags("profile").completed = true;
  // The profile page reads the stored profile when it opens; a store that
  // refuses costs only that, the onboarding goes on.
  if (!try_write_json(d_.store, kProfileKey, scan_.profile))
    Logger("onboarding").warn("The scanned profile could not be stored");
  changed();
  co_await d_.loop.sleep(kStepPauseMs);
  if (!*alive) co_return;
  // `scanning_` stays true through the pause, so `skipProfile` and a second `authorizeScan` are
  // refused until the step advances.
  scanning_ = false;
  // The flow moves on and asks for the plan only if the user is still on the profile step.
  if (currentStep_ == "profile") {
    currentStep_ = "installation";
    keep(spawn([this]() -> Task<void> { co_await runPlan(); }));
  }
  changed();
}

Json OnboardingService::skipProfile() {
  if (currentStep_ != "profile" || scanning_) return view();
  flags("profile").completed = true;
  flags("profile").skipped = true;
  currentStep_ = "installation";
  changed();
  keep(spawn([this]() -> Task<void> { co_await runPlan(); }));
  return view();
}

Task<void> OnboardingService::runPlan() {
  // A call made while a plan request is in flight returns at once. Without a plan function,
  // `plan_` stays null.
  if (planning_ || !d_.plan) co_return;
  auto alive = alive_;
  planning_ = true;
  planError_.reset();
  changed();
  Json plan;
  std::exception_ptr failure;
  try {
    plan = co_await d_.plan();
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  // On failure the previous `plan_`, if any, is kept and only the error is set.
  planning_ = false;
  // Without a plan the user can still install: the queue checks each tool itself.
  if (failure)
    planError_ = message_or(failure, "无法获取安装计划");
  else
    plan_ = std::move(plan);
  changed();
}

Json OnboardingService::install() {
  Json current = d_.installView ? d_.installView() : Json::object();
  bool hasSummary = current.contains("summary") && !current["summary"].is_null();
  // Refused outside the installation step, while this service or the setup service reports a run,
  // or once a summary exists. This allows at most one installation per summary.
  if (currentStep_ != "installation" || installing_ || current.value("running", false) || hasSummary) return view();
  installing_ = true;
  installError_.reset();
  flags("installation").error.reset();
  changed();
  keep(spawn([this]() -> Task<void> { co_await runInstallation(); }));
  return view();
}

Task<void> OnboardingService::runInstallation() {
  auto alive = alive_;
  std::exception_ptr failure;
  try {
    co_await d_.install();
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    std::string message = message_or(failure, "安装失败");
    installError_ = message;
    flags("installation").error = message;
    installing_ = false;
    changed();
    co_return;
  }
  flags("installation").completed = true;
  changed();
  co_await d_.loop.sleep(kStepPauseMs);
  if (!*alive) co_return;
  // `installing_` was held true through the pause, so skipping and a second install stay blocked
  // until the step is "complete".
  installing_ = false;
  if (currentStep_ == "installation") currentStep_ = "complete";
  changed();
}

Json OnboardingService::skipInstallation() {
  Json current = d_.installView ? d_.installView() : Json::object();
  // Unlike `install`, skipping is still allowed once a summary exists; only a running installation
  // blocks it.
  if (currentStep_ != "installation" || installing_ || current.value("running", false)) return view();
  flags("installation").completed = true;
  flags("installation").skipped = true;
  go_to_step("complete");
  return view();
}

void OnboardingService::markComplete() {
  // The store is written first. If it throws, `visible_` and the defaults callback are left
  // untouched.
  mark_onboarding_complete(d_.store);
  visible_ = false;
  if (d_.seededDefaultsChanged) d_.seededDefaultsChanged();
}

Json OnboardingService::completeOnboarding() {
  flags("complete").completed = true;
  markComplete();
  changed();
  return view();
}

// Unlike the per-step skips, this checks neither the current step nor running work.
Json OnboardingService::skipAll() {
  skipped_ = true;
  skip_all(d_.store);
  visible_ = false;
  if (d_.seededDefaultsChanged) d_.seededDefaultsChanged();
  changed();
  return view();
}

}  // namespace orlinde
