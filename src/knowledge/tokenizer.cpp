#include "knowledge/tokenizer.hpp"
#include "platform/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace orlinde {

namespace {

constexpr char32_t kReplacement = 0xFFFD;


// Texts holding a capital sigma need the context-sensitive final-sigma rule;
// ICU applies it over the whole text.
std::string lower_with_icu(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  status = U_ZERO_ERROR;
  std::u16string src(static_cast<size_t>(len16), u'\0');
  u_strFromUTF8WithSub(src.data(), len16, nullptr, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  int32_t lowLen = u_strToLower(nullptr, 0, src.data(), len16, "", &status);
  status = U_ZERO_ERROR;
  std::u16string low(static_cast<size_t>(lowLen), u'\0');
  u_strToLower(low.data(), lowLen, src.data(), len16, "", &status);
  status = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, low.data(), lowLen, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(len8), '\0');
  u_strToUTF8(out.data(), len8, nullptr, low.data(), lowLen, &status);
  return out;
}

}  // namespace

char32_t decode_utf8(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t idx = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(idx);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}


size_t count_code_points(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decode_utf8(s, i);
    }
    ++n;
  }
  return n;
}

size_t code_point_prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decode_utf8(s, i);
    }
    --n;
  }
  return i;
}

bool is_cjk_ideograph(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0xF900 && cp <= 0xFAFF);
}

bool is_token_separator(char32_t cp) {
  if (cp < 0x80) return is_ascii_separator(static_cast<unsigned char>(cp));
  switch (cp) {
    // Unicode white space beyond ASCII.
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
    // Fullwidth and CJK punctuation.
    case 0xFF0C: case 0x3002: case 0xFF01: case 0xFF1F: case 0x3001: case 0xFF1B: case 0xFF1A:
    case 0xFF08: case 0xFF09: case 0x3010: case 0x3011: case 0x300A: case 0x300B: case 0x3008:
    case 0x3009: case 0x300C: case 0x300D: case 0x300E: case 0x300F: case 0x2014: case 0x2026:
    case 0x00B7:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string lower_case_text(std::string_view text) {
  std::string out;
  lower_case_into(out, text);
  return out;
}

void lower_case_into(std::string& out, std::string_view text) {
  out.clear();
  out.reserve(text.size());
  const size_t n = text.size();
  // Bytes that stay as they are (most of them: lower-case ASCII, ideographs,
  // characters without a lower-case form) are copied a run at a time.
  size_t run = 0;
  auto flush = [&](size_t upTo) {
    out.append(text.data() + run, upTo - run);
  };
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen ASCII bytes at a time: skipped when none is upper case, else
    // lowered in one step.
    if (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      if (_mm_movemask_epi8(v) == 0) {
        const __m128i upper =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
        if (_mm_movemask_epi8(upper) != 0) {
          flush(i);
          const size_t at = out.size();
          out.resize(at + 16);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + at),
                           _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
          run = i + 16;
        }
        i += 16;
        continue;
      }
    }
#endif
    const auto c = static_cast<unsigned char>(text[i]);
    // Lead bytes E3 to E9 with two continuation bytes: U+3000 to U+9FFF (CJK
    // punctuation, kana, ideographs), none of which has a lower-case form.
    if (c >= 0xE3 && c <= 0xE9 && n - i >= 3 && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        flush(i);
        out.push_back(static_cast<char>(c + 32));
        run = ++i;
      } else {
        ++i;
      }
      continue;
    }
    const size_t at = i;
    const char32_t cp = decode_utf8_fast(text, i);
    if (cp == 0x03A3) {
      out = lower_with_icu(text);
      return;
    }
    if (is_cjk_ideograph(cp)) continue;
    const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    // U+FFFD also stands for invalid bytes, which must not be copied.
    if (lower == cp && cp != kReplacement && cp != 0x0130) continue;
    flush(at);
    if (cp == 0x0130) {
      // The one unconditional full mapping that differs from the simple one.
      out.append("i\xCC\x87");
    } else {
      append_utf8(out, lower);
    }
    run = i;
  }
  flush(n);
}

std::vector<std::string> tokenize_knowledge_text(std::string_view text) {
  std::vector<std::string> tokens;
  std::string lowered = lower_case_text(text);
  for_each_token_of_lowered(lowered, [&](std::string_view t) { tokens.emplace_back(t); });
  return tokens;
}

}  // namespace orlinde
