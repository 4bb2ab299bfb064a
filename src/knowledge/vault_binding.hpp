// The connected vault as the knowledge index and the two watchers see it.
// Connecting another vault (or disconnecting) is one explicit event: the
// watchers stop, a running rebuild is cancelled (storing nothing of it), the
// index is bound to a source pinned to the new folder, and the watchers that
// were running subscribe again there. Sources of earlier folders stay alive
// until the end of the run: a conversion of the old folder may still be on a
// worker.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/task.hpp"

namespace orlinde {

class DocumentSource;
class KnowledgeSearch;
class VaultWatcher;
class VaultPollingWatcher;

class VaultBinding {
 public:
  using SourceFactory = std::function<std::unique_ptr<DocumentSource>(const std::string& vaultPath)>;

  VaultBinding(SourceFactory factory, KnowledgeSearch& index, VaultWatcher& watcher, VaultPollingWatcher& polling,
               const std::string& vaultPath);
  ~VaultBinding();
  VaultBinding(const VaultBinding&) = delete;
  VaultBinding& operator=(const VaultBinding&) = delete;

  // The connected vault; null when none is.
  DocumentSource* source() const { return current_; }
  // The vault path changed ("" when disconnected).
  void vaultChanged(const std::string& vaultPath);

 private:
  SourceFactory factory_;
  KnowledgeSearch& index_;
  VaultWatcher& watcher_;
  VaultPollingWatcher& polling_;
  std::vector<std::unique_ptr<DocumentSource>> sources_;
  DocumentSource* current_ = nullptr;
  std::vector<TaskHandle> tasks_;
};

}  // namespace orlinde
