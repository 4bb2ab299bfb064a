/*
 * Registers the settings page's bridge commands. Each one forwards to a settings module component
 * (knowledge vault, API key, update, containers, provider) and answers with that component's
 * current view. The handlers hold references and a pointer to the module's components, so those
 * components must outlive the bridge's use of them. The key test and the update install are
 * spawned instead of awaited, and their handles are given to the module, so the command replies at
 * once and the result arrives later.
 */
#include "settings/commands.hpp"

#include "app/app_context.hpp"
#include "bridge/bridge.hpp"
#include "platform/both.hpp"
#include "settings/api_key_settings.hpp"
#include "settings/container_status.hpp"
#include "settings/knowledge_settings.hpp"
#include "settings/module.hpp"
#include "settings/provider_status.hpp"
#include "settings/update_settings.hpp"

namespace orlinde {
namespace {

// A missing argument, a null value or non-object arguments give "". A value of another type throws
// INVALID_ARGUMENT: {"key": 5} throws, while {"key": null} gives "".
std::string optional_text(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || args[name].is_null()) return {};
  if (!args[name].is_string()) throw Error(std::string("参数无效: ") + name, "INVALID_ARGUMENT");
  return args[name].get<std::string>();
}

}  // namespace

void register_settings_commands(AppContext& ctx, SettingsModule& m) {
  Bridge& bridge = ctx.bridge;
  KnowledgeSettings& vault = m.knowledge();
  ApiKeySettings& key = m.apiKey();
  UpdateSettings& update = m.update();
  LocalStore& store = ctx.store;
  // The lambdas copy this pointer, so they reach the module through its address, not through a
  // local reference.
  SettingsModule* module = &m;

  bridge.add("settings.vaultOpen", [&vault](Json) -> Task<Json> { co_return vault.open(); });
  bridge.add("settings.vaultView", [&vault](Json) -> Task<Json> { co_return vault.view(); });
  bridge.add("settings.vaultTree", [&vault](Json) -> Task<Json> { co_return vault.treeView(); });
  bridge.add("settings.vaultConnect", [&vault](Json args) -> Task<Json> {
    co_await vault.connect(optional_text(args, "path"));
    co_return vault.view();
  });
  bridge.add("settings.vaultDisconnect", [&vault](Json) -> Task<Json> {
    vault.disconnect();
    co_return vault.view();
  });
  bridge.add("settings.vaultSetConfig", [&vault](Json args) -> Task<Json> {
    vault.setConfig(args);
    co_return vault.view();
  });
  bridge.add("settings.vaultReindex", [&vault](Json) -> Task<Json> {
    vault.reindex();
    co_return vault.view();
  });
  bridge.add("settings.vaultCancelReindex", [&vault](Json) -> Task<Json> {
    vault.cancelReindex();
    co_return vault.view();
  });
  bridge.add("settings.vaultSearch", [&vault](Json args) -> Task<Json> {
    co_return vault.search(optional_text(args, "query"));
  });
  bridge.add("settings.vaultToggleWatcher", [&vault](Json) -> Task<Json> {
    co_await vault.toggleWatcher();
    co_return vault.view();
  });

  bridge.add("settings.apiKeyView", [&key](Json) -> Task<Json> { co_return key.view(); });
  bridge.add("settings.apiKeySave", [&key](Json args) -> Task<Json> {
    // A missing key arrives as "", which `save` ignores, so the reply is just the unchanged view.
    key.save(optional_text(args, "key"));
    co_return key.view();
  });
  // Answers at once; the outcome follows as "settings.apiKeyChanged".
  bridge.add("settings.apiKeyTest", [&key, module](Json args) -> Task<Json> {
    std::string text = optional_text(args, "key");
    // `text` is copied into the spawned lambda so the task owns its key after this handler
    // returns. `key` is still captured by reference.
    module->keep(spawn([&key, text]() -> Task<void> { co_await key.test(text); }));
    co_return key.view();
  });
  bridge.add("settings.apiKeyDelete", [&key](Json) -> Task<Json> {
    key.remove();
    co_return key.view();
  });

  bridge.add("settings.updateView", [&update](Json) -> Task<Json> { co_return update.view(); });
  bridge.add("settings.updateCheck", [&update](Json) -> Task<Json> {
    co_await update.check();
    co_return update.view();
  });
  // Answers at once; progress and the outcome follow as events.
  bridge.add("settings.updateInstall", [&update, module](Json) -> Task<Json> {
    module->keep(spawn([&update]() -> Task<void> { co_await update.install(); }));
    co_return update.view();
  });

  bridge.add("settings.containerView", [module](Json) -> Task<Json> {
    ContainerStatusSource& source = module->containers();
    // These defaults stay in place when the probes fail, so the page shows no image and no
    // container.
    bool built = false;
    std::optional<ContainerInfo> info;
    try {
      // Asked together: each may wait for the engine's whole time limit.
      std::pair<bool, std::optional<ContainerInfo>> answers =
          co_await both(source.is_container_built(), source.get_container_info());
      built = answers.first;
      info = std::move(answers.second);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
      // Any failure other than cancellation is shown as "not built", with no container.
      // Cancellation is passed on so the caller stops.
      built = false;
      info.reset();
    }
    co_return container_view(built, info);
  });
  // The provider status is read from the store on every call; nothing is cached.
  bridge.add("settings.providerView", [&store](Json) -> Task<Json> { co_return provider_status(store); });
}

}  // namespace orlinde
