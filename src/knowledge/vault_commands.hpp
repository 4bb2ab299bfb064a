// The bridge commands of the knowledge settings tab for the vault:
// "vault.storedPath", "vault.connect", "vault.disconnect", "vault.validate",
// "vault.getConfig", "vault.setConfig", "vault.getStats", "vault.getTree".
// Connecting and disconnecting announce "vault.changed" {vaultPath}.
// Thread: loop thread only.
#pragma once

namespace orlinde {

struct AppContext;
class ObsidianVault;
class SafetyService;

// `vault` and `safety` must outlive the bridge.
void register_vault_commands(AppContext& ctx, SafetyService& safety, ObsidianVault& vault);

}  // namespace orlinde
