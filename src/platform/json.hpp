// JSON type used everywhere: member order is kept as inserted, because stored
// records and request bodies have a fixed member order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orlinde {

using Json = nlohmann::ordered_json;

// Parses text; nullopt when it is not valid JSON. Never throws.
std::optional<Json> parse_json(std::string_view text);

// Lays `stored` over `defaults`: members missing in `stored` take the default,
// members the defaults do not know survive. Non-object `stored` gives `defaults`.
Json overlay(const Json& defaults, const Json& stored);

}  // namespace orlinde
