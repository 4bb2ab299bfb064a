// The service behind the profile page: at each opening it reads the stored
// profile and, with a valid vault, runs role inference and loads the skills
// of the best role; it runs profile scans with their progress, applies the
// user's confirmation and adjustments, and keeps the manual role choice.
// It works on the program's one vault, index and watcher (never a second
// index of the same vault). The page draws `view()` and hears every change as
// the event "profile.changed"; each view carries a growing `revision`.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "profile/app_config.hpp"
#include "profile/profile_scanner.hpp"
#include "profile/role_inference.hpp"
#include "profile/skill_loader.hpp"
#include "profile/user_profile.hpp"

namespace orlinde {

class DocumentSource;
class EventLoop;
class HostServices;
class KnowledgeSearch;
class LocalStore;
class ObsidianVault;
class SafetyService;

// The technologies typed in the adjust dialog: split at ",", "，" and "、",
// each piece trimmed, empty pieces dropped.
std::vector<std::string> split_tech_stack(std::string_view text);

// The profile after the adjust dialog: each typed field (trimmed) replaces the
// old value and is recorded in `userEdits`; an empty field keeps the old one.
// The profile is confirmed either way.
UserProfile apply_adjustments(UserProfile profile, const std::string& industry, const std::string& role,
                              const std::string& techStack);

class WorkerPool;

class ProfilePage {
 public:
  struct Services {
    EventLoop& loop;
    LocalStore& store;
    SafetyService& safety;
    HostServices& host;
    ObsidianVault& vault;
    KnowledgeSearch& index;
    ServiceResolver resolver;
    WorkerPool* workers = nullptr;  // heavy analysis runs here when given
  };
  using ChangeListener = std::function<void(const Json& view)>;

  explicit ProfilePage(Services services);
  ~ProfilePage();
  ProfilePage(const ProfilePage&) = delete;
  ProfilePage& operator=(const ProfilePage&) = delete;

  void onChange(ChangeListener listener) { listener_ = std::move(listener); }

  // Starts over as a fresh page: stored profile, vault check, roles, skills
  // (the last three continue after this returns).
  Json open();
  Json view() const;

  // Starts a scan of `folder` (trimmed; an empty one does nothing).
  Json scan(const std::string& folder);
  // "error" or "done" back to "idle".
  Json reset();
  // "idle" to "done" without a profile.
  Json skip();
  Task<Json> confirm();
  Json adjust(const std::string& industry, const std::string& role, const std::string& techStack);
  // Choosing the chosen role again removes the choice.
  Json chooseRole(const std::string& roleId);
  Json clearRole();

  // Finishes when the work started by `open` or `scan` has ended (tests).
  bool busy() const { return connecting_ || scanning_; }

 private:
  Task<void> connect(uint64_t generation);
  Task<void> runScan(std::string folder);
  void storeProfile(const UserProfile& profile);
  Task<void> copyToConfig(UserProfile profile);
  void changed();

  Services s_;
  AppConfigFile config_;
  ChangeListener listener_;
  std::shared_ptr<RoleInference> roles_;
  std::shared_ptr<SkillLoader> skills_;
  int64_t revision_ = 0;
  uint64_t generation_ = 0;
  bool hasVault_ = false;
  bool rolesLoading_ = false;
  bool skillsLoading_ = false;
  std::vector<RoleMatch> roleResults_;
  std::string status_ = "idle";  // "idle", "scanning", "error", "done"
  std::optional<ScanProgress> progress_;
  std::optional<UserProfile> profile_;
  std::string error_;
  Json errorInfo_;  // the failure as the page shows it: {name, message, code, params?, ...}
  std::string folder_;
  bool connecting_ = false;
  bool scanning_ = false;
  std::vector<TaskHandle> tasks_;
  // Sources pinned to the vault folder of each opening that had to bind the
  // index; kept for the run, as a read of an earlier folder may still be on a worker.
  std::vector<std::unique_ptr<DocumentSource>> sources_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orlinde
