/*
 * Wraps LocalStore with the shared JSON conventions: reads fall back to a given value when a key
 * is absent or unparsable, writes store compact JSON, and markers are the literal "true". Raising
 * writers pass store errors through, while the try forms swallow them.
 */
#include "app/store_json.hpp"

namespace orlinde {
namespace {

// No indentation, and invalid UTF-8 is replaced rather than making dump throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Json read_json(LocalStore& store, const std::string& key, const Json& fallback) {
  auto text = store.getItem(key);
  if (!text) return fallback;
  auto parsed = parse_json(*text);
  return parsed ? *parsed : fallback;
}

Json read_record(LocalStore& store, const std::string& key, const Json& defaults) {
  // A null Json stands for an absent or unparsable value and goes to overlay as is.
  return overlay(defaults, read_json(store, key, Json()));
}

void write_json(LocalStore& store, const std::string& key, const Json& value) { store.setItem(key, compact(value)); }

void set_item(LocalStore& store, const std::string& key, const std::string& value) { store.setItem(key, value); }

void set_marker(LocalStore& store, const std::string& key) { store.setItem(key, "true"); }

bool try_set_item(LocalStore& store, const std::string& key, const std::string& value) {
  try {
    store.setItem(key, value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool try_write_json(LocalStore& store, const std::string& key, const Json& value) {
  return try_set_item(store, key, compact(value));
}

std::string keep_unreadable(LocalStore& store, const std::string& key, const std::string& raw, int64_t nowMs) {
  // For key "k" at 1000 ms this tries "k.unreadable-1000", then "k.unreadable-1000-2", "-3" and so
  // on while each is taken.
  std::string aside = key + ".unreadable-" + std::to_string(nowMs);
  // Two damaged values set aside in one millisecond must not overwrite each other.
  for (int n = 2; store.getItem(aside); ++n) aside = key + ".unreadable-" + std::to_string(nowMs) + "-" + std::to_string(n);
  store.setItem(aside, raw);
  return aside;
}

bool marker_set(LocalStore& store, const std::string& key) {
  auto v = store.getItem(key);
  // Values such as "True" or "1" read as unset.
  return v && *v == "true";
}

}  // namespace orlinde
