// `VaultPollingWatcher`: keeps the knowledge index current by comparing the
// vault's modification times every 30 seconds and passing each change to the
// index. The settings page starts and stops it and shows its last change
// time and change count.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knowledge/watcher_snapshot.hpp"
#include "platform/event_loop.hpp"

namespace orlinde {

class KnowledgeSearch;

struct PollingWatcherStatus {
  bool isWatching = false;
  int64_t lastChange = 0;
  int64_t totalChanges = 0;
};
Json to_json(const PollingWatcherStatus& status);

class VaultPollingWatcher {
 public:
  static constexpr int64_t POLL_INTERVAL = 30000;

  explicit VaultPollingWatcher(EventLoop& loop);
  ~VaultPollingWatcher();
  VaultPollingWatcher(const VaultPollingWatcher&) = delete;
  VaultPollingWatcher& operator=(const VaultPollingWatcher&) = delete;

  // Takes the first snapshot, then compares every POLL_INTERVAL ms. Nothing
  // when already watching.
  Task<void> start(DocumentSource& vault, KnowledgeSearch& index);
  void stop();
  PollingWatcherStatus getStatus() const { return {isWatching_, lastChangeTime_, totalChanges_}; }
  bool isWatching() const { return isWatching_; }

 private:
  void schedule();
  Task<void> poll();

  EventLoop& loop_;
  DocumentSource* vault_ = nullptr;
  KnowledgeSearch* index_ = nullptr;
  bool isWatching_ = false;
  bool starting_ = false;
  bool polling_ = false;
  TimerId timer_ = 0;
  int64_t lastChangeTime_ = 0;
  int64_t totalChanges_ = 0;
  std::optional<VaultSnapshot> snapshot_;
  uint64_t generation_ = 0;  // bumped by stop, so a run in flight drops its results
  std::vector<TaskHandle> tasks_;
  std::shared_ptr<bool> alive_;
};

}  // namespace orlinde
