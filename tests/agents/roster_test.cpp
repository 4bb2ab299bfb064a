/*
 * Tests for the team roster and for agent roles: the serialised member list and its lookups, the
 * fallback chain that picks an agent's role, and how AgentRoles reads, filters and saves the role
 * map kept in a LocalStore. The role tests run on an in-memory store with an injected clock and,
 * at times, a tight quota. They check that a stored value that cannot be read is copied aside
 * under a timestamped key before the first save. They also check that a save the store cannot hold
 * throws StoreFullError and leaves both memory and store unchanged.
 */
#include "agents/roster.hpp"

#include <gtest/gtest.h>

#include "agents/agent_roles.hpp"
#include "app/local_store.hpp"

namespace orlinde {
namespace {

// The dump is compared as one exact string, so both the member order and every field's bytes are
// fixed by this test.
TEST(Roster, MembersInFilterOrderWithTheirBytes) {
  // Serialised exactly as the group chat hands it out; the icon of "cc" keeps U+FE0F.
  EXPECT_EQ(member_list_json().dump(),
            R"([{"id":"boss","name":"阿岚","nameEn":"Lan","icon":"👑","color":"#e2e8f0"},)"
            R"({"id":"ling","name":"小灵","nameEn":"Ling","icon":"✨","color":"#60a5fa"},)"
            R"({"id":"cc","name":"CC","nameEn":"CC","icon":"🏗️","color":"#34d399"},)"
            R"({"id":"hermes","name":"小黑","nameEn":"Hei","icon":"🧬","color":"#a78bfa"},)"
            R"({"id":"codex","name":"Codex","nameEn":"Codex","icon":"📝","color":"#f472b6"},)"
            R"({"id":"flash","name":"闪电","nameEn":"Flash","icon":"🔌","color":"#fbbf24"},)"
            R"({"id":"feishu-bot","name":"飞书","nameEn":"Feishu","icon":"💬","color":"#3b82f6"},)"
            R"({"id":"wechat-bot","name":"微信","nameEn":"WeChat","icon":"💬","color":"#10b981"}])");
  // Index 2 is the cc entry in the order dumped above; its icon is compared byte for byte,
  // independent of how the JSON dump passes the text through.
  EXPECT_EQ(kTeamRoster[2].icon, "\xF0\x9F\x8F\x97\xEF\xB8\x8F");
}

TEST(Roster, LookupAndBots) {
  // find_member matches roster ids exactly: "hei" and the empty string both give nullptr, while
  // "hermes" finds the entry.
  ASSERT_NE(find_member("hermes"), nullptr);
  EXPECT_EQ(find_member("hermes")->nameEn, "Hei");
  EXPECT_EQ(find_member("hei"), nullptr);  // the office's id, not the roster's
  EXPECT_EQ(find_member(""), nullptr);
  // is_bot accepts "robot", which is no roster id, so it does not require a roster entry to answer
  // true.
  EXPECT_TRUE(is_bot("feishu-bot"));
  EXPECT_TRUE(is_bot("robot"));
  EXPECT_FALSE(is_bot("boss"));
}

TEST(Roles, EffectiveRoleFallsBackToDefaultThenAssistant) {
  // A non-empty stored role always wins; an empty one falls back to the agent's default role;
  // agents without a default, such as boss or an unknown id, fall back to "助手".
  struct Row {
    const char* id;
    const char* stored;
    const char* expected;
  } rows[] = {
      {"cc", "", "架构师，负责技术分析和安全审计"},
      {"cc", "架构师", "架构师"},
      {"feishu-bot", "", "外部联络员，负责收发飞书消息"},
      {"boss", "", "助手"},
      {"stranger", "", "助手"},
      {"stranger", "顾问", "顾问"},
  };
  for (const auto& r : rows) EXPECT_EQ(effective_role(r.id, r.stored), r.expected) << r.id << " / " << r.stored;
}

TEST(Roles, StoredMapIsFilteredAndSavedWhole) {
  auto store = LocalStore::inMemory();
  store->setItem(kAgentRolesKey, R"({"cc":"","codex":42,"ling":"队长"})");
  int changes = 0;
  // The callback counts change notifications; a single save must raise it exactly once.
  AgentRoles roles(*store, [&] { ++changes; });
  // Only string values survive loading: codex's 42 is dropped, while cc's empty string is kept and
  // still falls back to cc's default role.
  EXPECT_EQ(roles.agentRoles().dump(), R"({"cc":"","ling":"队长"})");
  EXPECT_EQ(roles.effectiveRole("cc"), "架构师，负责技术分析和安全审计");
  EXPECT_EQ(roles.effectiveRole("codex"), "编码员，负责代码实现和文档");
  EXPECT_EQ(roles.effectiveRole("ling"), "队长");
  // Reading never rewrites the stored value.
  EXPECT_EQ(*store->getItem(kAgentRolesKey), R"({"cc":"","codex":42,"ling":"队长"})");

  auto before = roles.revision();
  // Saving writes the filtered map plus the new entry as one value, so the dropped non-string
  // entry leaves the store only at this point.
  roles.saveAgentRole("hermes", "侦探");
  EXPECT_EQ(*store->getItem(kAgentRolesKey), R"({"cc":"","ling":"队长","hermes":"侦探"})");
  EXPECT_GT(roles.revision(), before);
  EXPECT_EQ(changes, 1);
}

TEST(Roles, UnreadableValuesGiveNoRolesAndAreKeptAsideBeforeTheNextSave) {
  // None of these is an object of strings; the last holds a number next to a valid string, and it
  // is still copied aside whole.
  for (const char* stored : {"not json", "[]", "\"cc\"", "null", R"({"cc":7,"ling":"队长"})"}) {
    auto store = LocalStore::inMemory();
    store->setItem(kAgentRolesKey, stored);
    // The clock is fixed at 1234, so the copy lands under the key suffix ".unreadable-1234"
    // checked below.
    AgentRoles roles(*store, {}, [] { return int64_t{1234}; });
    // Values without "ling" give an empty map, so ling's role comes from its default; the last
    // value keeps ling's string and is skipped here.
    if (std::string_view(stored).find("ling") == std::string_view::npos) {
      EXPECT_TRUE(roles.agentRoles().empty()) << stored;
      EXPECT_EQ(roles.effectiveRole("ling"), "总调度官，负责协调团队") << stored;
    }
    roles.saveAgentRole("hermes", "侦探");
    EXPECT_EQ(store->getItem("orlinde-agent-roles.unreadable-1234"), stored);
    EXPECT_EQ(Json::parse(*store->getItem(kAgentRolesKey))["hermes"], "侦探") << stored;
  }
  // A full store refuses the save rather than overwrite what it could not set aside.
  auto store = LocalStore::inMemory();
  store->setItem(kAgentRolesKey, "not json");
  AgentRoles roles(*store, {}, [] { return int64_t{1234}; });
  // Four spare bytes cannot hold a copy of the unreadable value, so the save throws before the
  // role key is overwritten.
  store->setQuota(store->usedBytes() + 4);
  EXPECT_THROW(roles.saveAgentRole("hermes", "侦探"), StoreFullError);
  EXPECT_EQ(*store->getItem(kAgentRolesKey), "not json");
}

TEST(Roles, FullStoreRefusesTheSaveAndKeepsTheMap) {
  auto store = LocalStore::inMemory();
  AgentRoles roles(*store);
  roles.saveAgentRole("cc", "守门人");
  // The first save succeeded; with only four spare bytes the longer role cannot fit, and the throw
  // must leave both the in-memory map and the stored value at the earlier save.
  store->setQuota(store->usedBytes() + 4);
  EXPECT_THROW(roles.saveAgentRole("codex", "一个很长很长很长的角色描述"), StoreFullError);
  EXPECT_EQ(roles.agentRoles().dump(), R"({"cc":"守门人"})");
  EXPECT_EQ(*store->getItem(kAgentRolesKey), R"({"cc":"守门人"})");
}

}  // namespace
}  // namespace orlinde
