/*
 * Checks the vault permission rules. canonical_vault_agent folds agent aliases onto canonical
 * names, ignoring case as the upper-case inputs show. vault_permission decides, from the agent and
 * the vault-relative path, whether access is allowed, at what level and for what reason.
 * agent_may_access must agree with the allowed flag on every row.
 */
#include "safety/vault_permission.hpp"

#include <gtest/gtest.h>

namespace orlinde {
namespace {

// Names with no alias come back unchanged, case kept.
TEST(CanonicalVaultAgent, MapsAliasesAndKeepsOthers) {
  EXPECT_EQ(canonical_vault_agent("ling"), "assistant");
  EXPECT_EQ(canonical_vault_agent("Dispatcher"), "assistant");
  EXPECT_EQ(canonical_vault_agent("HEI"), "hermes");
  EXPECT_EQ(canonical_vault_agent("flash"), "codex");
  EXPECT_EQ(canonical_vault_agent("custom_17_AbC"), "custom_17_AbC");
}

// Backslashes and leading or doubled slashes are normalised before matching. A folder that only
// begins with a reserved name, like 01-CC专用x, is an ordinary folder open to every agent. Refused
// private folders give a null level, the hidden dot folder gives "none", and the shared notes
// folder gives "read".
TEST(VaultPermission, Rows) {
  struct Case {
    const char* agent;
    const char* path;
    bool allowed;
    std::optional<std::string> level;
    const char* reason;
  } cases[] = {
      {"flash", "/03-闪电专用/plan.md", true, "write", "闪电专用: 允许访问"},
      {"flash", "\\03-闪电专用\\plan.md", true, "write", "闪电专用: 允许访问"},
      {"cc", "03-闪电专用", false, std::nullopt, "闪电专用: 仅 dispatcher 和闪电可访问"},
      {"hermes", "01-CC专用", false, std::nullopt, "CC专用: 仅 dispatcher 和 CC 可访问"},
      {"ling", "01-CC专用/a.md", true, "write", "CC专用: 允许访问"},
      {"hei", "02-小黑专用/a.md", true, "write", "小黑专用: 允许访问"},
      {"codex", "02-小黑专用/a.md", false, std::nullopt, "小黑专用: 仅 dispatcher 和 Hermes 可访问"},
      {"cc", "01-CC专用x/a.md", true, "write", "目录允许所有 Agent 访问"},
      {"dispatcher", ".obsidian/app.json", false, "none", ".obsidian 目录对所有 Agent 不可见"},
      {"cc", "//.obsidian", false, "none", ".obsidian 目录对所有 Agent 不可见"},
      {"custom_1_x", "04-阿岚笔记/n.md", true, "read", "阿岚笔记: 所有 Agent 只读"},
      {"feishu-bot", "05-公共/n.md", true, "write", "目录允许所有 Agent 访问"},
  };
  for (const auto& c : cases) {
    VaultPermission p = vault_permission(c.agent, c.path);
    EXPECT_EQ(p.allowed, c.allowed) << c.agent << " " << c.path;
    EXPECT_EQ(p.level, c.level) << c.agent << " " << c.path;
    EXPECT_EQ(p.reason, c.reason) << c.agent << " " << c.path;
    EXPECT_EQ(agent_may_access(c.agent, c.path), c.allowed) << c.agent << " " << c.path;
  }
  // toJson writes a missing level as JSON null.
  EXPECT_EQ(vault_permission("cc", "02-小黑专用").toJson().dump(),
            R"({"allowed":false,"level":null,"reason":"小黑专用: 仅 dispatcher 和 Hermes 可访问"})");
}

}  // namespace
}  // namespace orlinde
