/*
 * Keeps the installer manifest, a JSON object with components and checkpoints, on disk. Every read
 * and write runs on a worker while holding both an in-process mutex and an flock on a sibling
 * ".lock" file, so concurrent jobs see whole manifests. update is the one write path: it loads,
 * applies the caller's change, stamps lastUpdated and writes atomically. Recording, forgetting,
 * checkpoints and write_manifest all go through it. A file that cannot be read as an object is
 * renamed aside and the defaults are used.
 */
#include "setup/manifest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "logging/logger.hpp"
#include "platform/fs_ops.hpp"
#include "platform/iso_time.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {

namespace {

// 4 << 20 is 4,194,304 bytes; load reads one byte past this so a file over the limit can be told
// from one exactly at it.
constexpr size_t kMaxManifestBytes = 4 << 20;

// Function-local static, built on first use; it orders manifest jobs among this process's worker
// threads before each takes the file lock.
std::mutex& process_lock() {
  static std::mutex m;
  return m;
}

// The manifest lock across processes: flock on a sibling file, held for one job.
class FileLock {
 public:
  // When open fails, fd_ stays negative, no lock is taken and the destructor does nothing.
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

 private:
  int fd_ = -1;
};

// Reads the manifest, keeping a damaged file aside. Runs on a worker with the lock held.
Json load(const std::string& path, int64_t nowMs) {
  // Starting from the defaults means a missing or damaged file still yields a complete manifest; a
  // good file is overlaid on this base.
  Json base = InstallerManifest::default_manifest(nowMs);
  if (!fs::exists(path)) return base;
  std::optional<Json> parsed;
  try {
    std::string text = fs::read_text_prefix(path, kMaxManifestBytes + 1);
    // Oversized text is left unparsed and counts as damaged; parse errors are swallowed by the
    // catch and end the same way.
    if (text.size() <= kMaxManifestBytes) parsed = parse_json(text);
  } catch (const std::exception&) {
  }
  // Valid JSON that is not an object, such as an array, is also treated as damaged.
  if (parsed && parsed->is_object()) return overlay(base, *parsed);
  // With nowMs 1700000000000 the file moves to "<path>.damaged-1700000000000"; if the rename fails
  // nothing is logged and the file stays for a later load.
  std::string aside = path + ".damaged-" + std::to_string(nowMs);
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    Logger("installer-manifest").warn("The installer manifest could not be read; it was kept at " + aside);
  }
  return base;
}

void store(const std::string& path, Json& manifest, int64_t nowMs) {
  // nowMs was captured on the loop thread when the job was queued, so the stamp is the queue time,
  // not the write time.
  manifest["lastUpdated"] = iso_time(nowMs);
  fs::write_file_atomic(path, manifest.dump(2));
}

}  // namespace

Json to_json(const InstalledComponent& c) {
  return Json{{"name", c.name},           {"version", c.version}, {"sha256", c.sha256},
              {"files", c.files},         {"installedAt", c.installedAt}, {"source", c.source}};
}

InstalledComponent installed_component_from_json(const Json& j) {
  InstalledComponent c;
  auto str = [&](const char* k, std::string& out) {
    if (j.is_object() && j.contains(k) && j[k].is_string()) out = j[k].get<std::string>();
  };
  str("name", c.name);
  str("version", c.version);
  str("sha256", c.sha256);
  str("installedAt", c.installedAt);
  str("source", c.source);
  if (j.is_object() && j.contains("files") && j["files"].is_array())
    for (const auto& f : j["files"])
      if (f.is_string()) c.files.push_back(f.get<std::string>());
  return c;
}

Json InstallerManifest::default_manifest(int64_t nowMs) {
  return Json{{"version", "1.0"},
              {"lastUpdated", iso_time(nowMs)},
              {"appVersion", "0.1.0"},
              {"components", Json::object()},
              {"checkpoints", Json::object()}};
}

InstallerManifest::InstallerManifest(EventLoop& loop, WorkerPool& workers, std::string appDataDir)
    : loop_(loop), workers_(workers), dir_(std::move(appDataDir)) {}

Task<Json> InstallerManifest::read_manifest() {
  std::string p = path();
  int64_t now = loop_.now();
  co_return co_await workers_.run([p, now] {
    std::lock_guard lock(process_lock());
    FileLock flock(p + ".lock");
    return load(p, now);
  });
}

Task<Json> InstallerManifest::update(std::function<void(Json&)> change) {
  std::string p = path();
  int64_t now = loop_.now();
  // change runs on the worker under both locks; the returned Json is the manifest exactly as
  // stored.
  co_return co_await workers_.run([p, now, change = std::move(change)] {
    std::lock_guard lock(process_lock());
    FileLock flock(p + ".lock");
    Json m = load(p, now);
    change(m);
    store(p, m, now);
    return m;
  });
}

Task<void> InstallerManifest::write_manifest(Json manifest) {
  // The whole content is replaced, yet store still overwrites lastUpdated with the current time.
  co_await update([manifest = std::move(manifest)](Json& m) { m = manifest; });
}

Task<Json> InstallerManifest::record_component(InstalledComponent component) {
  Json entry = to_json(component);
  std::string name = component.name;
  co_return co_await update([entry, name](Json& m) {
    // A non-object components value is replaced so indexing by name works; an entry with the same
    // name is overwritten.
    if (!m["components"].is_object()) m["components"] = Json::object();
    m["components"][name] = entry;
  });
}

Task<bool> InstallerManifest::has_component(std::string name) {
  Json m = co_await read_manifest();
  co_return m["components"].is_object() && m["components"].contains(name);
}

Task<std::optional<InstalledComponent>> InstallerManifest::component(std::string name) {
  Json m = co_await read_manifest();
  if (!m["components"].is_object() || !m["components"].contains(name)) co_return std::nullopt;
  co_return installed_component_from_json(m["components"][name]);
}

Task<void> InstallerManifest::forget_component(std::string name) {
  co_await update([name](Json& m) {
    if (m["components"].is_object()) m["components"].erase(name);
  });
}

Task<void> InstallerManifest::save_checkpoint(Checkpoint c) {
  // data is always written as an empty object.
  Json entry{{"id", c.id}, {"createdAt", c.createdAt}, {"componentName", c.componentName},
             {"phase", c.phase}, {"data", Json::object()}};
  std::string id = c.id;
  co_await update([entry, id](Json& m) {
    if (!m["checkpoints"].is_object()) m["checkpoints"] = Json::object();
    m["checkpoints"][id] = entry;
  });
}

Task<void> InstallerManifest::remove_checkpoint(std::string id) { co_await remove_checkpoints({std::move(id)}); }

Task<void> InstallerManifest::remove_checkpoints(std::vector<std::string> ids) {
  co_await update([ids](Json& m) {
    if (!m["checkpoints"].is_object()) return;
    // Ids that are not present are simply skipped by erase.
    for (const auto& id : ids) m["checkpoints"].erase(id);
  });
}

Task<void> InstallerManifest::ensure_work_folders() {
  std::string base = dir_ + "/tmp";
  co_await workers_.run([base] {
    // Runs on a worker because it touches the filesystem; the same three folders under tmp are
    // requested on every call.
    for (const char* sub : {"downloads", "installers", "agent-cache"}) fs::make_dir(base + "/" + sub, true);
  });
}

}  // namespace orlinde
