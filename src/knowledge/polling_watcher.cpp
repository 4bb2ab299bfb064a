#include "knowledge/polling_watcher.hpp"

#include <algorithm>

#include "knowledge/knowledge_search.hpp"

namespace orlinde {

Json to_json(const PollingWatcherStatus& s) {
  return Json{{"isWatching", s.isWatching}, {"lastChange", s.lastChange}, {"totalChanges", s.totalChanges}};
}

VaultPollingWatcher::VaultPollingWatcher(EventLoop& loop) : loop_(loop), alive_(std::make_shared<bool>(true)) {}

VaultPollingWatcher::~VaultPollingWatcher() {
  *alive_ = false;
  if (timer_) loop_.clearTimeout(timer_);
  for (auto& t : tasks_) t.cancel();
}

Task<void> VaultPollingWatcher::start(DocumentSource& vault, KnowledgeSearch& index) {
  // Without a vault there is nothing to compare (and "" would be the disk's root).
  if (isWatching_ || starting_ || vault.vaultPath().empty()) co_return;
  starting_ = true;
  vault_ = &vault;
  index_ = &index;
  const uint64_t generation = generation_;
  auto alive = alive_;
  std::optional<VaultSnapshot> snapshot = co_await take_vault_snapshot(vault);
  if (!*alive) co_return;
  starting_ = false;
  if (generation != generation_) co_return;  // stopped meanwhile
  // A vault that cannot be listed now gives its first snapshot at the next
  // run: an empty one would report every file as created.
  snapshot_ = std::move(snapshot);
  isWatching_ = true;
  schedule();
}

void VaultPollingWatcher::stop() {
  ++generation_;
  isWatching_ = false;
  starting_ = false;
  if (timer_) loop_.clearTimeout(std::exchange(timer_, 0));
  snapshot_.reset();
}

void VaultPollingWatcher::schedule() {
  auto alive = alive_;
  timer_ = loop_.setTimeout(POLL_INTERVAL, [this, alive] {
    if (!*alive) return;
    timer_ = 0;
    if (!isWatching_) return;
    schedule();
    // A comparison still running (a slow disk) makes this tick skip.
    if (polling_) return;
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
    tasks_.push_back(spawn(poll()));
  });
}

Task<void> VaultPollingWatcher::poll() {
  polling_ = true;
  const uint64_t generation = generation_;
  auto alive = alive_;
  std::optional<VaultSnapshot> next;
  try {
    next = co_await take_vault_snapshot(*vault_);
  } catch (...) {
  }
  if (!*alive) co_return;
  polling_ = false;
  // A listing that failed skips the run: nothing is taken for deleted.
  if (!next || generation != generation_) co_return;
  if (!snapshot_) {
    snapshot_ = std::move(next);
    co_return;
  }
  std::vector<VaultChange> changes = compare_vault_snapshots(*snapshot_, *next);
  snapshot_ = std::move(next);
  KnowledgeSearch* index = index_;
  for (const VaultChange& change : changes) {
    // Stopped (or moved to another vault) meanwhile: the rest is of the vault left.
    if (generation != generation_) co_return;
    try {
      if (change.event == "deleted") {
        if (is_indexable_path(change.path)) {
          tasks_.push_back(spawn(index->updateIndex(change.path), [](std::exception_ptr) {}));
        }
      } else {
        co_await index->updateIndex(change.path);
      }
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
    }
    if (!*alive) co_return;
    lastChangeTime_ = loop_.now();
    ++totalChanges_;
  }
}

}  // namespace orlinde
