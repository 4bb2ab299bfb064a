// The conventions every service follows with `LocalStore`: JSON values read
// with defaults, records laid over their defaults (unknown members survive),
// whole-value writes whose failure is caught, and "true" markers.
// Thread: loop thread only.
#pragma once

#include <string>

#include "app/local_store.hpp"
#include "platform/json.hpp"

namespace orlinde {

// The stored JSON, or `fallback` when absent or not JSON.
Json read_json(LocalStore& store, const std::string& key, const Json& fallback);
// The stored object laid over `defaults`; `defaults` when absent, not JSON or not an object.
Json read_record(LocalStore& store, const std::string& key, const Json& defaults);
// Writes `value` as compact JSON; false (and nothing raised) when the store refused.
bool write_json(LocalStore& store, const std::string& key, const Json& value);
// setItem that reports failure as false instead of raising.
bool try_set_item(LocalStore& store, const std::string& key, const std::string& value);
// True only when the key holds exactly "true".
bool marker_set(LocalStore& store, const std::string& key);
bool set_marker(LocalStore& store, const std::string& key);

}  // namespace orlinde
