/*
 * Decodes UTF-8 one sequence at a time using the strict lead-byte and continuation ranges, and
 * uses that one decoder both to repair text and to measure the repaired size without building it.
 * The other helpers build new strings: ligatures spelled out as letters, whitespace runs folded,
 * and doubles written in JavaScript's number notation from the shortest round-trip digits of
 * std::to_chars.
 */
#include "knowledge/convert/text_util.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace orlinde {
namespace {

// Decodes one UTF-8 sequence at `s[i]`. Returns its length when well formed,
// or the negated length of the maximal invalid subpart (at least 1).
int decode_one(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int need;
  uint32_t v;
  // lo and hi narrow the first continuation byte: after E0 it must be A0 or more (no overlong
  // forms), after ED at most 9F (no surrogates), after F0 at least 90, and after F4 at most 8F
  // (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the input, or by a bad byte at position k, is one invalid
    // subpart of k bytes. For example, E2 82 followed by 'A' returns -2, so both bytes become a
    // single U+FFFD and 'A' is read next.
    if (i + k >= s.size()) return -k;
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return -k;
    v = (v << 6) | (d & 0x3F);
  }
  *cp = v;
  return need + 1;
}

const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for ASCII runs.
    size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i >= bytes.size()) break;
    uint32_t cp;
    int n = decode_one(bytes, i, &cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += -n;
    }
  }
  return out;
}

size_t repaired_utf8_length(std::string_view bytes) {
  size_t total = 0, i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    int n = decode_one(bytes, i, &cp);
    if (n > 0) {
      total += n;
      i += n;
    } else {
      // Each invalid subpart costs the three bytes of U+FFFD.
      total += 3;
      i += -n;
    }
  }
  return total;
}

std::string unfold_ligatures(std::string text) {
  // U+FB00-U+FB06 are EF AC 80-86 in UTF-8.
  size_t hit = text.find("\xEF\xAC");
  while (hit != std::string::npos && !(hit + 2 < text.size() && static_cast<unsigned char>(text[hit + 2]) >= 0x80 &&
                                       static_cast<unsigned char>(text[hit + 2]) <= 0x86))
    hit = text.find("\xEF\xAC", hit + 2);
  if (hit == std::string::npos) return text;
  // Indexed by the third byte minus 0x80; U+FB05 and U+FB06 both become "st".
  static const char* const kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c2 >= 0x80 && c2 <= 0x86 && text[i] == '\xEF' && text[i + 1] == '\xAC') {
      out += kLetters[c2 - 0x80];
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string fold_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t w = whitespace_length(s, i);
    if (w == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // A run of any length becomes one space, at the start or end too; nothing is trimmed.
    out.push_back(' ');
    i += w;
    while (i < s.size() && (w = whitespace_length(s, i)) != 0) i += w;
  }
  return out;
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0) return "0";
  char buf[64];
  // Scientific to_chars gives the shortest digits that read back to the value, e.g. 1234.5 as
  // "1.2345e+03"; the mantissa digits and the exponent are then laid out by hand.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int k = static_cast<int>(digits.size());
  // Trace: 1234.5 gives digits "12345", exp10 3, n 4 and k 5, so the second branch writes
  // "1234.5"; 1e-5 gives n -4 and "0.00001"; 1e-7 gives n -6 and falls through to "1e-7".
  int n = exp10 + 1;  // value = 0.digits × 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n);
    out.push_back('.');
    out += digits.substr(n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(-n, '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace orlinde
