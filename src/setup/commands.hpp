// The setup subsystem's bridge commands and its change event
// "setup.progressChanged" (the progress view of `SetupService`):
//   setup.progress            → the progress view
//   setup.install             → starts the queue or joins the running run; the view
//   setup.retry {component}   → runs one row again; the view
//   setup.dismissNotification {timestamp}
//   setup.detect              → the system report
//   setup.plan                → what would be installed and the download size
// Thread: loop thread only.
#pragma once

namespace orlinde {

class Bridge;
class SetupService;

void register_setup_commands(Bridge& bridge, SetupService& service);

}  // namespace orlinde
