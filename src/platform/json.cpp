#include "platform/json.hpp"

namespace orlinde {

std::optional<Json> parse_json(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Json overlay(const Json& defaults, const Json& stored) {
  if (!stored.is_object()) return defaults;
  Json out = defaults.is_object() ? defaults : Json::object();
  for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace orlinde
