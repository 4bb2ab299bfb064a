// The knowledge subsystem's services for the program: the vault
// (`ObsidianVault`), the index (`KnowledgeSearch`), the notification watcher
// (`VaultWatcher`) and the polling watcher of the settings page, with their
// bridge commands registered.
// Thread: loop thread only.
#pragma once

#include <memory>

#include "app/app_context.hpp"

namespace orlinde {

class ObsidianVault;
class KnowledgeSearch;
class VaultBinding;
class VaultPollingWatcher;
class VaultWatcher;
class SafetyModule;
class WorkerPool;

class KnowledgeModule : public Module {
 public:
  KnowledgeModule(AppContext& rt, SafetyModule& safety);
  ~KnowledgeModule() override;

  ObsidianVault& vault() { return *vault_; }
  KnowledgeSearch& index() { return *index_; }
  VaultWatcher& watcher() { return *watcher_; }
  VaultPollingWatcher& polling() { return *polling_; }
  // The connected vault as the index and the watchers see it.
  VaultBinding& binding() { return *binding_; }

 private:
  // Conversions have a lane of their own: one slow PDF must not hold up the
  // file operations of the whole program on the shared pool.
  std::unique_ptr<WorkerPool> conversions_;
  std::unique_ptr<ObsidianVault> vault_;
  std::unique_ptr<KnowledgeSearch> index_;
  std::unique_ptr<VaultPollingWatcher> polling_;
  std::unique_ptr<VaultWatcher> watcher_;
  // The connected vault as the index and watchers see it (a vault change
  // moves them together).
  std::unique_ptr<VaultBinding> binding_;
};

}  // namespace orlinde
