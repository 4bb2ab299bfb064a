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
class DocumentSource;
class KnowledgeSearch;
class VaultPollingWatcher;
class VaultWatcher;
class SafetyModule;

class KnowledgeModule : public Module {
 public:
  KnowledgeModule(AppContext& rt, SafetyModule& safety);
  ~KnowledgeModule() override;

  ObsidianVault& vault() { return *vault_; }
  KnowledgeSearch& index() { return *index_; }
  VaultWatcher& watcher() { return *watcher_; }
  VaultPollingWatcher& polling() { return *polling_; }

 private:
  std::unique_ptr<ObsidianVault> vault_;
  std::unique_ptr<DocumentSource> source_;
  std::unique_ptr<KnowledgeSearch> index_;
  std::unique_ptr<VaultPollingWatcher> polling_;
  std::unique_ptr<VaultWatcher> watcher_;
};

}  // namespace orlinde
