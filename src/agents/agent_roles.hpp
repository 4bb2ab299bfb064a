// The role texts the user saved for team members, stored whole under
// "orlinde-agent-roles" as {"agentId": "role text", ...}. One instance owns the
// map for the run; the settings page and the group chat read it through here.
// A stored value that is not a JSON object counts as no saved roles; entries
// whose value is not text are dropped. Either is logged once, and the stored
// value is left alone until the user saves a role.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/json.hpp"

namespace orlinde {

class LocalStore;

inline constexpr const char* kAgentRolesKey = "orlinde-agent-roles";

class AgentRoles {
 public:
  explicit AgentRoles(LocalStore& store, std::function<void()> onChange = {});

  // Reads the stored map afresh and returns it.
  const Json& loadAgentRoles();
  // The saved map (agent id → role text), in the order the roles were first saved.
  const Json& agentRoles() const { return roles_; }
  // Sets one entry and writes the whole map. A failed write raises the store's
  // error and leaves the map as it was.
  void saveAgentRole(const std::string& agentId, const std::string& role);
  // The saved text when non-empty, else the default role, else "助手".
  std::string effectiveRole(const std::string& agentId) const;

  uint64_t revision() const { return revision_; }
  // {revision, roles, members: [{id, name, nameEn, icon, color, defaultRole, role}]}
  Json view() const;

 private:
  LocalStore& store_;
  std::function<void()> onChange_;
  Json roles_ = Json::object();
  uint64_t revision_ = 1;
};

}  // namespace orlinde
