/*
 * Table-driven checks of the pure chat rules. They cover greeting and discussion-call detection on
 * sample texts, the dispatcher's coordination note built from mentioned ids, the canned reply rows
 * for each speaker, and the role each history message takes in a model prompt.
 */
#include "agents/group_chat_rules.hpp"

#include <gtest/gtest.h>

namespace orlinde {
namespace {

TEST(GroupChatRules, GreetingsAndCallsForDiscussion) {
  struct Row {
    const char* text;
    bool greeting;
    bool discussion;
  };
  // Each row gives the expected result of both detectors, so one text can be a greeting, a call
  // for discussion, both, or neither; the empty text is neither.
  const Row rows[] = {
      {"大家好", true, false},
      {"早", true, false},
      {"早饭吃了吗", true, false},  // anything that begins with "早"
      {"Hi team", true, false},
      {"HEY!", true, false},
      {"hello", true, false},
      {"hi_there", false, false},  // "_" is a word character
      {"History of the grid", false, false},
      {"Highway", false, false},
      {"say hello", false, false},
      {"嗨，在吗", true, false},
      {"大家觉得这个方案怎么样？", false, true},
      {"各位对此有什么建议", true, true},
      {"你们\n觉得呢", false, false},      // "." does not cross a line break
      {"这样做你觉得可以吗", false, true},  // the question form at the end
      {"觉得可以吗\n好", false, false},     // the question must end the text
      {"你觉得呢？", false, true},
      {"我们讨论一下", false, false},
      {"", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_greeting(row.text), row.greeting);
    EXPECT_EQ(is_discussion_call(row.text), row.discussion);
  }
}

TEST(GroupChatRules, CoordinationNoteNamesEveryoneButTheDispatcher) {
  EXPECT_EQ(coordination_note({"cc", "codex"}), "收到，我来协调@CC @Codex一起处理。");
  // Only "ling" is dropped. Duplicates stay in their order, and ids appear as display names, so
  // "hermes" twice yields @小黑 on both sides of @阿岚.
  EXPECT_EQ(coordination_note({"ling", "hermes", "boss", "hermes"}), "收到，我来协调@小黑 @阿岚 @小黑一起处理。");
  EXPECT_EQ(coordination_note({"ling"}), "");
}

TEST(GroupChatRules, CannedTablesHaveTheFourSpeakersRows) {
  EXPECT_EQ(canned_lines("codex", false)[0], "🖐️ 代码环境就绪。");
  EXPECT_EQ(canned_lines("flash", true)[2], "需要落实执行标准和验收条件。");
  EXPECT_EQ(canned_lines("hermes", false)[2], "准备好了。");
}

TEST(GroupChatRules, PromptRolesFollowTheAuthor) {
  GroupMessage boss{.agentId = "boss", .agentName = "阿岚", .content = "hi"};
  GroupMessage bot{.agentId = "wechat-bot", .agentName = "微信", .content = "外部"};
  GroupMessage ling{.agentId = "ling", .agentName = "小灵", .content = "好"};
  auto prompt = build_prompt("闪电", "助手", {boss, bot, ling}, boss);
  // Five entries: the system text, the three history messages, and the current message appended
  // again at the end.
  ASSERT_EQ(prompt.size(), 5u);
  EXPECT_EQ(prompt[0].content.substr(0, prompt[0].content.find('\n')), "你是闪电，Orlinde 的助手。");
  // Only the boss's messages become user turns; every other author, the external wechat-bot
  // included, becomes an assistant turn, prefixed with its display name.
  const char* roles[] = {"system", "user", "assistant", "assistant", "user"};
  for (size_t i = 0; i < prompt.size(); ++i) EXPECT_EQ(prompt[i].role, roles[i]) << i;
  EXPECT_EQ(prompt[2].content, "微信: 外部");
}

}  // namespace
}  // namespace orlinde
