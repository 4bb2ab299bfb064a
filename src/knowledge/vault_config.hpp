// `VaultConfig`: the vault configuration record stored under
// "orlinde-vault-config", read as defaults overlaid by the stored members
// (members of the wrong type keep their default; unknown members survive).
// `load_stored_vault_path` / `store_vault_path` keep the connected vault
// across runs and never fail.
// Thread: loop thread only (LocalStore).
#pragma once

#include <cstdint>
#include <string>

#include "platform/json.hpp"

namespace orlinde {

class LocalStore;

inline constexpr const char* kVaultConfigKey = "orlinde-vault-config";

// The range the settings offer for `maxSearchResults`; a stored value
// outside it (or a fraction) reads as the nearest value inside.
inline constexpr int64_t kMinSearchResults = 10;
inline constexpr int64_t kMaxSearchResults = 500;
int64_t clamp_max_search_results(double value);

struct VaultConfig {
  std::string vaultPath;
  bool enableConversion = true;
  bool enablePermissions = true;
  int64_t maxSearchResults = 100;
  Json extra = Json::object();  // members this version does not know
};

Json to_json(const VaultConfig& config);
// `stored` laid over `base`; a non-object gives `base`.
VaultConfig vault_config_from_json(const Json& stored, const VaultConfig& base = {});

// The stored `vaultPath`, or "" when the key is missing, unreadable or has none.
std::string load_stored_vault_path(LocalStore& store);
// Sets the stored record's `vaultPath` ("" forgets the vault); failures ignored.
void store_vault_path(LocalStore& store, const std::string& path);

}  // namespace orlinde
