// The knowledge base tab of the settings page: connects the program's one
// vault (the `ObsidianVault` the chats, the profile and the watchers use),
// binds the one index to it and to retrieval, starts and stops the polling
// watcher, and shows a rebuild as it runs. The service holds the tab's state
// for the whole run, so a page opened while a rebuild runs shows it, and
// every change is announced with a growing `revision`.
//
// Connecting validates first; an invalid folder is only reported (nothing is
// stored). Connecting never waits for an index build: a vault without a
// stored index reads "not_indexed" until the user rebuilds.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/knowledge_search.hpp"
#include "knowledge/vault.hpp"
#include "platform/event_loop.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class LocalStore;
class VaultBinding;
class VaultPollingWatcher;

class KnowledgeSettings {
 public:
  struct Deps {
    EventLoop& loop;
    LocalStore& store;
    ObsidianVault& vault;
    KnowledgeSearch& index;
    VaultBinding& binding;
    VaultPollingWatcher& polling;
    // The interface language, for the size text.
    std::function<std::string()> locale;
    // Every change of the view (and of the vault connection).
    std::function<void(const Json& view)> onChange;
    std::function<void()> onVaultChange;
  };
  // Binds the stored vault's index to retrieval at once (no rebuild), so the
  // chats can use it before the settings page is ever opened.
  explicit KnowledgeSettings(Deps deps);
  ~KnowledgeSettings();
  KnowledgeSettings(const KnowledgeSettings&) = delete;
  KnowledgeSettings& operator=(const KnowledgeSettings&) = delete;

  // The page opens: the stored vault is connected (validated, in the
  // background) unless it already is.
  Json open();
  // Trimmed with JavaScript's white-space set; nothing for an empty path or
  // while a connection runs.
  Task<void> connect(std::string path);
  void disconnect();
  // Only the members given, as the page shows them; the number is clamped.
  void setConfig(const Json& partial);
  // Starts a rebuild in the background (nothing while one runs).
  void reindex();
  void cancelReindex();
  // At most 10 hits; a failure answers no hits.
  Json search(const std::string& query) const;
  Task<void> toggleWatcher();

  Json view() const;
  // {revision, tree}: the vault's folders and notes, null until read.
  Json treeView() const;

 private:
  void changed();
  void refreshWatcher();
  void scheduleWatcherRefresh();
  void progressed();
  Task<void> loadDetails(uint64_t generation);
  Task<void> rebuild();
  void bindIndex();

  Deps deps_;
  std::string state_ = "idle";  // "idle", "connecting", "connected", "error"
  std::string path_;
  std::string error_;
  std::optional<VaultStats> stats_;
  std::optional<std::vector<DirectoryTreeNode>> tree_;
  uint64_t treeRevision_ = 1;
  std::string watcherState_ = "stopped";
  int64_t lastChange_ = 0;
  int64_t totalChanges_ = 0;
  TimerId watcherTimer_ = 0;
  // Progress events are sent at most every kProgressIntervalMs.
  static constexpr int64_t kProgressIntervalMs = 100;
  int64_t lastProgressAt_ = -kProgressIntervalMs;
  TimerId progressTimer_ = 0;
  std::optional<RebuildProgress> lastBuild_;
  std::string buildError_;
  uint64_t generation_ = 0;  // bumped by connect and disconnect
  uint64_t revision_ = 1;
  std::vector<TaskHandle> tasks_;
};

// "0 字节", "512 bytes", "1.5 KB", "3.00 GB": the statistics' size text.
std::string size_text(uint64_t bytes, const std::string& locale);

}  // namespace orlinde
