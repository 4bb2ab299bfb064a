/*
 * Checks the text helpers shared by the converters against literal expected output. Covered are
 * number formatting, UTF-8 repair together with its precomputed length, whitespace folding and
 * trimming that count U+00A0 and U+3000 as spaces, Base64 with padding, and the spelling out of
 * ligature code points.
 */
#include "knowledge/convert/text_util.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orlinde {
namespace {

// Plain decimal is used from 1e-6 up to just below 1e21, and exponent form outside that range.
// 1e20 is written in full while 1e21 becomes '1e+21', and negative zero prints as '0'.
TEST(FormatNumber, WritesShortestDigitsInJavaScriptNotation) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {-1.25, "-1.25"},
      {-0.0, "0"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {0.000001, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {45292, "45292"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

// A cut-off sequence such as E4 B8 becomes a single U+FFFD. For ED A0 80 and the overlong C0 AF,
// each byte that cannot continue the sequence becomes its own replacement.
TEST(RepairUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 中文", "plain 中文"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                            // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not a valid subpart
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repair_utf8(c.in), c.out);
    // The length must equal the size of the repaired output, for example 3 for the truncated
    // two-byte input.
    EXPECT_EQ(repaired_utf8_length(c.in), c.out.size());
  }
}

TEST(Whitespace, FoldsAndTrimsNoBreakAndIdeographicSpaces) {
  EXPECT_EQ(fold_whitespace("a \t\n\xC2\xA0 b\xE3\x80\x80\xE3\x80\x80" "c"), "a b c");
  EXPECT_EQ(trim_whitespace("\xE3\x80\x80 中 文\xC2\xA0\n"), "中 文");
  EXPECT_FALSE(has_non_whitespace(" \xC2\xA0\xE3\x80\x80\t"));
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
}

TEST(UnfoldLigatures, WritesTheLettersOfEachLigature) {
  EXPECT_EQ(unfold_ligatures("o\uFB03ce \uFB00 \uFB01nd \uFB02ow wa\uFB04e \uFB05ar \uFB06op"),
            "office ff find flow waffle star stop");
  // Neighbours in the same block and broken sequences are left alone.
  EXPECT_EQ(unfold_ligatures("\uFB07\uFB13 \xEF\xAC"), "\uFB07\uFB13 \xEF\xAC");
  EXPECT_EQ(unfold_ligatures("plain 中文"), "plain 中文");
}

}  // namespace
}  // namespace orlinde
