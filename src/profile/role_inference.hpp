// `RoleInference`: which of the five agent roles the user's vault speaks for
// most, from the names of its top-level folders and from keywords in the
// titles, file names and opening text of its Markdown notes; plus the map of
// manual overrides kept under "orlinde-role-overrides" (the profile page uses
// the key "boss" for the user's own choice).
//
// Notes are read through the safety policy's checked wrappers, and only
// their opening bytes (enough for the first 3,000 characters).
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class HostServices;
class LocalStore;
class ObsidianVault;
class SafetyService;
class WorkerPool;

inline constexpr const char* kRoleOverridesKey = "orlinde-role-overrides";

struct RoleInfo {
  std::string id, name, description, agentId;
  std::vector<std::string> keywords;
};
// The five roles, in catalogue order.
const std::vector<RoleInfo>& role_catalogue();
const RoleInfo* find_role(std::string_view id);
// Whether either folder pattern of `roleId` matches a path's first segment
// (case-insensitive; no regular expression engine runs on vault names).
bool folder_matches_role(std::string_view roleId, std::string_view segment);

struct RoleInferenceConfig {
  int64_t directoryWeight = 3;
  int64_t titleWeight = 2;
};

struct RoleMatch {
  std::string roleId, roleName;
  double confidence = 0;
  std::vector<std::string> sourceFiles;      // at most 20, vault-relative
  std::vector<std::string> matchedKeywords;  // at most 15
};
Json to_json(const RoleMatch& match);
Json to_json(const RoleInfo& role);

class RoleInference {
 public:
  // Loads the override map (a stored value that is not a JSON object counts as empty).
  // With `workers`, notes are analysed there, off the loop.
  RoleInference(LocalStore& store, SafetyService& safety, HostServices& host, RoleInferenceConfig config = {},
                WorkerPool* workers = nullptr);

  // Ranked roles of `vault`. `keywords` replaces the keyword list of the roles it names.
  Task<std::vector<RoleMatch>> infer(ObsidianVault& vault,
                                     std::optional<std::map<std::string, std::vector<std::string>>> keywords = {});
  // The first result with confidence of at least 0.1.
  Task<std::optional<RoleMatch>> inferPrimaryRole(ObsidianVault& vault);

  // An empty role id removes the entry. Each change is saved at once; a
  // refused write is logged, leaves the map as it was and raises the store's
  // error (StoreFullError, StoreError).
  void setManualOverride(const std::string& key, const std::string& roleId);
  void clearManualOverride(const std::string& key);
  void clearAllOverrides();
  std::map<std::string, std::string> getManualOverrides() const;
  bool isOverridden(const std::string& key) const;
  std::optional<std::string> overrideFor(const std::string& key) const;
  const std::vector<RoleInfo>& getRoles() const { return role_catalogue(); }

  void updateConfig(const Json& subset);
  RoleInferenceConfig getConfig() const { return config_; }

 private:
  // Writes the map; on failure restores `previous` and raises.
  void save(Json previous);

  LocalStore& store_;
  SafetyService& safety_;
  HostServices& host_;
  WorkerPool* workers_;
  RoleInferenceConfig config_;
  Json overrides_ = Json::object();  // key -> role id, in insertion order
};

}  // namespace orlinde
