/*
 * Loads the saved role map from the store and keeps it in memory with a revision counter that
 * rises on each change. A save writes the whole map back, and the settings view is built from the
 * team roster. The constructor loads once; later reads go through loadAgentRoles.
 */
#include "agents/agent_roles.hpp"

#include <chrono>

#include "agents/roster.hpp"
#include "app/local_store.hpp"
#include "app/store_json.hpp"
#include "logging/logger.hpp"

namespace orlinde {

AgentRoles::AgentRoles(LocalStore& store, std::function<void()> onChange, std::function<int64_t()> now)
    : store_(store), onChange_(std::move(onChange)), now_(std::move(now)) {
  // Without a clock given, the set-aside key uses wall-clock milliseconds since the epoch.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  loadAgentRoles();
}

const Json& AgentRoles::loadAgentRoles() {
  Json roles = Json::object();
  unreadable_.reset();
  if (auto text = store_.getItem(kAgentRolesKey)) {
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) {
      unreadable_ = *text;
      Logger("agents").warn("[AgentRoles] stored roles are not a JSON object; no saved roles are used");
    } else {
      size_t dropped = 0;
      for (auto& [id, role] : parsed->items()) {
        if (role.is_string()) {
          roles[id] = role;
        } else {
          ++dropped;
        }
      }
      // A single non-text entry makes the whole stored text count as unreadable, so the next save
      // sets it aside before overwriting it.
      if (dropped) {
        unreadable_ = *text;
        Logger("agents").warn("[AgentRoles] stored roles that are not text were ignored",
                              Json{{"count", dropped}});
      }
    }
  }
  // The revision rises only when the reread map differs, so reloading unchanged data leaves the
  // revision viewers hold as it was.
  if (roles != roles_) {
    roles_ = std::move(roles);
    ++revision_;
  }
  return roles_;
}

void AgentRoles::saveAgentRole(const std::string& agentId, const std::string& role) {
  // The change is built on a copy, so a throwing set-aside or write leaves roles_ and revision_
  // untouched.
  Json next = roles_;
  next[agentId] = role;
  // The whole map is written again: what this version could not read goes
  // where the write cannot reach it first.
  if (unreadable_) {
    keep_unreadable(store_, kAgentRolesKey, *unreadable_, now_());
    unreadable_.reset();
  }
  write_json(store_, kAgentRolesKey, next);
  roles_ = std::move(next);
  ++revision_;
  if (onChange_) onChange_();
}

std::string AgentRoles::effectiveRole(const std::string& agentId) const {
  auto it = roles_.find(agentId);
  return effective_role(agentId, it != roles_.end() ? it->get_ref<const std::string&>() : std::string_view{});
}

Json AgentRoles::view() const {
  Json members = Json::array();
  for (const auto& m : kTeamRoster) {
    Json j = member_json(m);
    j["defaultRole"] = std::string(default_role(m.id));
    j["role"] = effectiveRole(std::string(m.id));
    members.push_back(std::move(j));
  }
  return Json{{"revision", revision_}, {"roles", roles_}, {"members", std::move(members)}};
}

}  // namespace orlinde
