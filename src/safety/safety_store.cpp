/*
 * Holds the user's safety record in memory and changes it. Each mutator copies the current record,
 * edits the copy and passes it to commit. commit writes the copy to the local store, adopts it,
 * invalidates the policy's cache and announces it to the observers. reload re-reads the store and
 * takes the last three steps only when the record differs, so the policy's checks follow the
 * store's record on their next call.
 */
#include "safety/safety_store.hpp"

#include "app/local_store.hpp"
#include "safety/safety_service.hpp"

namespace orlinde {

namespace {

SafetyConfig read_or_defaults(LocalStore& store, const SafetyConfig& defaults) {
  try {
    if (auto stored = read_stored_safety_config(store, defaults)) return std::move(*stored);
  } catch (const std::exception&) {
    // An unreadable store holds nothing usable: the defaults stand.
  }
  return defaults;
}

}  // namespace

SafetyStore::SafetyStore(LocalStore& store, SafetyService& policy)
    : store_(store), policy_(policy), config_(read_or_defaults(store, policy.defaults())) {}

void SafetyStore::reload() {
  SafetyConfig stored = read_or_defaults(store_, policy_.defaults());
  // Equality covers configured and extra as well, so an identical re-read announces nothing.
  if (stored == config_) return;
  config_ = std::move(stored);
  policy_.invalidate_safety_config();
  announce();
}

void SafetyStore::setLevel(const std::string& level) {
  SafetyConfig next = config_;
  next.level = level;
  next.configured = true;
  // The preset's result is ignored: for "custom" the previous access values stay, now marked as
  // configured.
  apply_level_preset(next, level);
  commit(std::move(next));
}

void SafetyStore::setCustomOptions(const std::string& fileAccess, const std::string& networkAccess) {
  SafetyConfig next = config_;
  next.fileAccess = fileAccess;
  next.networkAccess = networkAccess;
  // configured is left as it was; confirmCustom sets it on its own.
  commit(std::move(next));
}

void SafetyStore::confirmCustom() {
  SafetyConfig next = config_;
  next.configured = true;
  commit(std::move(next));
}

void SafetyStore::resetSafetyConfig() {
  // Takes level, access values, configured=false and an empty extra from the defaults, but keeps
  // the user's project folder.
  SafetyConfig next = policy_.defaults();
  next.projectDirectory = config_.projectDirectory;
  commit(std::move(next));
}

void SafetyStore::confirmChoice(const std::string& level, const std::string& fileAccess,
                                const std::string& networkAccess,
                                const std::optional<std::string>& projectDirectory) {
  SafetyConfig next = config_;
  // The folder is checked before commit, so an invalid folder throws and nothing is written or
  // adopted.
  if (projectDirectory) next.projectDirectory = checked_folder(*projectDirectory);
  next.level = level;
  if (!apply_level_preset(next, level)) {
    next.fileAccess = fileAccess;
    next.networkAccess = networkAccess;
  }
  next.configured = true;
  commit(std::move(next));
}

std::string SafetyStore::checked_folder(const std::string& dir) {
  std::string folder = canonical_folder(dir);
  // "/" would admit the whole disk, and a relative folder depends on where
  // the program happens to run.
  if (folder == "/" || folder.front() != '/') throw InvalidProjectDirectoryError(dir);
  return folder;
}

void SafetyStore::setProjectDirectory(const std::string& dir) {
  SafetyConfig next = config_;
  next.projectDirectory = checked_folder(dir);
  commit(std::move(next));
}

void SafetyStore::subscribe(Observer observer) { observers_.push_back(std::move(observer)); }

void SafetyStore::commit(SafetyConfig next) {
  // Written before it is adopted: if the store refuses, nothing changed.
  store_.setItem(kSafetyConfigKey, to_json(next).dump());
  config_ = std::move(next);
  policy_.invalidate_safety_config();
  announce();
}

void SafetyStore::announce() {
  // Observers run in subscription order, and each sees the same adopted record.
  for (auto& observer : observers_) {
    try {
      observer(config_);
    } catch (...) {
      // The change is made and written; one failing observer does not undo it.
    }
  }
}

}  // namespace orlinde
