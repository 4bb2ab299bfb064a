/*
 * Converts the vault configuration record to and from JSON, and reads or updates only the stored
 * `vaultPath` member in the local store. Reading starts from a base record and lays each stored
 * member of the right type over it. A member of the wrong type keeps the base value, while
 * unrecognised members go into `extra` and are written back out by `to_json`.
 */
#include "knowledge/vault_config.hpp"

#include "app/local_store.hpp"
#include "app/store_json.hpp"

namespace orlinde {

Json to_json(const VaultConfig& c) {
  Json out = Json::object();
  out["vaultPath"] = c.vaultPath;
  out["enableConversion"] = c.enableConversion;
  out["enablePermissions"] = c.enablePermissions;
  out["maxSearchResults"] = c.maxSearchResults;
  // Unknown members come after the known ones and never overwrite them, so an `extra` entry named
  // "vaultPath" is dropped.
  for (auto& [key, value] : c.extra.items())
    if (!out.contains(key)) out[key] = value;
  return out;
}

int64_t clamp_max_search_results(double value) {
  // The negated comparison also sends NaN to the minimum; e.g. 3 gives 10, 750.0 gives 500 and
  // 42.9 truncates to 42.
  if (!(value >= static_cast<double>(kMinSearchResults))) return kMinSearchResults;
  if (value >= static_cast<double>(kMaxSearchResults)) return kMaxSearchResults;
  return static_cast<int64_t>(value);
}

VaultConfig vault_config_from_json(const Json& stored, const VaultConfig& base) {
  VaultConfig c = base;
  if (!stored.is_object()) return c;
  for (auto& [key, value] : stored.items()) {
    if (key == "vaultPath") {
      if (value.is_string()) c.vaultPath = value.get<std::string>();
    } else if (key == "enableConversion") {
      if (value.is_boolean()) c.enableConversion = value.get<bool>();
    } else if (key == "enablePermissions") {
      if (value.is_boolean()) c.enablePermissions = value.get<bool>();
    } else if (key == "maxSearchResults") {
      // Compared as a double: a stored 1e300 or 2^64-1 must clamp, not wrap.
      if (value.is_number()) c.maxSearchResults = clamp_max_search_results(value.get<double>());
    } else {
      c.extra[key] = value;
    }
  }
  return c;
}

std::string load_stored_vault_path(LocalStore& store) {
  try {
    Json stored = read_json(store, kVaultConfigKey, Json());
    if (stored.is_object() && stored.contains("vaultPath") && stored["vaultPath"].is_string())
      return stored["vaultPath"].get<std::string>();
  } catch (...) {
  }
  return {};
}

void store_vault_path(LocalStore& store, const std::string& path) {
  try {
    // The read-modify-write keeps every other stored member; a stored non-object is replaced by an
    // object holding only the path.
    Json stored = read_json(store, kVaultConfigKey, Json::object());
    if (!stored.is_object()) stored = Json::object();
    stored["vaultPath"] = path;
    write_json(store, kVaultConfigKey, stored);
  } catch (...) {
  }
}

}  // namespace orlinde
