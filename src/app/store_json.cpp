#include "app/store_json.hpp"

namespace orlinde {

Json read_json(LocalStore& store, const std::string& key, const Json& fallback) {
  auto text = store.getItem(key);
  if (!text) return fallback;
  auto parsed = parse_json(*text);
  return parsed ? *parsed : fallback;
}

Json read_record(LocalStore& store, const std::string& key, const Json& defaults) {
  return overlay(defaults, read_json(store, key, Json()));
}

bool try_set_item(LocalStore& store, const std::string& key, const std::string& value) {
  try {
    store.setItem(key, value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool write_json(LocalStore& store, const std::string& key, const Json& value) {
  return try_set_item(store, key, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool marker_set(LocalStore& store, const std::string& key) {
  auto v = store.getItem(key);
  return v && *v == "true";
}

bool set_marker(LocalStore& store, const std::string& key) { return try_set_item(store, key, "true"); }

}  // namespace orlinde
