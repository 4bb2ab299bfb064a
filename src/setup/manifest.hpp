// The installer manifest, "manifest.json" in the application data directory:
// which components the application installed (with the SHA-256 of the
// download it verified) and which queue checkpoints were passed; plus the
// working folders "tmp/downloads", "tmp/installers" and "tmp/agent-cache".
//
// One writer at a time: every change is a read-modify-write done in one job
// on a worker, under a lock held across processes (a second window of the
// program included), and written atomically (a sibling file renamed over
// it), so a reader never sees half a manifest. A file that exists but does
// not parse is kept aside as "manifest.json.damaged-<ms>" (logged at WARN)
// and the manifest starts again from the default; nothing is silently lost.
// Failures to write throw HostError.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class EventLoop;
class WorkerPool;

struct InstalledComponent {
  std::string name;
  std::string version = "0.0.0";
  std::string sha256;  // of the verified download; empty for package-manager installs
  std::vector<std::string> files;
  std::string installedAt;
  std::string source;
};

struct Checkpoint {
  std::string id;
  std::string createdAt;
  std::string componentName = "installer-queue";
  std::string phase;
};

Json to_json(const InstalledComponent& c);
InstalledComponent installed_component_from_json(const Json& j);

class InstallerManifest {
 public:
  InstallerManifest(EventLoop& loop, WorkerPool& workers, std::string appDataDir);

  Task<Json> read_manifest();
  // Sets lastUpdated and writes the whole file.
  Task<void> write_manifest(Json manifest);
  Task<Json> record_component(InstalledComponent component);
  Task<bool> has_component(std::string name);
  Task<std::optional<InstalledComponent>> component(std::string name);
  Task<void> forget_component(std::string name);
  Task<void> save_checkpoint(Checkpoint checkpoint);
  Task<void> remove_checkpoint(std::string id);
  // Several at once, in one write.
  Task<void> remove_checkpoints(std::vector<std::string> ids);

  Task<void> ensure_work_folders();
  std::string work_folder(const std::string& name) const { return dir_ + "/tmp/" + name; }
  std::string path() const { return dir_ + "/manifest.json"; }

  // The default manifest at time `nowMs`.
  static Json default_manifest(int64_t nowMs);

 private:
  // Runs `change` on the current manifest and writes the result, as one job.
  Task<Json> update(std::function<void(Json&)> change);
  EventLoop& loop_;
  WorkerPool& workers_;
  std::string dir_;
};

}  // namespace orlinde
