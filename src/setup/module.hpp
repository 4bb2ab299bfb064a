// The setup subsystem for the program: detection, the installer manifest,
// the tool installers, the installation queue and the service the pages use,
// the onboarding flow and the first-run tasks, with their bridge commands
// ("setup.*", "onboarding.*", "autoTasks.*") and change events.
//
// For the onboarding flow and the container service: `detector()` gives the
// one `SetupPlatform` and the system report; `service()` starts or joins the
// installation and holds the progress state the widget draws.
// Thread: loop thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "setup/downloads.hpp"

namespace orlinde {

class AutoTaskService;
class InstallerManifest;
class InstallQueue;
class OnboardingService;
class SafetyModule;
class SetupService;
class SystemDetector;
class ToolInstallers;

class SetupModule : public Module {
 public:
  struct Options {
    std::string appDataDir;
    // Replaces the built-in table of pinned downloads (browser tests serve
    // archives they build themselves); empty: the built-in table.
    std::vector<PinnedDownload> pins;
  };
  // The safety policy checks the onboarding scan and the first-run tasks'
  // listing and probe; its records are reloaded after onboarding seeds them.
  SetupModule(AppContext& rt, SafetyModule& safety, Options options);
  ~SetupModule() override;

  SystemDetector& detector() { return *detector_; }
  InstallerManifest& manifest() { return *manifest_; }
  ToolInstallers& installers() { return *installers_; }
  SetupService& service() { return *service_; }
  OnboardingService& onboarding() { return *onboarding_; }
  AutoTaskService& autoTasks() { return *autoTasks_; }

 private:
  std::unique_ptr<SystemDetector> detector_;
  std::unique_ptr<InstallerManifest> manifest_;
  std::unique_ptr<ToolInstallers> installers_;
  std::unique_ptr<InstallQueue> queue_;
  std::unique_ptr<SetupService> service_;
  std::unique_ptr<OnboardingService> onboarding_;
  std::unique_ptr<AutoTaskService> autoTasks_;
};

// LocalStore key of the download sources (a mirror the user sets).
inline constexpr const char* kSetupSourcesKey = "orlinde-setup-sources";

}  // namespace orlinde
