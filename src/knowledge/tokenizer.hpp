// The tokenizer shared by documents and queries of the knowledge index, and
// the Unicode helpers around it. Tokens are lower-cased (full Unicode mapping),
// split at white space and a fixed set of punctuation, and every CJK ideograph
// stands alone. Lengths and cuts elsewhere in the index count code points.
// Thread: any (pure functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"

namespace orlinde {

// Full Unicode lower-case mapping of UTF-8 text (root locale, final sigma
// included). Invalid UTF-8 bytes become U+FFFD.
std::string lower_case_text(std::string_view text);
// The same into `out`, whose buffer is reused.
void lower_case_into(std::string& out, std::string_view text);

std::vector<std::string> tokenize_knowledge_text(std::string_view text);

// Decodes one code point at `i` (advancing it); invalid bytes give U+FFFD.
char32_t decode_utf8(std::string_view s, size_t& i);
// The same, with the three-byte sequences of CJK text decoded inline.
inline char32_t decode_utf8_fast(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
      const auto cp = static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F));
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        i += 3;
        return cp;
      }
    }
  }
  return decode_utf8(s, i);
}
size_t count_code_points(std::string_view s);
// The byte length of the first `n` code points of `s` (all of it when shorter).
size_t code_point_prefix_bytes(std::string_view s, size_t n);

bool is_cjk_ideograph(char32_t cp);
bool is_token_separator(char32_t cp);

namespace detail {
struct AsciiSeparators {
  bool table[128] = {};
  constexpr AsciiSeparators() {
    for (int c = 9; c <= 13; ++c) table[c] = true;
    for (char c : std::string_view(" ,.!?;:\"'[]{}")) table[static_cast<unsigned char>(c)] = true;
  }
};
inline constexpr AsciiSeparators kAsciiSeparators;
}  // namespace detail

inline bool is_ascii_separator(unsigned char c) { return detail::kAsciiSeparators.table[c]; }

// Calls `fn(std::string_view token)` for each token of text that is already
// lower-cased; the view lives only during the call.
template <typename F>
void for_each_token_of_lowered(std::string_view lowered, F&& fn) {
  size_t start = 0, i = 0;
  const size_t n = lowered.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(lowered[i]);
    if (c < 0x80) {
      if (is_ascii_separator(c)) {
        if (i > start) fn(lowered.substr(start, i - start));
        start = ++i;
      } else {
        ++i;
      }
      continue;
    }
    size_t at = i;
    char32_t cp = decode_utf8_fast(lowered, i);
    if (is_cjk_ideograph(cp)) {
      if (at > start) fn(lowered.substr(start, at - start));
      fn(lowered.substr(at, i - at));
      start = i;
    } else if (is_token_separator(cp)) {
      if (at > start) fn(lowered.substr(start, at - start));
      start = i;
    }
  }
  if (n > start) fn(lowered.substr(start, n - start));
}

}  // namespace orlinde
