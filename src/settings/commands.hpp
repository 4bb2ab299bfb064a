// The settings page's bridge commands and events.
//   "settings.vaultOpen"          {}         → vault view (connects the stored vault in the background)
//   "settings.vaultView"          {}         → vault view (its tree: treeRevision)
//   "settings.vaultTree"          {}         → {revision, tree}
//   "settings.vaultConnect"       {path}     → vault view once validated (and connected, or the error)
//   "settings.vaultDisconnect"    {}         → vault view
//   "settings.vaultSetConfig"     {enableConversion?, enablePermissions?, maxSearchResults?} → vault view
//   "settings.vaultReindex"       {}         → vault view (the rebuild runs on)
//   "settings.vaultCancelReindex" {}         → vault view
//   "settings.vaultSearch"        {query}    → [hit]
//   "settings.vaultToggleWatcher" {}         → vault view
//   "settings.apiKeyView" / "settings.apiKeySave" {key} / "settings.apiKeyTest" {key} /
//   "settings.apiKeyDelete"                  → key view
//   "settings.updateView" / "settings.updateCheck" / "settings.updateInstall" → update view
//   "settings.containerView"      {}         → {state, container}
//   "settings.providerView"       {}         → {nameKey, name}
// Events: "settings.vaultChanged", "settings.apiKeyChanged", "settings.updateChanged"
// (each with its view).
// Thread: loop thread only.
#pragma once

namespace orlinde {

class Bridge;
class SettingsModule;
struct AppContext;

void register_settings_commands(AppContext& ctx, SettingsModule& settings);

}  // namespace orlinde
