// The knowledge index's and watchers' bridge commands:
//   "knowledge.status", "knowledge.initialize", "knowledge.reindex",
//   "knowledge.search", "knowledge.ragContext", "knowledge.unbind",
//   "knowledge.pollingStart", "knowledge.pollingStop", "knowledge.pollingStatus",
//   "knowledge.watcherStart", "knowledge.watcherStop", "knowledge.watcherStatus",
//   "knowledge.watcherConfig", "knowledge.watcherUpdateConfig".
// Events: "knowledge.statusChanged" (index status), "knowledge.watcherStatus"
// (on every mode change), "knowledge.watcherChange" (each change),
// "knowledge.watcherError".
// Thread: loop thread only.
#pragma once

namespace orlinde {

class Bridge;
class DocumentSource;
class KnowledgeSearch;
class VaultWatcher;
class VaultPollingWatcher;

struct KnowledgeServices {
  DocumentSource& source;
  KnowledgeSearch& index;
  VaultWatcher& watcher;
  VaultPollingWatcher& polling;
};

void register_knowledge_commands(Bridge& bridge, KnowledgeServices services);

}  // namespace orlinde
