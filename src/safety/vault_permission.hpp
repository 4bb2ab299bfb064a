// Which agent may see which top-level folder of the knowledge vault. Agent
// ids are first mapped to a vault role (aliases such as "ling" → "assistant");
// the settings folder ".obsidian" is hidden from everyone, the shared notes
// folder is read-only, and each private folder admits only its owner and the
// dispatcher.
// Thread: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace orlinde {

struct VaultPermission {
  bool allowed = false;
  // "none", "read", "write"; nullopt when a private folder is refused.
  std::optional<std::string> level;
  std::string reason;

  Json toJson() const;
};

// The vault role of an agent id (looked up lower-cased); an id without an
// alias is returned unchanged.
std::string canonical_vault_agent(std::string_view agentId);
// `path` is relative to the vault root; "\" counts as "/", leading "/" are ignored.
VaultPermission vault_permission(std::string_view agentId, std::string_view path);
// True when the rule allows with level "read" or "write".
bool agent_may_access(std::string_view agentId, std::string_view path);

}  // namespace orlinde
