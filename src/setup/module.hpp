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
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "setup/docker_detector.hpp"
#include "setup/downloads.hpp"

namespace orlinde {

class AutoTaskService;
class DockerContainerService;
class DockerEngine;
class DockerGuide;
class InstallerManifest;
class InstallQueue;
class OnboardingService;
class SafetyModule;
class SetupService;
class SystemDetector;
class ToolInstallers;
class WorkerPool;

class SetupModule : public Module {
 public:
  struct Options {
    std::string appDataDir;
    // Replaces the built-in table of pinned downloads (browser tests serve
    // archives they build themselves); empty: the built-in table.
    std::vector<PinnedDownload> pins;
    // Where the Docker Engine is looked for; nullopt: this machine's places.
    std::optional<DockerEndpoints> dockerEndpoints;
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
  DockerEngine& docker() { return *docker_; }
  // Also what the settings page's container tab reads.
  DockerContainerService& containers() { return *containers_; }
  DockerGuide& dockerGuide() { return *dockerGuide_; }

 private:
  std::unique_ptr<SystemDetector> detector_;
  std::unique_ptr<InstallerManifest> manifest_;
  std::unique_ptr<ToolInstallers> installers_;
  std::unique_ptr<InstallQueue> queue_;
  std::unique_ptr<SetupService> service_;
  std::unique_ptr<OnboardingService> onboarding_;
  std::unique_ptr<AutoTaskService> autoTasks_;
  // The engine's socket probes have a lane of their own: behind a long job
  // of the shared workers they would run out of their time limit.
  std::unique_ptr<WorkerPool> dockerProbes_;
  std::unique_ptr<DockerEngine> docker_;
  std::unique_ptr<DockerContainerService> containers_;
  std::unique_ptr<DockerGuide> dockerGuide_;
};

// LocalStore key of the download sources (a mirror the user sets).
inline constexpr const char* kSetupSourcesKey = "orlinde-setup-sources";

}  // namespace orlinde
