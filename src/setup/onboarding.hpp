// The first-run flow behind the onboarding page: five steps (welcome,
// detection, profile, installation, complete) moving forward only, the
// detection with its paced progress, the profile scan of a working folder,
// the plan of what the installation would fetch, the installation run, and
// completion or skipping, which seed the safe defaults and the completion
// marker the first-run gate reads.
//
// The state is one object ("onboarding"), kept in memory for the run and
// announced after every change through `onChange`; every view carries a
// growing `revision`. Nothing is downloaded before `install()`: entering the
// installation step only asks for the plan. Waits use the loop's clock.
//
// The profile a scan produces is stored under "orlinde-profile", so the
// profile page shows it afterwards.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "setup/detector.hpp"
#include "setup/install_queue.hpp"

namespace orlinde {

class EventLoop;
class HostServices;
class LocalStore;
class SafetyService;
struct ScanProgress;

class OnboardingService {
 public:
  static constexpr int64_t kDetectionReportPauseMs = 300;
  static constexpr int64_t kStepPauseMs = 500;
  static inline const std::vector<std::string> kSteps = {"welcome", "detection", "profile", "installation", "complete"};

  // What the flow runs; the program passes the setup subsystem's services,
  // tests pass their own.
  struct Deps {
    EventLoop& loop;
    LocalStore& store;
    SafetyService& safety;  // the scan's file checks and the default folder
    HostServices& host;
    std::function<Task<HardwareInfo>()> detectHardware;
    std::function<Task<std::vector<SoftwareStatus>>()> detectSoftware;
    std::function<Task<SystemReport>()> detectSystem;
    std::function<Task<Json>()> plan;
    // Runs the installation queue (or joins the run under way).
    std::function<Task<QueueSummary>()> install;
    // The installation progress state as the setup service shows it.
    std::function<Json()> installView;
    // After completion or skipping wrote new defaults (the safety record).
    std::function<void()> seededDefaultsChanged;
  };

  explicit OnboardingService(Deps deps);
  ~OnboardingService();
  OnboardingService(const OnboardingService&) = delete;
  OnboardingService& operator=(const OnboardingService&) = delete;

  void onChange(std::function<void(const Json&)> fn) { onChange_ = std::move(fn); }
  // The setup service's progress changed: the view carries it, so it is new too.
  void installChanged();

  Json view() const;

  // Entering the page: back to the welcome step.
  Json open();
  // "开始配置": the detection step, and the detection starts.
  Json start();
  // Runs the detection again after it failed.
  Json retryDetection();
  Json skipDetection();
  // Scans `folder` (trimmed; empty does nothing) once the user authorised it.
  Json authorizeScan(const std::string& folder);
  Json skipProfile();
  // Starts the installation queue; ignored while one runs or once there is a summary.
  Json install();
  Json skipInstallation();
  // The two ways out. Raise the store's error when it refused a write
  // (onboarding then counts as not finished).
  Json completeOnboarding();
  Json skipAll();

  // The operations of the state, as the flow uses them.
  void go_to_step(const std::string& step);
  void complete_step(const std::string& step);

  // Footer: overall progress 0..100 (not rounded).
  double overallProgress() const;
  // True while the flow has work under way (tests wait on it).
  bool busy() const { return detecting_ || scanning_ || installing_ || planning_; }

 private:
  struct StepFlags {
    bool completed = false;
    bool skipped = false;
    std::optional<std::string> error;
  };
  StepFlags& flags(const std::string& step);
  Task<void> runDetection();
  Task<void> runScan(std::string folder);
  Task<void> runPlan();
  Task<void> runInstallation();
  void startDetection();
  void markComplete();
  void changed();
  void keep(TaskHandle handle);

  Deps d_;
  std::function<void(const Json&)> onChange_;
  uint64_t revision_ = 0;

  std::string currentStep_ = "welcome";
  bool visible_ = true;
  bool skipped_ = false;
  std::vector<std::pair<std::string, StepFlags>> steps_;

  struct Detection {
    bool started = false;
    int progress = 0;
    std::string message;
    std::optional<HardwareInfo> hardware;
    std::vector<SoftwareStatus> software;
    std::optional<SystemReport> report;
    std::optional<std::string> error;
  } detection_;
  bool detecting_ = false;

  struct ProfileScan {
    bool started = false;
    bool authorized = false;
    std::string scanDir;
    Json progress;  // the latest ScanProgress, null before the first
    Json profile;   // null until a scan succeeded
    std::optional<std::string> error;
  } scan_;
  bool scanning_ = false;

  Json plan_;  // null until asked; {rows, totalDownloadBytes, totalKnown}
  std::optional<std::string> planError_;
  bool planning_ = false;

  bool installing_ = false;
  std::optional<std::string> installError_;

  std::vector<TaskHandle> tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orlinde
