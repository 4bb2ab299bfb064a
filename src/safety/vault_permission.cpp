/*
 * Decides vault access for an agent and a path in three steps. The agent id is mapped through a
 * fixed alias table to a role. The path is normalized: backslashes become slashes and leading
 * slashes are removed. The path is then tested against fixed top-level folders, and the first
 * match wins: the hidden settings folder, the read-only shared notes folder, then each private
 * folder with its owner role. Any other path is writable by every agent.
 */
#include "safety/vault_permission.hpp"

#include "platform/text.hpp"

namespace orlinde {

namespace {

// Ids are compared against the lower-cased input, so every entry must be written in lower case to
// ever match.
struct Alias {
  std::string_view id;
  std::string_view role;
};
constexpr Alias kAliases[] = {
    {"dispatcher", "assistant"}, {"ling", "assistant"}, {"cc", "cc"},       {"hermes", "hermes"},
    {"hei", "hermes"},           {"codex", "codex"},    {"flash", "codex"},
};

// True when `rel` is `folder` itself or lies below it.
bool in_folder(std::string_view rel, std::string_view folder) {
  // A prefix test plus a boundary check: "01-CC专用/a.md" matches folder "01-CC专用" because the next
  // byte is '/', while "01-CC专用2/a.md" does not. A shorter `rel` simply compares unequal.
  if (rel.compare(0, folder.size(), folder) != 0) return false;
  return rel.size() == folder.size() || rel[folder.size()] == '/';
}

struct PrivateFolder {
  std::string_view folder;
  std::string_view owner;  // the role that may enter besides the dispatcher
  const char* allowedReason;
  const char* deniedReason;
};
constexpr PrivateFolder kPrivate[] = {
    {"01-CC专用", "cc", "CC专用: 允许访问", "CC专用: 仅 dispatcher 和 CC 可访问"},
    {"02-小黑专用", "hermes", "小黑专用: 允许访问", "小黑专用: 仅 dispatcher 和 Hermes 可访问"},
    {"03-闪电专用", "codex", "闪电专用: 允许访问", "闪电专用: 仅 dispatcher 和闪电可访问"},
};

}  // namespace

Json VaultPermission::toJson() const {
  Json out = Json::object();
  out["allowed"] = allowed;
  out["level"] = level ? Json(*level) : Json(nullptr);
  out["reason"] = reason;
  return out;
}

// Only the comparison is lower-cased. "Ling" gives "assistant", but "Other" comes back as "Other"
// with its case kept.
std::string canonical_vault_agent(std::string_view agentId) {
  std::string lower = ascii_lower(agentId);
  for (const Alias& a : kAliases)
    if (lower == a.id) return std::string(a.role);
  return std::string(agentId);
}

VaultPermission vault_permission(std::string_view agentId, std::string_view path) {
  const std::string role = canonical_vault_agent(agentId);
  std::string rel(path);
  for (char& c : rel)
    if (c == '\\') c = '/';
  // A path made only of slashes becomes empty, matches no folder and falls through to the shared
  // write rule.
  rel.erase(0, rel.find_first_not_of('/') == std::string::npos ? rel.size() : rel.find_first_not_of('/'));

  if (in_folder(rel, ".obsidian")) return {false, "none", ".obsidian 目录对所有 Agent 不可见"};
  if (in_folder(rel, "04-阿岚笔记")) return {true, "read", "阿岚笔记: 所有 Agent 只读"};
  for (const PrivateFolder& p : kPrivate) {
    if (!in_folder(rel, p.folder)) continue;
    // "dispatcher" and "ling" both map to "assistant", so that role passes every private folder.
    if (role == "assistant" || role == p.owner) return {true, "write", p.allowedReason};
    return {false, std::nullopt, p.deniedReason};
  }
  return {true, "write", "目录允许所有 Agent 访问"};
}

bool agent_may_access(std::string_view agentId, std::string_view path) {
  VaultPermission p = vault_permission(agentId, path);
  // A refused private folder has no level, and ".obsidian" has "none", so both count as no access.
  return p.allowed && (p.level == "read" || p.level == "write");
}

}  // namespace orlinde
