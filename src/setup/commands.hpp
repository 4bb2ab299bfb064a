// The setup subsystem's bridge commands and change events.
//
// Installation, event "setup.progressChanged" (the progress view of `SetupService`):
//   setup.progress            → the progress view
//   setup.install             → starts the queue or joins the running run; the view
//   setup.retry {component}   → runs one row again; the view
//   setup.dismissNotification {timestamp}
//   setup.detect              → the system report
//   setup.plan                → what would be installed and the download size
// Onboarding, event "onboarding.changed" (the view of `OnboardingService`;
// every command answers with it):
//   onboarding.open, onboarding.state, onboarding.start, onboarding.retryDetection,
//   onboarding.skipDetection, onboarding.authorizeScan {folder}, onboarding.skipProfile,
//   onboarding.install, onboarding.skipInstallation,
//   onboarding.complete and onboarding.skipAll (both also answer `onboardingMarker`)
// First-run tasks, event "autoTasks.changed" (the view of `AutoTaskService`):
//   autoTasks.open {desktop, width, height} → a new run (or the one under way)
//   autoTasks.state                         → the view
// The container guide's commands and its event "docker.guideChanged" (the
// guide's view):
//   docker.detect             → the engine's `DockerStatus`
//   docker.guideOpen          → a fresh guide, detection started; the view
//   docker.guideView, docker.guideClose
//   docker.containerize, docker.showInstall, docker.recheck, docker.build,
//   docker.toggleCommands     → the view
//   docker.skip, docker.startUsing → {navigate}: where the page goes next
// Thread: loop thread only.
#pragma once

namespace orlinde {

class AutoTaskService;
class Bridge;
class DockerEngine;
class DockerGuide;
class LocalStore;
class OnboardingService;
class SetupService;

void register_setup_commands(Bridge& bridge, SetupService& service);
void register_onboarding_commands(Bridge& bridge, OnboardingService& onboarding, LocalStore& store);
void register_auto_task_commands(Bridge& bridge, AutoTaskService& tasks);
void register_docker_commands(Bridge& bridge, DockerEngine& engine, DockerGuide& guide);

}  // namespace orlinde
