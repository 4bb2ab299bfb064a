// The role texts the user saved for team members, stored whole under
// "orlinde-agent-roles" as {"agentId": "role text", ...}. One instance owns the
// map for the run; the settings page and the group chat read it through here.
// A stored value that is not a JSON object counts as no saved roles; entries
// whose value is not text are dropped. Either is logged once, and before the
// next save overwrites it the stored value is kept whole under
// "orlinde-agent-roles.unreadable-<ms>".
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace orlinde {

class LocalStore;

inline constexpr const char* kAgentRolesKey = "orlinde-agent-roles";

class AgentRoles {
 public:
  // `now` (ms) names a set-aside value; the wall clock when not given.
  explicit AgentRoles(LocalStore& store, std::function<void()> onChange = {}, std::function<int64_t()> now = {});

  // Reads the stored map afresh and returns it.
  const Json& loadAgentRoles();
  // The saved map (agent id → role text), in the order the roles were first saved.
  const Json& agentRoles() const { return roles_; }
  // Sets one entry and writes the whole map. A failed write (or a failure to
  // set an unreadable stored value aside first) raises the store's error and
  // leaves the map as it was.
  void saveAgentRole(const std::string& agentId, const std::string& role);
  // The saved text when non-empty, else the default role, else "助手".
  std::string effectiveRole(const std::string& agentId) const;

  uint64_t revision() const { return revision_; }
  // {revision, roles, members: [{id, name, nameEn, icon, color, defaultRole, role}]}
  Json view() const;

 private:
  LocalStore& store_;
  std::function<void()> onChange_;
  std::function<int64_t()> now_;
  // The stored text as read, when part or all of it could not be used.
  std::optional<std::string> unreadable_;
  Json roles_ = Json::object();
  uint64_t revision_ = 1;
};

}  // namespace orlinde
