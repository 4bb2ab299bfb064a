#include "knowledge/tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>

namespace orlinde {
namespace {

using Tokens = std::vector<std::string>;

TEST(TokenizeKnowledgeText, SplitsLowerCasesAndIsolatesIdeographs) {
  struct Case {
    const char* text;
    Tokens tokens;
  } cases[] = {
      {"Hello世界, foo-bar", {"hello", "世", "界", "foo-bar"}},
      {"", {}},
      {"  \t\r\n ", {}},
      // Separators: ASCII punctuation of the fixed set, fullwidth and CJK marks.
      {"a,b.c!d?e;f:g\"h'i[j]k{l}m", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"}},
      {"甲，乙。丙！丁？戊、己；庚：辛（壬）癸", {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"}},
      {"x【y】z《w》v〈u〉t「s」r『q』p—o…n·m", {"x", "y", "z", "w", "v", "u", "t", "s", "r", "q", "p", "o", "n", "m"}},
      // Punctuation outside the set stays inside tokens.
      {"#tag *bold* snake_case a/b (x) a|b `code`", {"#tag", "*bold*", "snake_case", "a/b", "(x)", "a|b", "`code`"}},
      // Unicode white space beyond ASCII: no-break, ideographic space, BOM, thin space.
      {"a\u00A0b\u3000c\uFEFFd\u2009e\u202Ff", {"a", "b", "c", "d", "e", "f"}},
      // Carriage returns separate like any white space.
      {"line\r\nnext", {"line", "next"}},
      // Unicode lower-casing, not ASCII only; the final sigma takes its own form.
      {"ÄÖÜ ΟΔΟΣ Straße", {"äöü", "οδος", "straße"}},
      {"İstanbul", {"i\u0307stanbul"}},
      // Extension A and compatibility ideographs are single tokens too; kana runs are not.
      {"\u3400\uF900ひらがな", {"\u3400", "\uF900", "ひらがな"}},
      // Invalid bytes become U+FFFD, also amid text that is copied unchanged.
      {"ab\xFF\xC3" "cd É电\xE7\x94", {"ab\uFFFD\uFFFDcd", "é", "电", "\uFFFD"}},
      {"\xEF\xBF\xBDok", {"\uFFFDok"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenize_knowledge_text(c.text), c.tokens) << c.text;
  }
}

TEST(TokenizeKnowledgeText, LowerCasingHoldsAtEveryOffsetOfLongMixedText) {
  // Pieces and their lower-case forms; any sequence of them lowers piece by
  // piece, wherever the pieces fall against the lowering's sixteen-byte steps.
  const std::pair<const char*, const char*> pieces[] = {
      {"A", "a"},
      {"z", "z"},
      {"Hello World, THE end ", "hello world, the end "},
      {"0123456789abcdefXYZ", "0123456789abcdefxyz"},
      {" ", " "},
      {"É", "é"},
      {"电站", "电站"},
      {"ひらがな", "ひらがな"},
      {"\u3000。", "\u3000。"},
      {"\u33FF\u3400\u9FFF", "\u33FF\u3400\u9FFF"},
      {"Ω", "ω"},
      {"İ", "i\u0307"},
      {"Ⱥ", "ⱥ"},
      {"\uA640", "\uA641"},  // Cyrillic beyond the ideographs keeps its case mapping
      {"ＡＢ", "ａｂ"},
      {"😀", "😀"},
      {"\xFF", "\uFFFD"},
      {"\xE7\x94", "\uFFFD"},
      {"\xE4\xB8", "\uFFFD"},
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 80);
  for (int round = 0; round < 3000; ++round) {
    std::string text, expected;
    for (int k = length(rng); k > 0; --k) {
      const auto& [piece, lowered] = pieces[pick(rng)];
      text += piece;
      expected += lowered;
    }
    ASSERT_EQ(lower_case_text(text), expected) << text;
  }
}

TEST(TokenizeKnowledgeText, CountsCodePoints) {
  EXPECT_EQ(count_code_points("transformer"), 11u);
  EXPECT_EQ(count_code_points("电站😀"), 3u);
  EXPECT_EQ(code_point_prefix_bytes("电站😀x", 2), 6u);
  EXPECT_EQ(code_point_prefix_bytes("ab", 5), 2u);
}

}  // namespace
}  // namespace orlinde
