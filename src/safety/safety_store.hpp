// `SafetyStore`: the one observable holder of the `SafetyConfig` through which
// pages change the level. Every change writes the whole record to
// "orlinde-safety-config", then drops the policy's cache (so the very next
// check sees the new level), then tells the observers. A change the store
// refuses to write is not made: the record stays as it was and the store's
// error is raised, so the page never shows a level the checks do not apply.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "safety/safety_config.hpp"

namespace orlinde {

class LocalStore;
class SafetyService;

class InvalidProjectDirectoryError : public Error {
 public:
  explicit InvalidProjectDirectoryError(const std::string& dir)
      : Error("无效的项目目录: " + dir, "INVALID_PROJECT_DIRECTORY") {}
  std::string name() const override { return "InvalidProjectDirectoryError"; }
};

class SafetyStore {
 public:
  using Observer = std::function<void(const SafetyConfig&)>;

  // Loads the record from `store` by the merge rule.
  SafetyStore(LocalStore& store, SafetyService& policy);

  const SafetyConfig& config() const { return config_; }
  bool isConfigured() const { return config_.configured; }

  // Sets `level` and `configured`, then the level's preset ("custom" keeps
  // both access fields).
  void setLevel(const std::string& level);
  // Copies both access fields; `level` and `configured` stay.
  void setCustomOptions(const std::string& fileAccess, const std::string& networkAccess);
  void confirmCustom();
  // Back to the defaults (level "standard", "project", "api", not
  // configured). The project folder is the user's, not part of a level: it stays.
  void resetSafetyConfig();
  // The safety guide's confirmation as one change and one write, so no check
  // ever runs under a half-applied choice: a preset level with its access
  // fields, or "custom" with the two given; `configured` set; and, when
  // given, the project folder. Throws InvalidProjectDirectoryError (nothing
  // written) for a folder `setProjectDirectory` refuses.
  void confirmChoice(const std::string& level, const std::string& fileAccess, const std::string& networkAccess,
                     const std::optional<std::string>& projectDirectory = std::nullopt);
  // The folder that file level "project" admits (kept with one trailing "/");
  // throws InvalidProjectDirectoryError for "/" or a relative folder.
  void setProjectDirectory(const std::string& dir);

  // Re-reads the record from the store, for a writer that goes around this
  // holder (onboarding's seed). Drops the policy's cache and tells the
  // observers when the record differs; writes nothing.
  void reload();

  // Called after every change, in order of subscription; a throwing observer
  // is skipped.
  void subscribe(Observer observer);

 private:
  void commit(SafetyConfig next);
  static std::string checked_folder(const std::string& dir);
  void announce();

  LocalStore& store_;
  SafetyService& policy_;
  SafetyConfig config_;
  std::vector<Observer> observers_;
};

}  // namespace orlinde
