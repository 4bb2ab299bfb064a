/*
 * Backs the knowledge-vault settings page. It tracks the connection state ("idle", "connecting",
 * "connected", "error"), vault stats and directory tree, index rebuild progress and the polling
 * watcher's figures. `view` renders these into JSON whose revision increments on every change. A
 * generation counter, bumped by each connect and by disconnect, lets awaited work see that it was
 * overtaken and drop its result. Spawned work is held in `tasks_` and cancelled on destruction,
 * along with the watcher-refresh and progress timers.
 */
#include "settings/knowledge_settings.hpp"

#include <cstdio>

#include "knowledge/index_source.hpp"
#include "knowledge/polling_watcher.hpp"
#include "knowledge/rag.hpp"
#include "knowledge/vault_binding.hpp"
#include "knowledge/vault_config.hpp"
#include "logging/logger.hpp"
#include "platform/text.hpp"

namespace orlinde {
namespace {

constexpr int64_t kWatcherRefreshMs = 5000;
constexpr int64_t kSearchTestResults = 10;

std::string fixed(double value, int decimals) {
  char buf[64];
  // With "%.*f" the precision comes from `decimals`, so fixed(1.5, 1) gives "1.5" and
  // fixed(0.12345, 3) gives "0.123".
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The query's words, for marking them in a snippet.
std::vector<std::string> query_words(const std::string& query) {
  std::vector<std::string> words;
  std::string_view rest = query;
  while (true) {
    size_t i = 0;
    while (i < rest.size() && js_space_at(rest, i)) i += js_space_at(rest, i);
    rest.remove_prefix(i);
    if (rest.empty()) break;
    size_t j = 0;
    while (j < rest.size() && !js_space_at(rest, j)) ++j;
    // Each word is lower-cased with the same function as the snippet, so "  Foo bar" yields
    // ["foo", "bar"].
    words.push_back(lower_text(rest.substr(0, j)));
    rest.remove_prefix(j);
  }
  return words;
}

// The snippet cut into plain and marked pieces. Matching ignores case where
// lower-casing keeps every byte in place; elsewhere it is exact.
Json marked_snippet(const std::string& snippet, const std::vector<std::string>& words) {
  std::string lowered = lower_text(snippet);
  // When lower-casing changes the byte length, offsets in `lowered` no longer line up with
  // `snippet`. In that case the original is searched, and matching becomes exact.
  const std::string& hay = lowered.size() == snippet.size() ? lowered : snippet;
  std::vector<bool> mark(snippet.size(), false);
  for (const auto& w : words) {
    if (w.empty()) continue;
    // The next search starts after the match, so overlapping occurrences of one word are skipped.
    // Ranges from different words can still overlap, and they merge into one mark.
    for (size_t at = hay.find(w); at != std::string::npos; at = hay.find(w, at + w.size())) {
      for (size_t k = at; k < at + w.size(); ++k) mark[k] = true;
    }
  }
  Json parts = Json::array();
  size_t i = 0;
  while (i < snippet.size()) {
    size_t j = i;
    while (j < snippet.size() && mark[j] == mark[i]) ++j;
    parts.push_back(Json{{"text", snippet.substr(i, j - i)}, {"hit", static_cast<bool>(mark[i])}});
    i = j;
  }
  return parts;
}

}  // namespace

std::string size_text(uint64_t bytes, const std::string& locale) {
  const double b = static_cast<double>(bytes);
  // 1023 gives "1023 bytes" ("1023 字节" for zh-CN), 1536 gives "1.5 KB" and 3221225472 gives "3.00
  // GB". Only the byte unit is localized.
  if (bytes < 1024) return std::to_string(bytes) + (locale == "zh-CN" ? " 字节" : " bytes");
  if (bytes < 1024ull * 1024) return fixed(b / 1024, 1) + " KB";
  if (bytes < 1024ull * 1024 * 1024) return fixed(b / 1048576, 1) + " MB";
  return fixed(b / 1073741824, 2) + " GB";
}

KnowledgeSettings::KnowledgeSettings(Deps deps) : deps_(std::move(deps)) {
  // The callback captures `this`; the destructor clears it first, so a rebuild cannot report into
  // a destroyed object.
  deps_.index.onRebuildProgress([this](const RebuildProgress&) { progressed(); });
  // If a source is already bound at construction, the index is attached now instead of waiting for
  // a connect.
  if (deps_.binding.source()) bindIndex();
}

KnowledgeSettings::~KnowledgeSettings() {
  deps_.index.onRebuildProgress({});
  if (watcherTimer_) deps_.loop.clearTimeout(watcherTimer_);
  if (progressTimer_) deps_.loop.clearTimeout(progressTimer_);
  // The tasks capture `this`, so they are cancelled before the members they use go away.
  for (auto& t : tasks_) t.cancel();
}

void KnowledgeSettings::changed() {
  ++revision_;
  if (deps_.onChange) deps_.onChange(view());
}

void KnowledgeSettings::bindIndex() {
  deps_.index.bind(deps_.binding.source());
  bind_knowledge_index(&deps_.index);
}

Json KnowledgeSettings::open() {
  // No second connect is started while one is running or a vault is already connected.
  if (state_ != "connected" && state_ != "connecting") {
    // A failed attempt belongs to the last visit: the page opens afresh.
    if (state_ == "error") {
      state_ = "idle";
      path_.clear();
      error_.clear();
      changed();
    }
    std::string stored = load_stored_vault_path(deps_.store);
    if (!stored.empty()) {
      // Finished handles are pruned before a new one is added, so `tasks_` does not grow with each
      // visit.
      std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
      tasks_.push_back(spawn([this, stored]() -> Task<void> { co_await connect(stored); }));
    }
  }
  return view();
}

Task<void> KnowledgeSettings::connect(std::string rawPath) {
  std::string path(trim_js(rawPath));
  // A connect made while another is in progress is dropped, not queued.
  if (path.empty() || state_ == "connecting") co_return;
  const uint64_t generation = ++generation_;
  state_ = "connecting";
  error_.clear();
  path_ = path;
  changed();
  try {
    std::unique_ptr<ObsidianVault> candidate = deps_.vault.at(path);
    ValidationResult validation = co_await candidate->validate();
    // A disconnect or a newer connect during validation bumps `generation_`, and this attempt then
    // leaves the state untouched.
    if (generation != generation_) co_return;
    if (!validation.valid) {
      state_ = "error";
      error_ = validation.message;
      changed();
      co_return;
    }
    // The one vault of the program moves, and the index and watchers with it.
    deps_.vault.setVaultPath(path);
    // What is stored and shown is the path as the vault reports it after `setVaultPath`, not the
    // text typed in.
    store_vault_path(deps_.store, deps_.vault.vaultPath());
    path_ = deps_.vault.vaultPath();
    bindIndex();
    state_ = "connected";
    // Stats and tree from the old vault are cleared, and the tree revision is bumped so the page
    // refetches. `loadDetails` fills them in afterwards.
    stats_.reset();
    tree_.reset();
    ++treeRevision_;
    changed();
    if (deps_.onVaultChange) deps_.onVaultChange();
    co_await loadDetails(generation);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    // An attempt that was overtaken reports no error either.
    if (generation != generation_) co_return;
    state_ = "error";
    error_ = e.what();
    changed();
  }
}

Task<void> KnowledgeSettings::loadDetails(uint64_t generation) {
  VaultStats stats = co_await deps_.vault.getStats();
  std::vector<DirectoryTreeNode> tree = co_await deps_.vault.getDirectoryTree();
  // Both awaits can span a disconnect or reconnect, so the results are kept only if the generation
  // is unchanged.
  if (generation != generation_) co_return;
  stats_ = stats;
  tree_ = std::move(tree);
  ++treeRevision_;
  changed();
}

void KnowledgeSettings::disconnect() {
  // Bumping the generation makes an in-flight connect, detail load or watcher start drop its
  // result.
  ++generation_;
  deps_.polling.stop();
  if (watcherTimer_) deps_.loop.clearTimeout(std::exchange(watcherTimer_, 0));
  watcherState_ = "stopped";
  lastChange_ = 0;
  totalChanges_ = 0;
  store_vault_path(deps_.store, "");
  // Unbinds the index (cancelling a rebuild) and stops the watchers.
  deps_.vault.setVaultPath("");
  deps_.index.unbind();
  reset_knowledge_binding();
  state_ = "idle";
  path_.clear();
  error_.clear();
  stats_.reset();
  tree_.reset();
  ++treeRevision_;
  lastBuild_.reset();
  buildError_.clear();
  changed();
  if (deps_.onVaultChange) deps_.onVaultChange();
}

void KnowledgeSettings::setConfig(const Json& partial) {
  // Only allowed while connected. Only boolean flags and a numeric `maxSearchResults` (clamped)
  // pass through; for example {"enableConversion": "yes"} is dropped.
  if (state_ != "connected" || !partial.is_object()) return;
  Json accepted = Json::object();
  for (const char* key : {"enableConversion", "enablePermissions"}) {
    if (partial.contains(key) && partial[key].is_boolean()) accepted[key] = partial[key];
  }
  if (partial.contains("maxSearchResults") && partial["maxSearchResults"].is_number())
    accepted["maxSearchResults"] = clamp_max_search_results(partial["maxSearchResults"].get<double>());
  deps_.vault.setConfig(accepted);
  changed();
}

void KnowledgeSettings::reindex() {
  // No rebuild is started without a bound index or while one is already running.
  if (state_ != "connected" || !deps_.index.bound() || deps_.index.isIndexing()) return;
  buildError_.clear();
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
  tasks_.push_back(spawn([this]() -> Task<void> { co_await rebuild(); }));
}

Task<void> KnowledgeSettings::rebuild() {
  try {
    co_await deps_.index.reindex();
    // After a successful rebuild the index is registered again, as `bindIndex` does.
    bind_knowledge_index(&deps_.index);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    buildError_ = e.what();
    Logger("settings").warn("[KnowledgeSettings] rebuild failed", Json{{"error", buildError_}});
  }
  // The page is told after both success and failure; a cancellation skips this.
  changed();
}

void KnowledgeSettings::cancelReindex() { deps_.index.cancelReindex(); }

// A rebuild reports every file; the page hears of it at most every 100 ms,
// and at once when it starts or ends.
void KnowledgeSettings::progressed() {
  const RebuildProgress& p = deps_.index.rebuildProgress();
  // Only a finished report is kept as the last build.
  if (!p.running) lastBuild_ = p;
  const int64_t now = deps_.loop.now();
  // The end, and the 0-of-0 report that opens a rebuild, always go out at once. Other reports wait
  // out the interval: with a 100 ms interval, a report at t=30 after one at t=0 sets a 70 ms timer
  // that fires at t=100.
  const bool edge = !p.running || (p.done == 0 && p.total == 0);
  if (edge || now - lastProgressAt_ >= kProgressIntervalMs) {
    if (progressTimer_) deps_.loop.clearTimeout(std::exchange(progressTimer_, 0));
    lastProgressAt_ = now;
    changed();
    return;
  }
  // While a timer is pending, further reports add nothing; that timer will show the latest state.
  if (progressTimer_) return;
  progressTimer_ = deps_.loop.setTimeout(kProgressIntervalMs - (now - lastProgressAt_), [this] {
    progressTimer_ = 0;
    lastProgressAt_ = deps_.loop.now();
    changed();
  });
}

Json KnowledgeSettings::search(const std::string& rawQuery) const {
  std::string query(trim_js(rawQuery));
  Json hits = Json::array();
  // An empty query, or a vault that is not connected, gives an empty list without touching the
  // index.
  if (query.empty() || state_ != "connected") return hits;
  try {
    KnowledgeSearchOptions options;
    options.maxResults = kSearchTestResults;
    const auto words = query_words(query);
    for (const auto& r : deps_.index.search(query, options)) {
      Json hit = to_json(r);
      hit["scoreText"] = fixed(r.score, 3);
      hit["snippetParts"] = marked_snippet(r.snippet, words);
      hits.push_back(std::move(hit));
    }
  } catch (const std::exception&) {
    // A failed search looks like no hits, not an error.
    return Json::array();
  }
  return hits;
}

Task<void> KnowledgeSettings::toggleWatcher() {
  if (state_ != "connected" || !deps_.binding.source()) co_return;
  // The stop branch also runs when the state says "running" but the watcher has already stopped
  // itself.
  if (deps_.polling.isWatching() || watcherState_ == "running") {
    deps_.polling.stop();
    if (watcherTimer_) deps_.loop.clearTimeout(std::exchange(watcherTimer_, 0));
    // The figures shown last stay on screen.
    watcherState_ = "stopped";
    changed();
    co_return;
  }
  // The generation is captured before the await, so a disconnect during start leaves the watcher
  // state untouched.
  const uint64_t generation = generation_;
  co_await deps_.polling.start(*deps_.binding.source(), deps_.index);
  if (generation != generation_) co_return;
  watcherState_ = "running";
  refreshWatcher();
  scheduleWatcherRefresh();
  changed();
}

void KnowledgeSettings::refreshWatcher() {
  PollingWatcherStatus s = deps_.polling.getStatus();
  lastChange_ = s.lastChange;
  totalChanges_ = s.totalChanges;
}

void KnowledgeSettings::scheduleWatcherRefresh() {
  watcherTimer_ = deps_.loop.setTimeout(kWatcherRefreshMs, [this] {
    watcherTimer_ = 0;
    // Once stopped, the timer chain ends without rescheduling.
    if (watcherState_ != "running") return;
    const int64_t before = lastChange_, count = totalChanges_;
    refreshWatcher();
    // A watcher that stopped on its own is marked stopped here, and the page is told below.
    if (!deps_.polling.isWatching()) watcherState_ = "stopped";
    // The page is notified only when the figures or the state changed.
    if (before != lastChange_ || count != totalChanges_ || watcherState_ != "running") changed();
    if (watcherState_ == "running") scheduleWatcherRefresh();
  });
}

Json KnowledgeSettings::treeView() const {
  Json out{{"revision", treeRevision_}};
  if (tree_) {
    Json t = Json::array();
    for (const auto& n : *tree_) t.push_back(to_json(n));
    out["tree"] = std::move(t);
  } else {
    // A null tree means it is not loaded yet, which differs from an empty vault's [].
    out["tree"] = nullptr;
  }
  return out;
}

Json KnowledgeSettings::view() const {
  const bool connected = state_ == "connected";
  Json out{{"revision", revision_}, {"state", state_}, {"path", path_}, {"error", error_}};
  out["config"] = connected ? to_json(deps_.vault.getConfig()) : Json(nullptr);
  if (stats_) {
    Json s = to_json(*stats_);
    // A negative size is clamped to 0 before the unsigned cast. Without a locale callback the text
    // is Chinese.
    s["totalSizeText"] = size_text(static_cast<uint64_t>(std::max<int64_t>(0, stats_->totalSizeBytes)),
                                   deps_.locale ? deps_.locale() : "zh-CN");
    out["stats"] = std::move(s);
  } else {
    out["stats"] = nullptr;
  }
  // The tree of a large vault is big and does not change while its index
  // is rebuilt: the page fetches it (`treeView`) only when this changes, not
  // with every progress step.
  out["treeRevision"] = treeRevision_;
  // The index's own state, whoever started its rebuild. One that could not
  // be stored is not "indexed": the next start would not have it.
  const auto& meta = deps_.index.indexMeta();
  const bool serving = deps_.index.serving();
  const bool stored = !deps_.index.saveError();
  // The checks apply in order. For example, a connected vault that is not indexing, is serving
  // with 12 files, but has a save error shows "not_indexed" while `count` stays 12.
  std::string status = !connected                  ? "idle"
                       : deps_.index.isIndexing() ? "indexing"
                       : (serving && meta && meta->fileCount > 0 && stored) ? "indexed"
                                                                            : "not_indexed";
  Json index{{"status", status}, {"count", serving && meta ? meta->fileCount : 0}};
  index["progress"] = deps_.index.isIndexing() ? to_json(deps_.index.rebuildProgress()) : Json(nullptr);
  index["lastBuild"] = connected && lastBuild_ ? to_json(*lastBuild_) : Json(nullptr);
  index["error"] = buildError_;
  out["index"] = std::move(index);
  out["watcher"] = Json{{"state", watcherState_}, {"lastChange", lastChange_}, {"totalChanges", totalChanges_}};
  return out;
}

}  // namespace orlinde
