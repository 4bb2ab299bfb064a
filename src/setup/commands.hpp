// The setup subsystem's bridge commands and its change event
// "setup.progressChanged" (the progress view of `SetupService`):
//   setup.progress            → the progress view
//   setup.install             → starts the queue or joins the running run; the view
//   setup.retry {component}   → runs one row again; the view
//   setup.dismissNotification {timestamp}
//   setup.detect              → the system report
//   setup.plan                → what would be installed and the download size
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

class Bridge;
class DockerEngine;
class DockerGuide;
class SetupService;

void register_setup_commands(Bridge& bridge, SetupService& service);
void register_docker_commands(Bridge& bridge, DockerEngine& engine, DockerGuide& guide);

}  // namespace orlinde
