/*
 * Registers the vault commands on the bridge. Each handler captures raw pointers to the context,
 * safety service and vault, so those objects must outlive the registered handlers. Connecting and
 * checking another folder use a separate ObsidianVault, so the shared service's path changes only
 * after validation succeeds. Connect and disconnect announce the result with a vault.changed
 * event.
 */
#include "knowledge/vault_commands.hpp"

#include "app/app_context.hpp"
#include "bridge/bridge.hpp"
#include "knowledge/vault.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {
namespace {

class InvalidVaultArgumentError : public Error {
 public:
  explicit InvalidVaultArgumentError(const std::string& message) : Error(message, "INVALID_ARGUMENT") {}
  std::string name() const override { return "InvalidArgumentError"; }
};

Json tree_json(const std::vector<DirectoryTreeNode>& nodes) {
  Json out = Json::array();
  for (const auto& n : nodes) out.push_back(to_json(n));
  return out;
}

// What the settings tab shows of a connected vault.
Task<Json> overview(ObsidianVault& vault) {
  Json out = Json::object();
  out["config"] = to_json(vault.getConfig());
  VaultStats stats = co_await vault.getStats();
  out["stats"] = to_json(stats);
  // Stats and tree each walk the vault on their own, so one overview reads the folder twice.
  std::vector<DirectoryTreeNode> tree = co_await vault.getDirectoryTree();
  out["tree"] = tree_json(tree);
  co_return out;
}

}  // namespace

void register_vault_commands(AppContext& ctx, SafetyService& safety, ObsidianVault& vault) {
  Bridge& bridge = ctx.bridge;
  AppContext* c = &ctx;
  SafetyService* s = &safety;
  ObsidianVault* v = &vault;

  bridge.add("vault.storedPath", [c](Json) -> Task<Json> {
    co_return Json{{"vaultPath", load_stored_vault_path(c->store)}};
  });

  // Validates the folder first; only a valid vault is remembered and becomes
  // the service's vault.
  bridge.add("vault.connect", [c, s, v](Json args) -> Task<Json> {
    std::string path = arg_string(args, "path");
    if (path.empty()) throw InvalidVaultArgumentError("缺少 Vault 路径");
    // The candidate is a separate service, so a failed validation leaves the connected vault and
    // the stored path untouched.
    ObsidianVault candidate(*s, c->host, c->store, path, &c->workers);
    ValidationResult validation = co_await candidate.validate();
    Json out = Json::object();
    out["validation"] = to_json(validation);
    if (!validation.valid) co_return out;
    v->setVaultPath(path);
    // The path is read back from the service, so it is stored with trailing slashes already
    // stripped.
    store_vault_path(c->store, v->vaultPath());
    Json details = co_await overview(*v);
    // The response keeps `validation` and gains config, stats and tree from the overview.
    for (auto& [key, value] : details.items()) out[key] = value;
    c->bridge.emit("vault.changed", Json{{"vaultPath", v->vaultPath()}});
    co_return out;
  });

  bridge.add("vault.disconnect", [c, v](Json) -> Task<Json> {
    // The stored path is cleared before the service's path. The path listeners run before the
    // event is emitted.
    store_vault_path(c->store, "");
    v->setVaultPath("");
    c->bridge.emit("vault.changed", Json{{"vaultPath", ""}});
    co_return Json();
  });

  // With a "path": checks that folder without connecting it.
  bridge.add("vault.validate", [c, s, v](Json args) -> Task<Json> {
    std::string path = arg_string(args, "path");
    // Without a path, the connected vault itself is validated.
    if (path.empty()) {
      ValidationResult r = co_await v->validate();
      co_return to_json(r);
    }
    ObsidianVault candidate(*s, c->host, c->store, path, &c->workers);
    ValidationResult r = co_await candidate.validate();
    co_return to_json(r);
  });

  bridge.add("vault.getConfig", [v](Json) -> Task<Json> { co_return to_json(v->getConfig()); });

  bridge.add("vault.setConfig", [v](Json args) -> Task<Json> {
    // The handler accepts either {"config": {...}} or the settings object itself and refuses
    // anything that is not an object. It returns the merged configuration read back from the
    // store.
    Json partial = args.is_object() && args.contains("config") ? args["config"] : args;
    if (!partial.is_object()) throw InvalidVaultArgumentError("Vault 配置必须是对象");
    v->setConfig(partial);
    co_return to_json(v->getConfig());
  });

  bridge.add("vault.getStats", [v](Json) -> Task<Json> {
    VaultStats stats = co_await v->getStats();
    co_return to_json(stats);
  });

  bridge.add("vault.getTree", [v](Json) -> Task<Json> {
    std::vector<DirectoryTreeNode> tree = co_await v->getDirectoryTree();
    co_return tree_json(tree);
  });
}

}  // namespace orlinde
