// `SkillLoader`: a skill is one of the program's own service modules, named in
// a fixed registry of ten. The loader loads the skill set of a role
// (dependencies first), records for each skill whether it loaded or failed,
// and keeps the records across runs under "orlinde-loaded-skills".
//
// Loading a skill resolves the service its module path names through the
// `ServiceResolver` the program gives it; a service that is not part of this
// build records an error. Only a "loaded" record is passed over on the next
// load: an "error" record is tried again, since the service may exist by then.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class EventLoop;
class LocalStore;

inline constexpr const char* kLoadedSkillsKey = "orlinde-loaded-skills";

struct SkillEntry {
  std::string id, name, description, modulePath;
  std::vector<std::string> capabilities;
  std::vector<std::string> dependencies;
};
Json to_json(const SkillEntry& skill);
const std::vector<SkillEntry>& skill_registry();
const SkillEntry* find_skill(const std::string& id);
// The role ids of the skill-set table, in order.
const std::vector<std::string>& mapped_role_ids();
// The role's skill ids in table order (none for an unknown role).
std::vector<std::string> skill_ids_for_role(const std::string& roleId);
// Depth first, dependencies before the skills that need them, each id once;
// ids without a registry entry are kept.
std::vector<std::string> resolve_dependencies(const std::vector<std::string>& ids);

struct SkillLoaderConfig {
  int64_t loadTimeout = 5000;
  bool skipDuplicates = true;
};

struct LoadedSkill {
  SkillEntry skill;
  int64_t loadedAt = 0;
  std::string status;  // "loaded" or "error"
  std::optional<std::string> error;
};
Json to_json(const LoadedSkill& record);

struct LoadSummary {
  std::string roleId, roleName;
  int64_t total = 0, loaded = 0, failed = 0, skipped = 0, duration = 0;
};
Json to_json(const LoadSummary& summary);

// Resolves a module path to the service it names: true when the service
// offers something, false when it offers nothing; throws when no such service
// exists (the message then says "Cannot find module ...").
using ServiceResolver = std::function<Task<bool>(std::string modulePath)>;

// Resolves the module paths in `available`; any other path fails with
// "Cannot find module '<path>'".
ServiceResolver make_service_resolver(std::set<std::string> available);

// Loads one skill's module: checks the path, resolves it within `timeoutMs`.
// Throws with the failure texts the records show.
Task<void> load_skill_module(EventLoop& loop, ServiceResolver resolver, std::string modulePath, int64_t timeoutMs);

class SkillLoader {
 public:
  // Restores the stored records (a value that is not a JSON array restores none).
  SkillLoader(LocalStore& store, EventLoop& loop, ServiceResolver resolver, SkillLoaderConfig config = {});

  bool isLoading() const { return loading_; }
  const std::vector<LoadedSkill>& getLoadedSkills() const { return records_; }
  Task<LoadSummary> loadSkillsForRole(std::string roleId);
  Task<std::vector<LoadSummary>> loadSkillsForRoles(std::vector<std::string> roleIds);
  std::vector<SkillEntry> getSkillsForRole(const std::string& roleId) const;
  Json getSkillGroup(const std::string& roleId) const;
  const std::vector<SkillEntry>& getAvailableSkills() const { return skill_registry(); }
  const std::vector<std::string>& getMappedRoleIds() const { return mapped_role_ids(); }
  void unloadSkillsForRole(const std::string& roleId);
  void clearLoaded();

  void updateConfig(const Json& subset);
  SkillLoaderConfig getConfig() const { return config_; }

 private:
  Task<void> loadOne(const SkillEntry& skill);
  LoadedSkill* record(const std::string& id);
  void save();

  LocalStore& store_;
  EventLoop& loop_;
  ServiceResolver resolver_;
  SkillLoaderConfig config_;
  std::vector<LoadedSkill> records_;  // in the order they were first made
  bool loading_ = false;
};

}  // namespace orlinde
