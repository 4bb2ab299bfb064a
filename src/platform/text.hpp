// Small text rules shared by every subsystem, one copy each: trimming as
// JavaScript's String.prototype.trim does it, ASCII-only case folding (for
// protocol names, header names and schemes, never for user text), a
// comparison whose time does not depend on where two secrets differ, and
// standard Base64.
// Thread: any.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orlinde {

// JavaScript's white space and line terminators: tab, line feed, vertical tab,
// form feed, carriage return, space, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 and U+FEFF.
bool is_js_space(char32_t cp);
// Byte length of the white space whose UTF-8 encoding begins at `s[i]`; 0
// when there is none (or `i` is past the end).
size_t js_space_at(std::string_view s, size_t i);
// Byte length of the white space whose UTF-8 encoding ends just before `s[end]`.
size_t js_space_before(std::string_view s, size_t end);
std::string_view trim_js(std::string_view s);
inline bool is_blank_js(std::string_view s) { return trim_js(s).empty(); }

// Inline, so that the small host libraries can use them without the platform library.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
// True when `s` begins with `prefix`, ASCII letters compared without case.
inline bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Equality whose running time depends only on the lengths, for comparing a
// presented secret with the expected one.
bool constant_time_equals(std::string_view a, std::string_view b);

// Base64 with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);
// nullopt unless `text` is well-formed padded Base64 (no white space).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orlinde
