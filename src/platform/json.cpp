/*
 * Parses JSON from outside only after a one-pass bracket-depth check, so text nested deeper than
 * the limit is refused before the recursive parser sees it. overlay starts from a copy of the
 * defaults and lets each top-level member of stored win.
 */
#include "platform/json.hpp"

namespace orlinde {

bool json_nesting_exceeds(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<Json> parse_json(std::string_view text, size_t maxDepth) {
  if (json_nesting_exceeds(text, maxDepth)) return std::nullopt;
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Json overlay(const Json& defaults, const Json& stored) {
  if (!stored.is_object()) return defaults;
  Json out = defaults.is_object() ? defaults : Json::object();
  // Only top-level members are merged: a nested object in stored replaces the whole default value
  // for that name.
  for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace orlinde
