// JSON type used everywhere: member order is kept as inserted, because stored
// records and request bodies have a fixed member order, and members are found
// by hash, so objects of any size parse in linear time (json_object.hpp).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/json_object.hpp"

namespace orlinde {

using Json = nlohmann::basic_json<OrderedHashMap>;

// Deeper nesting than any record of ours: a value nested this deep can only
// be hostile, and copying or printing it recurses once per level.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses text; nullopt when it is not valid JSON or nests arrays and objects
// deeper than `maxDepth`. Never throws.
std::optional<Json> parse_json(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// True when the arrays and objects of `text` nest deeper than `limit`
// (brackets inside strings do not count). One pass, no recursion; meant to
// run before parsing text from outside.
bool json_nesting_exceeds(std::string_view text, size_t limit);

// Lays `stored` over `defaults`: members missing in `stored` take the default,
// members the defaults do not know survive. Non-object `stored` gives `defaults`.
Json overlay(const Json& defaults, const Json& stored);

}  // namespace orlinde
