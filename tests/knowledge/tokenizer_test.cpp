#include "knowledge/tokenizer.hpp"

#include <gtest/gtest.h>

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

TEST(TokenizeKnowledgeText, CountsCodePoints) {
  EXPECT_EQ(count_code_points("transformer"), 11u);
  EXPECT_EQ(count_code_points("电站😀"), 3u);
  EXPECT_EQ(code_point_prefix_bytes("电站😀x", 2), 6u);
  EXPECT_EQ(code_point_prefix_bytes("ab", 5), 2u);
}

}  // namespace
}  // namespace orlinde
