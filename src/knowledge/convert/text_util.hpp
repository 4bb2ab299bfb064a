// Small text helpers shared by the document readers: UTF-8 repair, the
// JavaScript notion of whitespace used by the Markdown rules, and the
// number rendering of spreadsheet cells.
// Thread: any (pure functions).
#pragma once

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace orlinde {

// `bytes` as valid UTF-8: every ill-formed sequence becomes U+FFFD (one per
// maximal invalid subpart, as browsers decode).
std::string repair_utf8(std::string_view bytes);
// Length in bytes of `repair_utf8(bytes)` without building it.
size_t repaired_utf8_length(std::string_view bytes);

// The Latin ligatures U+FB00-U+FB06 (ﬀ ﬁ ﬂ ﬃ ﬄ ﬅ ﬆ) replaced by their letters, so
// that a search for "office" finds the "oﬃce" of a typeset PDF.
std::string unfold_ligatures(std::string text);

// Length of the whitespace character at `s[i]` (JavaScript's \s set, NBSP and
// U+3000 included), or 0 when `s[i]` does not start one.
inline size_t whitespace_length(std::string_view s, size_t i) { return js_space_at(s, i); }
inline bool has_non_whitespace(std::string_view s) { return !is_blank_js(s); }
inline std::string trim_whitespace(std::string_view s) { return std::string(trim_js(s)); }
// Every run of whitespace replaced by one space.
std::string fold_whitespace(std::string_view s);

// The shortest decimal digits that read back to `value`, written as
// JavaScript writes numbers: plain notation for magnitudes in [1e-7, 1e21),
// exponent form ("1.5e+21", "1e-7") outside; -0 is "0".
std::string format_number(double value);

}  // namespace orlinde
