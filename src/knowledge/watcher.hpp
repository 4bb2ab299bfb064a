// `VaultWatcher`: keeps the knowledge index current from the host's file
// change notifications for the vault (mode "native"), falling back to a timed
// comparison of modification times (mode "polling") when no folder can be
// subscribed. Changes are filtered by folder and extension, merged over a
// quiet period (the last change of each path wins), counted, and passed to
// the index; listeners hear of each change, each error and each mode change.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "knowledge/watcher_snapshot.hpp"
#include "platform/error.hpp"
#include "platform/host_services.hpp"

namespace orlinde {

class KnowledgeSearch;

struct VaultWatcherConfig {
  bool enabled = true;
  std::vector<std::string> watchDirs;
  std::vector<std::string> excludePatterns{".git", ".obsidian", "node_modules"};
  int64_t debounceMs = 500;
  std::set<std::string> watchExtensions{".md", ".txt", ".json", ".py", ".ts", ".vue", ".js"};
  int64_t pollIntervalMs = 30000;
  bool autoStart = false;
};
Json to_json(const VaultWatcherConfig& config);
// Lays the members present in `subset` over `config` (a list of extensions becomes a set).
void overlay_watcher_config(VaultWatcherConfig& config, const Json& subset);

struct VaultWatcherStatus {
  std::string mode;
  bool running = false;
  int64_t watchedDirCount = 0;
  int64_t totalEvents = 0;
  int64_t lastChangeTime = 0;
  int64_t pendingDebounce = 0;
  int64_t errorCount = 0;
};
Json to_json(const VaultWatcherStatus& status);

// The exclusion rule for a vault-relative path.
bool is_excluded_path(const std::string& path, const std::vector<std::string>& patterns);
// The lower-cased text from the last "." of the path; empty without one.
std::string watched_extension_of(const std::string& path);

class VaultWatcher {
 public:
  using ChangeListener = std::function<void(const VaultChangeEvent&)>;
  using ErrorListener = std::function<void(const Error&)>;
  using ModeListener = std::function<void(const std::string&)>;

  VaultWatcher(EventLoop& loop, HostServices& host, VaultWatcherConfig config = {});
  ~VaultWatcher();
  VaultWatcher(const VaultWatcher&) = delete;
  VaultWatcher& operator=(const VaultWatcher&) = delete;

  // Nothing when running, disabled, or `vault` has no folder.
  Task<void> start(DocumentSource& vault, KnowledgeSearch& index);
  void stop();
  // Stops and forgets the vault and the index (the vault is going away).
  void detach();
  void updateConfig(const Json& subset);

  // Each replaces the listener of its kind; the returned function resets it.
  std::function<void()> onChange(ChangeListener listener);
  std::function<void()> onError(ErrorListener listener);
  std::function<void()> onStatusChange(ModeListener listener);

  VaultWatcherStatus getStatus() const;
  VaultWatcherConfig getConfig() const { return config_; }
  const std::string& mode() const { return mode_; }
  bool running() const { return running_; }
  int64_t totalEvents() const { return totalEvents_; }
  int64_t lastChangeTime() const { return lastChangeTime_; }
  int64_t errorCount() const { return errorCount_; }
  // The vault bound by the last `start`, if any.
  DocumentSource* vault() const { return vault_; }

 private:
  void setMode(const std::string& mode);
  void receive(const WatchEvent& event);
  void accept(const std::string& path, const std::string& kind, int64_t timestamp);
  void flush();
  Task<void> process(std::vector<VaultChangeEvent> events);
  void schedulePoll();
  Task<void> poll();
  void fail(const Error& error);

  EventLoop& loop_;
  HostServices& host_;
  VaultWatcherConfig config_;
  DocumentSource* vault_ = nullptr;
  KnowledgeSearch* index_ = nullptr;
  std::string mode_ = "paused";
  bool running_ = false;
  int64_t totalEvents_ = 0;
  int64_t lastChangeTime_ = 0;
  int64_t errorCount_ = 0;
  std::vector<std::unique_ptr<WatchHandle>> subscriptions_;
  std::vector<VaultChangeEvent> pending_;
  TimerId batchTimer_ = 0;
  TimerId pollTimer_ = 0;
  bool polling_ = false;
  std::optional<VaultSnapshot> snapshot_;
  uint64_t generation_ = 0;
  std::vector<TaskHandle> tasks_;
  ChangeListener changeListener_;
  ErrorListener errorListener_;
  ModeListener modeListener_;
  std::shared_ptr<bool> alive_;
};

}  // namespace orlinde
