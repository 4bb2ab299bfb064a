/*
 * Keeps the knowledge index current from file changes in the vault, and converts the watcher's
 * configuration and status to JSON. `start` opens one host watch per folder, or, if every folder
 * fails, takes a snapshot and arms a repeating poll. Both routes feed `accept`, which filters,
 * counts, tells the change listener and queues the event, restarting a debounce timer; `flush`
 * then collapses the queue to one event per path and spawns `process` to update the index. A
 * generation counter, bumped by each `start` and `stop`, lets suspended coroutines notice they are
 * stale. The shared `alive_` flag stops callbacks from touching a destroyed watcher.
 */
#include "knowledge/watcher.hpp"

#include <algorithm>
#include <unordered_map>

#include "knowledge/knowledge_search.hpp"
#include "platform/text.hpp"

namespace orlinde {

Json to_json(const VaultWatcherConfig& c) {
  Json exts = Json::array();
  for (const auto& e : c.watchExtensions) exts.push_back(e);
  return Json{{"enabled", c.enabled},           {"watchDirs", c.watchDirs},
              {"excludePatterns", c.excludePatterns}, {"debounceMs", c.debounceMs},
              {"watchExtensions", exts},        {"pollIntervalMs", c.pollIntervalMs},
              {"autoStart", c.autoStart}};
}

void overlay_watcher_config(VaultWatcherConfig& c, const Json& s) {
  if (!s.is_object()) return;
  // Non-string elements of a list are dropped instead of rejecting the whole member.
  auto strings = [](const Json& j) {
    std::vector<std::string> out;
    for (const auto& v : j)
      if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  if (auto it = s.find("enabled"); it != s.end() && it->is_boolean()) c.enabled = it->get<bool>();
  if (auto it = s.find("watchDirs"); it != s.end() && it->is_array()) c.watchDirs = strings(*it);
  if (auto it = s.find("excludePatterns"); it != s.end() && it->is_array()) c.excludePatterns = strings(*it);
  // Only integer JSON numbers are taken for the two timings; e.g. 250.5 leaves the current value.
  if (auto it = s.find("debounceMs"); it != s.end() && it->is_number_integer()) c.debounceMs = it->get<int64_t>();
  if (auto it = s.find("watchExtensions"); it != s.end() && it->is_array()) {
    auto list = strings(*it);
    // Entries are kept as written, so they must be lower case with the leading dot to equal what
    // `watched_extension_of` returns.
    c.watchExtensions = std::set<std::string>(list.begin(), list.end());
  }
  if (auto it = s.find("pollIntervalMs"); it != s.end() && it->is_number_integer())
    c.pollIntervalMs = it->get<int64_t>();
  if (auto it = s.find("autoStart"); it != s.end() && it->is_boolean()) c.autoStart = it->get<bool>();
}

Json to_json(const VaultWatcherStatus& s) {
  return Json{{"mode", s.mode},
              {"running", s.running},
              {"watchedDirCount", s.watchedDirCount},
              {"totalEvents", s.totalEvents},
              {"lastChangeTime", s.lastChangeTime},
              {"pendingDebounce", s.pendingDebounce},
              {"errorCount", s.errorCount}};
}

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `text` against a wildcard: "*" any run (slashes included), "?" one byte,
// everything else itself. Greedy with one back-track point, so linear in
// practice and never recursive whatever the path's length.
bool glob_matches(std::string_view text, std::string_view pattern) {
  // `star` is the last '*' seen and `resume` the text position it has absorbed up to; on a
  // mismatch the star swallows one more byte and matching restarts just after it.
  size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The whole path, or a run of whole segments, matches the wildcard.
bool wildcard_matches(const std::string& path, const std::string& pattern) {
  if (glob_matches(path, pattern)) return true;
  // A run that ends before the path does is the pattern followed by "/" and
  // anything.
  const std::string untilEnd = pattern + "/*";
  std::string_view s(path);
  // Runs start at 0 and after each '/', so a pattern can anchor at any segment; e.g. "cache?"
  // fails "notes/cache1" but matches the run "cache1".
  for (size_t start = 0;;) {
    std::string_view rest = s.substr(start);
    if (glob_matches(rest, pattern) || glob_matches(rest, untilEnd)) return true;
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

bool is_excluded_path(const std::string& p, const std::vector<std::string>& patterns) {
  for (const std::string& n : patterns) {
    // Plain names match the whole path, a leading folder, an inner segment or the last segment;
    // e.g. ".git" excludes ".git/HEAD" and "a/.git/x" but not "a/.github/x".
    if (p == n || p.rfind(n + "/", 0) == 0 || p.find("/" + n + "/") != std::string::npos || ends_with(p, "/" + n))
      return true;
    // Only patterns containing '*' reach the wildcard matcher; a pattern with only '?' is compared
    // literally.
    if (n.find('*') != std::string::npos && wildcard_matches(p, n)) return true;
  }
  return false;
}

std::string watched_extension_of(const std::string& path) {
  // The last dot may lie in a folder name: "a.d/readme" gives ".d/readme", which matches no listed
  // extension.
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = ascii_lower(std::string_view(path).substr(dot));
  return ext;
}

VaultWatcher::VaultWatcher(EventLoop& loop, HostServices& host, VaultWatcherConfig config)
    : loop_(loop), host_(host), config_(std::move(config)), alive_(std::make_shared<bool>(true)) {}

VaultWatcher::~VaultWatcher() {
  *alive_ = false;
  for (auto& s : subscriptions_) {
    try {
      s->close();
    } catch (...) {
    }
  }
  if (batchTimer_) loop_.clearTimeout(batchTimer_);
  if (pollTimer_) loop_.clearTimeout(pollTimer_);
  for (auto& t : tasks_) t.cancel();
}

void VaultWatcher::setMode(const std::string& mode) {
  if (mode_ == mode) return;
  mode_ = mode;
  if (modeListener_) modeListener_(mode_);
}

void VaultWatcher::fail(const Error& error) {
  ++errorCount_;
  if (errorListener_) errorListener_(error);
}

Task<void> VaultWatcher::start(DocumentSource& vault, KnowledgeSearch& index) {
  // Without a vault there is no folder to watch ("" would be the disk's root).
  if (running_ || !config_.enabled || vault.vaultPath().empty()) co_return;
  vault_ = &vault;
  index_ = &index;
  running_ = true;
  // `stop` also bumps the generation, so a start resumed after a stop sees a different value and
  // abandons its work.
  const uint64_t generation = ++generation_;
  auto alive = alive_;
  const std::string root = vault.vaultPath();
  std::vector<std::string> dirs = config_.watchDirs;
  if (dirs.empty()) dirs.push_back(root);
  for (std::string& dir : dirs) {
    // e.g. "notes" under "/v" becomes "/v/notes" and "/other" is kept; an empty entry becomes the
    // root followed by '/'.
    if (dir.empty() || dir[0] != '/') dir = root + "/" + dir;
  }
  for (const std::string& dir : dirs) {
    std::unique_ptr<WatchHandle> handle;
    try {
      std::vector<std::string> paths(1, dir);
      // The receiver checks the alive flag, so notifications arriving after destruction are
      // dropped.
      std::function<void(const WatchEvent&)> receiver = [this, alive](const WatchEvent& e) {
        if (*alive) receive(e);
      };
      handle = co_await host_.watch(std::move(paths), true, 0, std::move(receiver));
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      if (!*alive) co_return;
      // A failure in a start that has been superseded is not reported; the loop moves on to the
      // next folder.
      if (generation == generation_) fail(Error("无法监控目录: " + dir, "WATCH_FAILED"));
      continue;
    }
    if (!*alive) co_return;
    if (generation != generation_) {
      // Stopped while subscribing: end what was just made.
      try {
        handle->close();
      } catch (...) {
      }
      co_return;
    }
    subscriptions_.push_back(std::move(handle));
  }
  // One working subscription is enough for native mode; polling is used only when every folder
  // failed.
  if (!subscriptions_.empty()) {
    setMode("native");
    co_return;
  }
  // The baseline is taken now so the first poll has something to compare against.
  std::optional<VaultSnapshot> snapshot = co_await take_vault_snapshot(vault);
  if (!*alive || generation != generation_) co_return;
  // A vault that cannot be listed now gives its first snapshot at the next run.
  snapshot_ = std::move(snapshot);
  schedulePoll();
  setMode("polling");
}

void VaultWatcher::stop() {
  ++generation_;
  running_ = false;
  for (auto& s : subscriptions_) {
    try {
      s->close();
    } catch (...) {
    }
  }
  subscriptions_.clear();
  // std::exchange zeroes the id, so `getStatus` and the destructor see no timer left.
  if (pollTimer_) loop_.clearTimeout(std::exchange(pollTimer_, 0));
  if (batchTimer_) loop_.clearTimeout(std::exchange(batchTimer_, 0));
  // Queued events are dropped, not flushed; running `process` tasks stop at their next step
  // because the generation changed.
  pending_.clear();
  snapshot_.reset();
  setMode("paused");
}

void VaultWatcher::detach() {
  stop();
  vault_ = nullptr;
  index_ = nullptr;
}

void VaultWatcher::updateConfig(const Json& subset) {
  const bool wasEnabled = config_.enabled;
  overlay_watcher_config(config_, subset);
  // Only a change of `enabled` starts or stops; other members apply when next read, e.g. a new
  // debounce on the next event, new folders only at the next start.
  if (config_.enabled == wasEnabled || !vault_ || !index_ || vault_->vaultPath().empty()) return;
  if (config_.enabled) {
    // Finished task handles are pruned first, so the list holds only tasks still in flight plus
    // the new one.
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
    tasks_.push_back(spawn(start(*vault_, *index_), [](std::exception_ptr) {}));
  } else {
    stop();
  }
}

std::function<void()> VaultWatcher::onChange(ChangeListener listener) {
  changeListener_ = std::move(listener);
  auto alive = alive_;
  return [this, alive] {
    // The reset clears whatever listener is current, including a later replacement, and does
    // nothing once the watcher is gone.
    if (*alive) changeListener_ = nullptr;
  };
}

std::function<void()> VaultWatcher::onError(ErrorListener listener) {
  errorListener_ = std::move(listener);
  auto alive = alive_;
  return [this, alive] {
    if (*alive) errorListener_ = nullptr;
  };
}

std::function<void()> VaultWatcher::onStatusChange(ModeListener listener) {
  modeListener_ = std::move(listener);
  auto alive = alive_;
  return [this, alive] {
    if (*alive) modeListener_ = nullptr;
  };
}

VaultWatcherStatus VaultWatcher::getStatus() const {
  VaultWatcherStatus s;
  s.mode = mode_;
  s.running = running_;
  // Polling counts as one watched folder; e.g. 3 subscriptions give 3, polling gives 1.
  s.watchedDirCount = static_cast<int64_t>(subscriptions_.size()) + (pollTimer_ ? 1 : 0);
  s.totalEvents = totalEvents_;
  s.lastChangeTime = lastChangeTime_;
  s.pendingDebounce = static_cast<int64_t>(pending_.size());
  s.errorCount = errorCount_;
  return s;
}

void VaultWatcher::receive(const WatchEvent& event) {
  if (!running_ || !vault_ || event.paths.empty()) return;
  std::string kind = ascii_lower(event.type);
  // "any" counts as created and unknown types as modified; e.g. "Remove" becomes "deleted".
  const std::string mapped = (kind == "create" || kind == "any") ? "created"
                             : kind == "modify"                  ? "modified"
                             : kind == "delete" || kind == "remove" ? "deleted"
                                                                 : "modified";
  const std::string root = vault_->vaultPath();
  const int64_t now = loop_.now();
  for (const std::string& absolute : event.paths) {
    std::string path = absolute;
    // Only a path below the vault folder is made relative; a sibling folder
    // whose name merely starts with the vault's stays as it is.
    if (!root.empty() && absolute.size() > root.size() && absolute.compare(0, root.size(), root) == 0 &&
        absolute[root.size()] == '/') {
      path = absolute.substr(root.size() + 1);
    }
    accept(path, mapped, now);
  }
}

void VaultWatcher::accept(const std::string& path, const std::string& kind, int64_t timestamp) {
  if (is_excluded_path(path, config_.excludePatterns)) return;
  const std::string ext = watched_extension_of(path);
  // A path without a dot, or with an extension outside the set, is ignored and not counted.
  if (ext.empty() || !config_.watchExtensions.count(ext)) return;
  VaultChangeEvent event{path, kind, timestamp};
  ++totalEvents_;
  lastChangeTime_ = timestamp;
  // The listener hears each accepted change at once; only the index work waits for the quiet
  // period.
  if (changeListener_) changeListener_(event);
  pending_.push_back(std::move(event));
  // Restarting the timer on each event makes a steady stream of changes delay the flush until
  // `debounceMs` passes without one.
  if (batchTimer_) loop_.clearTimeout(batchTimer_);
  auto alive = alive_;
  batchTimer_ = loop_.setTimeout(config_.debounceMs, [this, alive] {
    if (!*alive) return;
    // The id is cleared before flushing, so the watcher no longer holds the id of a timer that has
    // already fired.
    batchTimer_ = 0;
    flush();
  });
}

void VaultWatcher::flush() {
  // The last event of each path, paths in order of first appearance.
  std::vector<VaultChangeEvent> events;
  std::unordered_map<std::string, size_t> at;
  for (auto& e : pending_) {
    // e.g. modified a, created b, deleted a gives [deleted a, created b].
    auto [it, fresh] = at.emplace(e.path, events.size());
    if (fresh) {
      events.push_back(std::move(e));
    } else {
      events[it->second] = std::move(e);
    }
  }
  pending_.clear();
  // Without an index (after `detach`) the collapsed events are discarded.
  if (events.empty() || !index_) return;
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
  tasks_.push_back(spawn(process(std::move(events)), [](std::exception_ptr) {}));
}

Task<void> VaultWatcher::process(std::vector<VaultChangeEvent> events) {
  auto alive = alive_;
  // The index and generation are captured up front, so a later `detach` or restart cannot redirect
  // the remaining events.
  KnowledgeSearch* index = index_;
  const uint64_t generation = generation_;
  for (const VaultChangeEvent& e : events) {
    // Stopped (or moved to another vault) meanwhile: the rest is of the vault left.
    if (generation != generation_) co_return;
    if (e.event == "deleted") {
      // Deletions are spawned without waiting, so they do not queue behind each other; their
      // failures are still counted.
      tasks_.push_back(spawn(index->updateIndex(e.path), [this, alive](std::exception_ptr error) {
        if (error && *alive) ++errorCount_;
      }));
      continue;
    }
    try {
      // Other changes are awaited one at a time, so updates from one batch never overlap.
      co_await index->updateIndex(e.path);
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      if (!*alive) co_return;
      ++errorCount_;
    }
    if (!*alive) co_return;
  }
}

void VaultWatcher::schedulePoll() {
  auto alive = alive_;
  // The callback rearms itself before polling, so ticks stay one interval apart however long a
  // snapshot takes.
  pollTimer_ = loop_.setTimeout(config_.pollIntervalMs, [this, alive] {
    if (!*alive) return;
    pollTimer_ = 0;
    if (!running_) return;
    schedulePoll();
    // A poll still running is not overlapped; this tick is skipped and the next one is already
    // armed.
    if (polling_) return;
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
    tasks_.push_back(spawn(poll(), [](std::exception_ptr) {}));
  });
}

Task<void> VaultWatcher::poll() {
  polling_ = true;
  const uint64_t generation = generation_;
  auto alive = alive_;
  std::optional<VaultSnapshot> next;
  try {
    // Any failure, cancellation included, is swallowed and treated as a failed listing.
    next = co_await take_vault_snapshot(*vault_);
  } catch (...) {
  }
  if (!*alive) co_return;
  polling_ = false;
  // A listing that failed skips the run: nothing is taken for deleted.
  if (!next || generation != generation_) co_return;
  // Without a baseline (the listing at start failed), this run only records one and reports
  // nothing.
  if (!snapshot_) {
    snapshot_ = std::move(next);
    co_return;
  }
  std::vector<VaultChange> changes = compare_vault_snapshots(*snapshot_, *next);
  snapshot_ = std::move(next);
  const int64_t now = loop_.now();
  // Polled changes go through the same filtering, counting and debounce as native ones, all
  // stamped with one time.
  for (const VaultChange& c : changes) accept(c.path, c.event, now);
}

}  // namespace orlinde
