/*
 * Builds the knowledge subsystem in dependency order: a one-thread conversion pool, the vault
 * opened at its stored path, an index whose stored copy is loaded later, the two watchers, and a
 * binding that moves index and watchers with the vault path. Vault path changes go to the binding,
 * the bridge commands are registered, and the stored index is restored by a spawned task. The
 * destructor cancels that task and clears the process-wide index binding and factory before the
 * members go.
 */
#include "knowledge/module.hpp"

#include "app/local_store.hpp"
#include "knowledge/commands.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/polling_watcher.hpp"
#include "knowledge/rag.hpp"
#include "knowledge/vault.hpp"
#include "knowledge/vault_binding.hpp"
#include "knowledge/vault_commands.hpp"
#include "knowledge/vault_config.hpp"
#include "knowledge/watcher.hpp"
#include "platform/event_loop.hpp"
#include "platform/worker_pool.hpp"
#include "safety/module.hpp"

namespace orlinde {

KnowledgeModule::KnowledgeModule(AppContext& rt, SafetyModule& safety) {
  SafetyService& policy = safety.policy();
  conversions_ = std::make_unique<WorkerPool>(rt.loop, 1);
  vault_ = std::make_unique<ObsidianVault>(policy, rt.host, rt.store, load_stored_vault_path(rt.store),
                                           conversions_.get());
  KnowledgeSearchConfig indexConfig;
  // Loaded by `restore_knowledge_index` below, off the loop.
  indexConfig.deferLoad = true;
  index_ = std::make_unique<KnowledgeSearch>(rt.loop, rt.store, indexConfig);
  polling_ = std::make_unique<VaultPollingWatcher>(rt.loop);
  watcher_ = std::make_unique<VaultWatcher>(rt.loop, rt.host);
  ObsidianVault* vault = vault_.get();
  SafetyService* policyPtr = &policy;
  HostServices* host = &rt.host;
  // Raw pointers keep the lambda free of ownership; `binding_` is declared after `vault_`, so it
  // is destroyed first and never calls into a destroyed vault.
  binding_ = std::make_unique<VaultBinding>(
      [vault, policyPtr, host](const std::string& path) {
        return make_vault_source(*vault->at(path), *policyPtr, *host);
      },
      *index_, *watcher_, *polling_, vault_->vaultPath());
  VaultBinding* binding = binding_.get();
  // The binding, not this module, decides how the index and both watchers follow a new path.
  vault_->onPathChange([binding](const std::string& path) { binding->vaultChanged(path); });

  EventLoop* loop = &rt.loop;
  LocalStore* store = &rt.store;
  // An empty index, as its name says: the stored one is the module's alone.
  set_empty_knowledge_index_factory([loop, store] {
    KnowledgeSearchConfig empty;
    empty.deferLoad = true;
    return std::make_unique<KnowledgeSearch>(*loop, *store, empty);
  });

  KnowledgeServices services{*binding_, *index_, *watcher_, *polling_};
  register_knowledge_commands(rt.bridge, services);
  register_vault_commands(rt, policy, *vault_);
  // The empty handler swallows a failed restore; the handle is kept only so the destructor can
  // cancel it.
  restoring_ = spawn(restore_knowledge_index(rt.bridge, services), [](std::exception_ptr) {});
}

KnowledgeModule::~KnowledgeModule() {
  // Cancelled first, while the index, watchers and binding it works on still exist.
  restoring_.cancel();
  // The process-wide binding must not outlive the index it points to.
  reset_knowledge_binding();
  // With the factory cleared, a later `bind_knowledge_index()` cannot build an index over this
  // module's loop and store.
  set_empty_knowledge_index_factory({});
}

}  // namespace orlinde
