/*
 * Text helpers over UTF-8 bytes: the whitespace set of JavaScript's trim, by code point and by
 * encoded bytes, trimming with it, comparison without an early exit, and padded base64 in the
 * standard alphabet. The byte-level space helpers return the byte length of the space found, or 0,
 * and trim_js steps by those lengths from both ends.
 */
#include "platform/text.hpp"

#include <array>
#include <cstdint>

namespace orlinde {

bool is_js_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Returns 1, 2 or 3 for a space starting at byte i, else 0. ASCII covers tab to carriage return
// and space. The lead byte 0xC2 then 0xA0 is U+00A0, and every other space in is_js_space is three
// bytes long.
size_t js_space_at(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = byte(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  size_t left = s.size() - i;
  if (c == 0xC2) return left >= 2 && byte(1) == 0xA0 ? 2 : 0;
  if (left < 3) return 0;
  unsigned char b1 = byte(1), b2 = byte(2);
  switch (c) {
    case 0xE1: return b1 == 0x9A && b2 == 0x80 ? 3 : 0;                     // U+1680
    case 0xE3: return b1 == 0x80 && b2 == 0x80 ? 3 : 0;                     // U+3000
    case 0xEF: return b1 == 0xBB && b2 == 0xBF ? 3 : 0;                     // U+FEFF
    case 0xE2:
      // Under E2 80, bytes 80 to 8A are U+2000 to U+200A, and A8, A9 and AF are U+2028, U+2029 and
      // U+202F.
      if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;                               // U+205F
    default:
      return 0;
  }
}

// An ASCII last byte is checked alone. Otherwise a 2- or 3-byte space must start at end-2 or end-3
// and run exactly to end.
size_t js_space_before(std::string_view s, size_t end) {
  if (end == 0 || end > s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return js_space_at(s, end - 1);
  if (end >= 2 && js_space_at(s, end - 2) == 2) return 2;
  if (end >= 3 && js_space_at(s, end - 3) == 3) return 3;
  return 0;
}

std::string_view trim_js(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = js_space_at(s, b);
    if (!n) break;
    b += n;
  }
  // Stopping at b means a string of nothing but spaces comes out empty.
  while (e > b) {
    size_t n = js_space_before(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The lengths are no secret; the contents are compared in full either way.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // Differences are ORed, so the loop never stops early. For "ab" against "ac", diff ends as
  // 'b'^'c', which is 1.
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each alphabet byte maps to its 6-bit value and any other byte to -1, computed at compile time.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for every started group of 3 bytes: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    // One leftover byte 0x4D gives v 0x4D0000, which encodes as "TQ==". Two leftover bytes give
    // three characters and one '='.
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Unpadded input is rejected; the empty string decodes to an empty result.
  if (text.size() % 4) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t pad = 0;
    // Padding is read only in the last group; an '=' anywhere else maps to -1 and fails.
    if (last) pad = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : kReverse[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Bits that the padding cuts off must be zero, so each text has one meaning.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return std::nullopt;
    // A group yields 3, 2 or 1 bytes for 0, 1 or 2 padding characters.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace orlinde
