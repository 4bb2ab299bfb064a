/*
 * Checks the text helpers against tables of inputs and expected outputs. The helpers are
 * JavaScript-style white-space trimming over UTF-8, ASCII-only case folding and prefix tests, and
 * equality comparison that is sensitive to length. It also checks padded standard Base64, which
 * must round-trip and must reject malformed text.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace orlinde {
namespace {

TEST(Text, TrimsTheJavaScriptWhiteSpaceSet) {
  // Each row pairs a UTF-8 input with the string trim_js must return. The rows cover multi-byte
  // white space, code points that must be kept, and cut sequences that must be neither trimmed nor
  // dropped.
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\fkey\f\v\n\r\t ", "key"},
      {"\xE3\x80\x80\xE3\x80\x80", ""},                             // ideographic spaces only
      {"\xC2\xA0sk-1\xEF\xBB\xBF", "sk-1"},                         // no-break space, byte-order mark
      {"\xE2\x80\xA8" "a b\xE2\x80\xA9", "a b"},                 // line and paragraph separators
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\x1C" "x\x1F", "\x1C" "x\x1F"},                             // nor are the ASCII separators
      {"\xC2", "\xC2"},                                             // a cut sequence stays
      {"\xE3\x80", "\xE3\x80"},
      {"\xE4\xB8\xAD\xE6\x96\x87 ", "\xE4\xB8\xAD\xE6\x96\x87"},    // "中文"
  };
  // Streaming the input into the failure message identifies the row, since the rows carry no
  // names.
  for (const auto& c : cases) EXPECT_EQ(trim_js(c.in), c.out) << c.in;
  // is_blank_js is expected to agree with trim_js: it is true exactly when trimming leaves
  // nothing, here for a multi-byte space mixed with ASCII ones.
  EXPECT_TRUE(is_blank_js("\xE3\x80\x80 \t"));
  EXPECT_FALSE(is_blank_js("\xE3\x80\x80."));
}

TEST(Text, AsciiCaseAndConstantTimeCompare) {
  // Only the bytes A to Z change, and bytes inside multi-byte sequences pass through, so the
  // result is still valid UTF-8.
  EXPECT_EQ(ascii_lower("HTTPS://Example.COM/\xC3\x84"), "https://example.com/\xC3\x84");  // "Ä" untouched
  EXPECT_TRUE(ascii_iequals("Authorization", "aUTHORIZATION"));
  EXPECT_FALSE(ascii_iequals("Authorization", "Authorizatio"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_TRUE(ascii_istarts_with("Bearer xyz", "bearer"));
  EXPECT_FALSE(ascii_istarts_with("Bear", "bearer"));
  EXPECT_TRUE(constant_time_equals("token", "token"));
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("token", "tokeN"));
  // Strings of unequal length must compare false even when one is a prefix of the other.
  EXPECT_FALSE(constant_time_equals("token", "token2"));
  EXPECT_FALSE(constant_time_equals("", "x"));
}

TEST(Text, Base64RoundTripsAndRefusesMalformedText) {
  struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  // Every row is checked in both directions, so encoding and decoding must agree on padding.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  // Each string breaks one rule: short or excess padding, no padding, embedded white space, the
  // URL-safe alphabet, padding in the middle or at the start. In "Zh==" the leftover low bits of
  // the last character are nonzero: h is 100001, and only its top two bits fit the single byte.
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9", "Zh==", "Zm9=Zm9v", "Zm-_", "=Zm9"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace orlinde
