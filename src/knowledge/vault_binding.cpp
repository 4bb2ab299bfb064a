/*
 * Keeps the index and both watchers on the vault's current folder. Each new path gets a source
 * from the factory; the source stays in `sources_` for the binding's life, and `current_` points
 * at the newest one. The binding holds handles to the watcher tasks it restarts and cancels them
 * when destroyed.
 */
#include "knowledge/vault_binding.hpp"

#include "knowledge/index_source.hpp"
#include "knowledge/knowledge_search.hpp"
#include "knowledge/polling_watcher.hpp"
#include "knowledge/watcher.hpp"

namespace orlinde {

VaultBinding::VaultBinding(SourceFactory factory, KnowledgeSearch& index, VaultWatcher& watcher,
                           VaultPollingWatcher& polling, const std::string& vaultPath)
    : factory_(std::move(factory)), index_(index), watcher_(watcher), polling_(polling) {
  if (!vaultPath.empty()) {
    sources_.push_back(factory_(vaultPath));
    current_ = sources_.back().get();
  }
}

VaultBinding::~VaultBinding() {
  for (auto& t : tasks_) t.cancel();
}

void VaultBinding::vaultChanged(const std::string& vaultPath) {
  // Nothing happens when the path matches the current source, or when it is empty and no vault is
  // connected.
  if (current_ ? current_->vaultPath() == vaultPath : vaultPath.empty()) return;
  // Which watchers were running is read before detach and stop, so only those restart on the new
  // source.
  const bool watching = watcher_.running();
  const bool polling = polling_.isWatching();
  watcher_.detach();
  polling_.stop();
  current_ = nullptr;
  if (!vaultPath.empty()) {
    sources_.push_back(factory_(vaultPath));
    current_ = sources_.back().get();
  }
  // An index bound to the vault left follows to the new one (not rebuilt:
  // an index of another vault is kept, unserved, until the user rebuilds).
  if (index_.bound()) index_.bind(current_);
  if (!current_) return;
  // Finished tasks are dropped before new ones are added. The spawned watchers' errors are
  // swallowed by the empty handler.
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
  if (watching) tasks_.push_back(spawn(watcher_.start(*current_, index_), [](std::exception_ptr) {}));
  if (polling) tasks_.push_back(spawn(polling_.start(*current_, index_), [](std::exception_ptr) {}));
}

}  // namespace orlinde
