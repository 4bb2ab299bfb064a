/*
 * Finds version numbers in tool output with hand-written scanners, then compares and classifies
 * them. match_version looks for the pattern's prefix and uses triple_at to measure a three-part
 * number after it. compare_versions reads the numbers at the start of each text through
 * leading_triple, and version_status builds on that comparison.
 */
#include "setup/versions.hpp"

#include <array>
#include <cstdint>

namespace orlinde {

namespace {

constexpr size_t kSearchLimit = 64 * 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of "\d+\.\d+\.\d+" at `i`, 0 when it does not match there.
size_t triple_at(std::string_view s, size_t i) {
  size_t p = i;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (p >= s.size() || s[p] != '.') return 0;
      ++p;
    }
    size_t start = p;
    while (p < s.size() && is_digit(s[p])) ++p;
    // Each part needs at least one digit, so "1..2" and "1.2." give 0; "12.0.3-rc" at 0 gives 6,
    // stopping at the dash.
    if (p == start) return 0;
  }
  return p - i;
}

}  // namespace

std::optional<std::string> match_version(std::string_view text, VersionPattern pattern) {
  std::string_view s = text.substr(0, std::min(text.size(), kSearchLimit));
  std::string_view prefix = pattern == VersionPattern::Python ? "Python " : pattern == VersionPattern::VPrefixed ? "v" : "";
  // At least one character must follow the prefix, because a triple starts with a digit there.
  for (size_t i = 0; i + prefix.size() < s.size(); ++i) {
    if (s.compare(i, prefix.size(), prefix) != 0) continue;
    // A run of digits that fails from its first digit fails from every later
    // one too: skip the rest of the run.
    size_t at = i + prefix.size();
    size_t n = triple_at(s, at);
    if (n == 0) {
      // Only without a prefix can any digit start a match; e.g. in "12345." i moves to the last
      // digit and the loop's ++i steps past it.
      if (prefix.empty())
        while (i + 1 < s.size() && is_digit(s[i]) && is_digit(s[i + 1])) ++i;
      continue;
    }
    size_t end = at + n;
    // A suffix is taken only when the dash is followed by a non-space: "1.0.3-beta.2 x" gives
    // "1.0.3-beta.2", while "1.0.3- x" gives "1.0.3".
    if (pattern == VersionPattern::PlainWithSuffix && end + 1 < s.size() && s[end] == '-' && !is_space(s[end + 1])) {
      ++end;
      while (end < s.size() && !is_space(s[end])) ++end;
    }
    return std::string(s.substr(at, end - at));
  }
  return std::nullopt;
}

namespace {

std::array<uint64_t, 3> leading_triple(std::string_view v) {
  std::array<uint64_t, 3> out{0, 0, 0};
  if (triple_at(v, 0) == 0) return out;
  size_t p = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) ++p;
    uint64_t n = 0;
    while (p < v.size() && is_digit(v[p])) {
      // Once a part exceeds UINT64_MAX / 20, further digits are ignored so the value cannot wrap.
      n = n > UINT64_MAX / 20 ? n : n * 10 + static_cast<uint64_t>(v[p] - '0');
      ++p;
    }
    out[part] = n;
  }
  return out;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  auto x = leading_triple(a), y = leading_triple(b);
  for (int i = 0; i < 3; ++i) {
    if (x[i] < y[i]) return -1;
    if (x[i] > y[i]) return 1;
  }
  return 0;
}

std::string version_status(std::string_view detected, std::string_view target) {
  if (detected.empty() || detected == "0.0.0") return "not-installed";
  // E.g. "3.11.9" against "3.12.0" has minor 11 < 12 and gives low-version; an equal version
  // counts as installed.
  return compare_versions(detected, target) >= 0 ? "installed" : "low-version";
}

}  // namespace orlinde
