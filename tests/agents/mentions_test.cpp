#include "agents/mentions.hpp"

#include <gtest/gtest.h>

#include "agents/group_chat.hpp"
#include "agents/markdown.hpp"

namespace orlinde {
namespace {

using Ids = std::vector<std::string>;

Ids parse(std::string_view text) { return parse_mentions(text, GroupChat::mentionCandidates()); }

TEST(MentionScanner, FollowsThePatternWithJavaScriptWhiteSpace) {
  struct Row {
    const char* text;
    Ids ids;
  };
  const Row rows[] = {
      {"@CC，@codex 看看", {"cc", "codex"}},
      {"@小黑。", {"hermes"}},
      {"@小黑看看", {}},                               // no separator after the name
      {"@小黑\u3000看看", {"hermes"}},                 // ideographic space
      {"@小黑\u00a0看看", {"hermes"}},                 // no-break space
      {"@小黑\ufeff看看", {"hermes"}},                 // byte order mark counts as space
      {"@小黑\u2028", {"hermes"}},
      {"@@cc ", {}},                                   // the token is "@cc"
      {"mail@co", {}},                                 // "co" names nobody
      {"mail@codex", {"codex"}},                       // the pattern has no left boundary
      {"@cc @cc", {"cc", "cc"}},                       // repeats kept
      {"@HERMES @hei @Flash! @飞书?", {"hermes", "hermes", "flash", "feishu-bot"}},
      {"@ cc @", {}},                                  // "@" before space or at the end
      {"@nobody hello", {}},
      {"@cc\n@codex\t@ling", {"cc", "codex", "ling"}},
      {"@cc.@codex", {"cc", "codex"}},                 // "." ends a token; the next "@" starts anew
      {"@阿岚，", {"boss"}},
      {"@cc\xff @codex", {"codex"}},                   // an invalid byte is part of the token
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse(row.text), row.ids);
  }
}

TEST(MentionScanner, MatchesAreByteRangesThatResumeAfterEachOther) {
  std::string text = "@,x @a@b. @";
  auto found = find_mentions(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].token(text), ",x");  // the first character is taken whatever it is
  EXPECT_EQ(found[1].token(text), "a@b");
}

TEST(MentionScanner, SegmentsCarryTextMentionsAndBreaksForThePage) {
  Json s = mention_segments("a < b @hermes\n@unknown，ok\n", GroupChat::mentionCandidates());
  Json expected = Json::parse(R"([
    {"kind":"text","text":"a < b "},
    {"kind":"mention","text":"@小黑","agentId":"hermes","color":"#a78bfa"},
    {"kind":"break"},
    {"kind":"mention","text":"@unknown","agentId":null},
    {"kind":"text","text":"，ok"},
    {"kind":"break"}
  ])");
  EXPECT_EQ(s, expected);
  EXPECT_EQ(mention_segments("", GroupChat::mentionCandidates()), Json::array());
}

// Replies are drawn as rendered Markdown; their mentions are marked in the
// text between tags, never inside code, links or the tags themselves.
TEST(MentionScanner, MarksMentionsInRenderedReplies) {
  const auto marked = [](std::string_view md) {
    return mark_mentions_html(render_markdown(md), GroupChat::mentionCandidates());
  };
  const std::string bold = marked("**粗体** @hermes 看看");
  EXPECT_NE(bold.find("<strong>粗体</strong> <strong class=\"group-msg__mention\" data-agent=\"hermes\">@小黑</strong> 看看"),
            std::string::npos)
      << bold;
  const std::string unknown = marked("问 @nobody，好");
  EXPECT_NE(unknown.find("问 <strong class=\"group-msg__mention group-msg__mention--unknown\">@nobody</strong>，好"),
            std::string::npos)
      << unknown;
  for (const char* literal : {"`@cc`", "    @cc\n", "[@cc](https://example.com/@cc)"}) {
    std::string html = render_markdown(literal);
    EXPECT_EQ(mark_mentions_html(html, GroupChat::mentionCandidates()), html) << literal;
  }
}

}  // namespace
}  // namespace orlinde
