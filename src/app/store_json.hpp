// The conventions every service follows with `LocalStore`: JSON values read
// with defaults, records laid over their defaults (unknown members survive),
// whole-value writes, and "true" markers.
//
// Writes come in two kinds; pick by whether the user would care:
// - `write_json`, `set_item`, `set_marker`: a change the user made or relies
//   on (a setting, a login, a record the next start reads). On failure they
//   raise the store's own typed `Error` and the earlier value stays:
//   `StoreFullError` (code "QUOTA_EXCEEDED") when the store is full,
//   `StoreError` (code "STORE_ERROR") when SQLite refused. Let it reach the
//   bridge (the page gets it as the call's error) or turn it into the page's
//   failure state; never report the change as done.
// - `try_write_json`, `try_set_item`: bookkeeping whose loss nobody notices
//   (a last-seen time, a cache that is rebuilt). False when the store refused;
//   nothing is raised.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include "app/local_store.hpp"
#include "platform/json.hpp"

namespace orlinde {

// The stored JSON, or `fallback` when absent or not JSON.
Json read_json(LocalStore& store, const std::string& key, const Json& fallback);
// The stored object laid over `defaults`; `defaults` when absent, not JSON or not an object.
Json read_record(LocalStore& store, const std::string& key, const Json& defaults);

// Writes `value` as compact JSON; raises StoreFullError / StoreError.
void write_json(LocalStore& store, const std::string& key, const Json& value);
// setItem under the same contract (named here so every write reads alike).
void set_item(LocalStore& store, const std::string& key, const std::string& value);
// Writes the marker "true"; raises StoreFullError / StoreError.
void set_marker(LocalStore& store, const std::string& key);

// Best-effort forms: false (and nothing raised) when the store refused.
bool try_write_json(LocalStore& store, const std::string& key, const Json& value);
bool try_set_item(LocalStore& store, const std::string& key, const std::string& value);

// Keeps `raw`, a stored value of `key` that could not be read whole, under
// "<key>.unreadable-<nowMs>" where no later write of `key` reaches it, and
// returns that key. Raises like `set_item`: a caller about to overwrite `key`
// must not go on when this fails.
std::string keep_unreadable(LocalStore& store, const std::string& key, const std::string& raw, int64_t nowMs);

// True only when the key holds exactly "true".
bool marker_set(LocalStore& store, const std::string& key);

}  // namespace orlinde
