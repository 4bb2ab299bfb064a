// The knowledge index's and watchers' bridge commands:
//   "knowledge.status", "knowledge.initialize", "knowledge.reindex",
//   "knowledge.search", "knowledge.ragContext", "knowledge.unbind",
//   "knowledge.pollingStart", "knowledge.pollingStop", "knowledge.pollingStatus",
//   "knowledge.watcherStart", "knowledge.watcherStop", "knowledge.watcherStatus",
//   "knowledge.watcherConfig", "knowledge.watcherUpdateConfig".
// Without a connected vault, the commands that would start something fail
// with "未配置 Vault" (code "NO_VAULT") and do nothing.
// Events: "knowledge.statusChanged" (index status; "idle" with an `error`
// after a failed rebuild), "knowledge.watcherStatus"
// (on every mode change), "knowledge.watcherChange" (each change),
// "knowledge.watcherError".
// Thread: loop thread only.
#pragma once

#include "platform/task.hpp"

namespace orlinde {

class Bridge;
class KnowledgeSearch;
class VaultBinding;
class VaultWatcher;
class VaultPollingWatcher;

struct KnowledgeServices {
  VaultBinding& vault;
  KnowledgeSearch& index;
  VaultWatcher& watcher;
  VaultPollingWatcher& polling;
};

void register_knowledge_commands(Bridge& bridge, KnowledgeServices services);

// At start: loads the stored index off the loop and, when a connected vault
// is the one it was built from, binds it, so the chats' knowledge switch
// works without the settings page being opened; a stored index that turns
// out damaged is rebuilt from the vault. Announces the status it ends with.
Task<void> restore_knowledge_index(Bridge& bridge, KnowledgeServices services);

}  // namespace orlinde
