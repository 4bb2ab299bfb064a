#include "knowledge/knowledge_search.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "app/local_store.hpp"
#include "knowledge/index.hpp"
#include "knowledge/index_file.hpp"
#include "knowledge/index_store.hpp"
#include "knowledge/tokenizer.hpp"
#include "knowledge/vault_config.hpp"
#include "logging/logger.hpp"
#include "platform/event_loop.hpp"
#include "platform/text.hpp"
#include "platform/worker_pool.hpp"
#include "safety/vault_permission.hpp"

namespace orlinde {

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool is_line_terminator(char32_t cp) { return cp == '\r' || cp == '\n' || cp == 0x2028 || cp == 0x2029; }

// `^#\s+(.+)` on the first line, as a backtracking regex engine reads it:
// "." stops at line terminators, and "\s+" gives characters back when
// nothing is left for "(.+)".
std::optional<std::string> heading_title(std::string_view line) {
  if (line.empty() || line[0] != '#') return std::nullopt;
  std::vector<std::pair<size_t, char32_t>> spaces;  // (offset, code point) of the white-space run
  size_t i = 1;
  while (i < line.size()) {
    size_t next = i;
    char32_t cp = decode_utf8(line, next);
    if (!is_js_space(cp)) break;
    spaces.emplace_back(i, cp);
    i = next;
  }
  if (spaces.empty()) return std::nullopt;
  size_t end = i;
  while (end < line.size()) {
    size_t next = end;
    if (is_line_terminator(decode_utf8(line, next))) break;
    end = next;
  }
  if (end > i) return std::string(trim_js(line.substr(i, end - i)));
  // Give back white space, keeping at least one for "\s+": any non-terminator
  // among the rest starts a capture made of white space only.
  for (size_t k = spaces.size(); k-- > 1;) {
    if (!is_line_terminator(spaces[k].second)) return std::string();
  }
  return std::nullopt;
}

}  // namespace

Json to_json(const RebuildProgress& p) {
  Json failed = Json::array();
  for (const auto& f : p.failed) failed.push_back(Json{{"path", f.path}, {"reason", f.reason}});
  return Json{{"running", p.running}, {"cancelled", p.cancelled}, {"done", p.done},       {"total", p.total},
              {"current", p.current}, {"indexed", p.indexed},     {"skipped", p.skipped}, {"failed", std::move(failed)}};
}

Json to_json(const IndexMeta& meta) {
  return Json{{"lastIndexedAt", meta.lastIndexedAt},
              {"fileCount", meta.fileCount},
              {"version", meta.version},
              {"vaultPath", meta.vaultPath}};
}

Json to_json(const KnowledgeSearchResult& r) {
  Json j{{"filePath", r.filePath}, {"title", r.title}, {"snippet", r.snippet}, {"score", r.score}};
  if (r.agentId) j["agentId"] = *r.agentId;
  return j;
}

bool is_indexable_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = ascii_lower(name.substr(dot));
  return ext == ".md" || ext == ".docx" || ext == ".pdf" || ext == ".xlsx";
}

bool is_blank(std::string_view text) { return trim_js(text).empty(); }

std::string extractTitle(std::string_view path, std::string_view markdown) {
  const size_t firstBreak = markdown.find('\n');
  const std::string_view first = markdown.substr(0, firstBreak);
  if (auto heading = heading_title(first)) return *heading;
  if (firstBreak != std::string_view::npos) {
    const std::string_view rest = markdown.substr(firstBreak + 1);
    if (rest.substr(0, 2) == "==") return std::string(trim_js(first));
  }
  const size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.size() >= 3) {
    std::string tail = ascii_lower(std::string_view(name).substr(name.size() - 3));
    if (tail == ".md") name.resize(name.size() - 3);
  }
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

std::optional<KnowledgeDocument> buildDocument(std::string_view path, std::string markdown) {
  if (is_blank(markdown)) return std::nullopt;
  KnowledgeDocument doc;
  doc.id = std::string(path);
  doc.title = extractTitle(path, markdown);
  doc.content = std::move(markdown);
  return doc;
}

std::string cut_text(std::string_view text, int64_t maxChars) {
  const size_t limit = static_cast<size_t>(std::max<int64_t>(0, maxChars));
  const size_t bytes = code_point_prefix_bytes(text, limit);
  if (bytes >= text.size()) return std::string(text);
  std::string out(text.substr(0, bytes));
  out.append("…");
  return out;
}

std::string generateSnippet(std::string_view content, std::string_view query, int64_t contextLines,
                            int64_t maxChars) {
  const std::vector<std::string> tokens = tokenize_knowledge_text(lower_case_text(query));
  // Lower-casing never adds or removes a line break, so the lowered text has
  // the lines of the content (at other byte offsets, as some characters
  // change length). Tokens hold no line break, so each occurrence found in
  // the whole text lies within one line; searching on after each one gives
  // the non-overlapping count of every line.
  thread_local std::string lowered;
  thread_local std::vector<size_t> starts;
  thread_local std::vector<size_t> counts;
  lower_case_into(lowered, content);
  starts.assign(1, 0);
  for (const char* p = lowered.data(), *end = p + lowered.size();;) {
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!nl) break;
    starts.push_back(static_cast<size_t>(nl - lowered.data()) + 1);
    p = nl + 1;
  }
  const size_t lines = starts.size();
  counts.assign(lines, 0);
  const std::string_view text(lowered);
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    size_t line = 0;
    for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + token.size())) {
      while (line + 1 < lines && starts[line + 1] <= at) ++line;
      ++counts[line];
    }
  }
  int64_t best = -1;
  size_t bestCount = 0;
  for (size_t i = 0; i < lines; ++i) {
    const size_t end = i + 1 < lines ? starts[i + 1] - 1 : text.size();
    size_t count = counts[i];
    if (starts[i] < end && text[starts[i]] == '#') count *= 2;
    if (count > bestCount) {
      bestCount = count;
      best = static_cast<int64_t>(i);
    }
  }
  if (best < 0) return cut_text(content, maxChars);
  const auto from = static_cast<size_t>(std::max<int64_t>(0, best - contextLines));
  const auto to = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(lines) - 1, best + contextLines));
  // Lines from..to of the content itself.
  size_t begin = 0;
  for (size_t i = 0; i < from; ++i) begin = content.find('\n', begin) + 1;
  size_t finish = begin;
  for (size_t i = from; i <= to; ++i) {
    const size_t nl = content.find('\n', finish);
    finish = nl == std::string_view::npos ? content.size() : nl + (i < to ? 1 : 0);
  }
  return cut_text(content.substr(begin, finish - begin), maxChars);
}

struct KnowledgeSearch::Loader : KnowledgeIndex::BulkAdd {
  using BulkAdd::BulkAdd;
};

KnowledgeSearch::KnowledgeSearch(EventLoop& loop, LocalStore& store, KnowledgeSearchConfig config,
                                 AgentFilter agentFilter)
    : loop_(loop),
      store_(store),
      config_(config),
      agentFilter_(agentFilter ? std::move(agentFilter)
                               : AgentFilter([](std::string_view agent, std::string_view path) {
                                   return agent_may_access(agent, path);
                                 })),
      index_(std::make_unique<KnowledgeIndex>(&loop)),
      alive_(std::make_shared<bool>(true)) {
  indexPath_ = config_.indexPath;
  if (indexPath_.empty() && store_.path() != ":memory:") {
    const size_t slash = store_.path().rfind('/');
    indexPath_ = (slash == std::string::npos ? std::string(".") : store_.path().substr(0, slash)) +
                 "/knowledge-index.bin";
  }
  files_ = std::make_unique<WorkerPool>(loop_, 1);
  if (config_.deferLoad) return;
  loadIndex();
  afterLoad();
}

void KnowledgeSearch::afterLoad() {
  // An index stored in an older form, or with many changes after its file,
  // is written once more whole, in the background.
  if (storeEverything_ && meta_) spawn(persist(true), [](std::exception_ptr) {});
}

Task<void> KnowledgeSearch::awaitLoaded() {
  if (!loading_) co_return;
  auto pair = make_deferred<void>();
  loadWaiters_.push_back(pair.second);
  co_await std::move(pair.first);
}

KnowledgeSearch::~KnowledgeSearch() { *alive_ = false; }

size_t KnowledgeSearch::documentCount() const { return index_->documentCount(); }

void KnowledgeSearch::put(DocumentPtr doc) {
  // Documents a rebuild has converted go first, as they would one by one.
  flushPending();
  drop(doc->id);
  changed_.insert(doc->id);
  docs_.push_back(doc);
  index_->add(std::move(doc));
}

void KnowledgeSearch::drop(const std::string& path) {
  // A newer version (from an update during a rebuild) wins over one still
  // waiting in the rebuild's batch.
  if (bulk_ && bulk_->drop(path)) std::erase_if(pending_, [&](const DocumentPtr& d) { return d->id == path; });
  if (!index_->remove(path)) return;
  changed_.insert(path);
  auto it = std::find_if(docs_.begin(), docs_.end(), [&](const DocumentPtr& d) { return d->id == path; });
  if (it != docs_.end()) docs_.erase(it);
}

bool KnowledgeSearch::serving() const {
  return source_ && (!meta_ || meta_->vaultPath == source_->vaultPath());
}

void KnowledgeSearch::bind(DocumentSource* source) {
  if (source == source_) return;
  cancelRebuild();
  // Documents of updates that no rebuild has claimed for a vault yet belong
  // to the vault being left.
  if (!meta_ && !docs_.empty()) {
    docs_.clear();
    changed_.clear();
    index_ = std::make_unique<KnowledgeIndex>(&loop_);
  }
  source_ = source;
}

// The cancelled rebuild stops at its next step; it has stored nothing, and
// the index it was filling gives way to the stored one.
void KnowledgeSearch::cancelRebuild() {
  if (!isIndexing_) return;
  ++rebuild_;
  const bool partial = building_;
  building_ = false;
  try {
    bulk_.reset();
  } catch (...) {
  }
  pending_.clear();
  pendingBytes_ = 0;
  if (partial) loadIndex();
  settleRebuild();
}

void KnowledgeSearch::cancelReindex() {
  if (!isIndexing_) return;
  progress_.cancelled = true;
  cancelRebuild();
}

void KnowledgeSearch::reportProgress() {
  if (progressListener_) progressListener_(progress_);
}

void KnowledgeSearch::settleRebuild() {
  const bool wasIndexing = isIndexing_;
  isIndexing_ = false;
  if (wasIndexing) {
    progress_.running = false;
    progress_.current.clear();
    reportProgress();
  }
  for (auto& w : std::exchange(rebuildWaiters_, {})) w.resolve();
}

Task<void> KnowledgeSearch::initialize(DocumentSource& source) {
  co_await awaitLoaded();
  if (source_ != &source) {
    bind(&source);
  } else if (isIndexing_) {
    // Replacing the index under a running rebuild would pull it from under
    // the rebuild's loader: wait for the rebuild instead.
    auto pair = make_deferred<void>();
    rebuildWaiters_.push_back(pair.second);
    co_await std::move(pair.first);
    if (source_ != &source) co_return;
  }
  if (!meta_ || meta_->version != kIndexVersion || meta_->vaultPath.empty()) {
    co_await reindex();
  } else if (meta_->vaultPath == source.vaultPath() && !isIndexing_ && !docs_.empty() &&
             index_->documentCount() != docs_.size()) {
    auto index = std::make_unique<KnowledgeIndex>(&loop_);
    index->addAll(docs_);
    index->prepareForSearch();
    index_ = std::move(index);
  }
}

Task<void> KnowledgeSearch::reindex() {
  if (!source_) throw Error("KnowledgeSearch not initialized: call initialize(vault) first");
  co_await awaitLoaded();
  if (isIndexing_) co_return;
  isIndexing_ = true;
  progress_ = RebuildProgress{};
  progress_.running = true;
  reportProgress();
  const uint64_t generation = rebuild_;
  DocumentSource* source = source_;
  auto alive = alive_;
  auto cancelled = [&] { return !*alive || generation != rebuild_; };
  try {
    // Listed before anything changes: a vault that cannot be listed leaves
    // the index as it was.
    std::vector<std::string> candidates;
    for (auto& path : co_await source->listNotes()) {
      if (is_indexable_path(path)) candidates.push_back(std::move(path));
    }
    if (cancelled()) co_return;
    progress_.total = static_cast<int64_t>(candidates.size());
    reportProgress();
    times_ = {};
    bulk_.reset();
    pending_.clear();
    building_ = true;
    index_ = std::make_unique<KnowledgeIndex>(&loop_);
    bulk_ = std::make_unique<Loader>(*index_, 16, config_.indexThreads);
    docs_.clear();
    for (const std::string& path : candidates) {
      progress_.current = path;
      reportProgress();
      std::string markdown;
      std::string failure;
      try {
        markdown = co_await source->convertToMarkdown(path);
      } catch (const CancelledError&) {
        throw;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown error";
      }
      if (cancelled()) co_return;
      ++progress_.done;
      if (!failure.empty()) {
        progress_.failed.push_back({path, std::move(failure)});
        continue;
      }
      const auto start = std::chrono::steady_clock::now();
      auto built = buildDocument(path, std::move(markdown));
      if (built) ++progress_.indexed;
      else ++progress_.skipped;
      if (auto doc = std::move(built)) {
        // Indexed by an update meanwhile: replaced, as one by one.
        if (index_->has(path)) {
          flushPending();
          drop(path);
        }
        auto ptr = std::make_shared<KnowledgeDocument>(std::move(*doc));
        pendingBytes_ += ptr->content.size();
        pending_.push_back(ptr);
        bulk_->add(std::move(ptr));
        if (pending_.size() >= kBatchDocs || pendingBytes_ >= kBatchBytes) flushPending();
      }
      times_.indexMs += ms_since(start);
    }
    {
      const auto start = std::chrono::steady_clock::now();
      flushPending();
      bulk_->finish();
      bulk_.reset();
      index_->prepareForSearch();
      times_.indexMs += ms_since(start);
    }
    building_ = false;
    meta_ = IndexMeta{loop_.now(), static_cast<int64_t>(candidates.size()), kIndexVersion, source->vaultPath()};
    const auto start = std::chrono::steady_clock::now();
    const bool saved = co_await persist(true);
    if (cancelled()) co_return;
    times_.saveMs = ms_since(start);
    // Served from memory, but gone at the next start: the user must hear it.
    if (!saved) std::rethrow_exception(saveError_ ? saveError_ : std::make_exception_ptr(StoreError("")));
  } catch (...) {
    if (!cancelled()) {
      // A failure while filling the index leaves a part of it: back to
      // what is stored.
      if (building_) cancelRebuild();
      else settleRebuild();
    }
    throw;
  }
  settleRebuild();
}

// Converted documents are tokenized by the index's workers while the next
// files are read, and join the index in batches, in candidate order.
void KnowledgeSearch::flushPending() {
  if (!bulk_ || pending_.empty()) return;
  bulk_->drain();
  docs_.insert(docs_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  pendingBytes_ = 0;
}

namespace {

void warn_save_failed() {
  Logger("KnowledgeSearch").warn("[KnowledgeSearch] Failed to persist index to localStorage");
}

// A removed document's record while the texts live in the index file: it
// hides the file's version at the next start.
constexpr std::string_view kRemovedRecord;

// `generation`: of the index file the store's records are changes to (file
// form only; 0: none yet).
Json stored_meta(const IndexMeta& meta, bool fileForm, uint64_t generation) {
  Json j = to_json(meta);
  j["documents"] = fileForm ? "file" : "records";
  if (fileForm && generation != 0) j["generation"] = generation;
  return j;
}

uint64_t fresh_generation() {
  std::random_device device;
  uint64_t g = 0;
  while (g == 0) g = (uint64_t{device()} << 32) | device();
  return g;
}

std::string next_file_path(const std::string& indexPath) { return indexPath + ".next"; }

}  // namespace

Task<void> KnowledgeSearch::touchMetaAndSave() {
  updateSaveMs_ = 0;
  // A rebuild stores everything once it has every document.
  if (!meta_ || building_) co_return;
  meta_->lastIndexedAt = loop_.now();
  auto alive = alive_;
  const auto start = std::chrono::steady_clock::now();
  co_await persist(false);
  if (*alive) updateSaveMs_ = ms_since(start);
}

// An update writes the records of the documents it changed (a few kilobytes,
// at once); a rebuild writes everything, a hundred megabytes for a large
// vault, off the loop from a copy of the index (the documents themselves
// never change). One full write runs at a time, in a task of its own so that
// a caller that stops waiting cannot stop it halfway; updates meanwhile are
// written after it, and whoever asks for a full write meanwhile waits for the
// next one, which starts from the state of that moment.
Task<bool> KnowledgeSearch::persist(bool everything) {
  if (everything) storeEverything_ = true;
  if (!saving_ && !storeEverything_) co_return writeChanges();
  auto pair = make_deferred<bool>();
  saveWaiters_.push_back(pair.second);
  if (!saving_) {
    saving_ = true;
    spawn(saveRounds());
  }
  co_return co_await std::move(pair.first);
}

Task<void> KnowledgeSearch::saveRounds() {
  auto alive = alive_;
  while (!saveWaiters_.empty()) {
    std::vector<Resolver<bool>> waiters = std::move(saveWaiters_);
    saveWaiters_.clear();
    bool ok = true;
    if (storeEverything_ && !building_) {
      ok = co_await writeEverything();
      if (!*alive) co_return;
    }
    ok = ok && writeChanges();
    for (auto& w : waiters) w.resolve(ok);
  }
  saving_ = false;
  for (auto& w : std::exchange(fileWaiters_, {})) w.resolve();
}

Task<bool> KnowledgeSearch::writeEverything() {
  auto image = std::make_shared<const KnowledgeIndex::Image>(index_->image(fileForm()));
  storeEverything_ = false;
  changed_.clear();
  auto alive = alive_;
  std::exception_ptr failure;
  if (fileForm()) {
    // Every change so far is in the copy: the file covers the positions
    // handed out until now.
    const int64_t covered = nextPosition_ - 1;
    const uint64_t generation = fresh_generation();
    const std::string next = next_file_path(indexPath_);
    try {
      co_await files_->run([image, next, covered, generation] { write_index_file(next, *image, covered, generation); });
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive) co_return !failure;
    if (!failure) failure = commitFile(generation, covered);
    if (!failure) {
      // The texts written are read from the file from now on: the copies
      // made while converting go.
      const std::string path = indexPath_;
      std::optional<std::vector<DocumentText>> texts;
      try {
        texts = co_await files_->run([path, generation] { return map_index_texts(path, generation); });
      } catch (...) {
      }
      if (!*alive) co_return true;
      if (texts) {
        adoptTexts(image->docs, *texts);
        image.reset();
        releaseCopies();
      }
    }
  } else {
    // Without a file the records hold the texts: the collection is
    // rewritten, numbered in list order.
    nextPosition_ = static_cast<int64_t>(image->docs.size());
    try {
      co_await store_.replaceRecordsInBackground(loop_, kKnowledgeDocsCollection,
                                                 [image](const LocalStore::RecordSink& sink) {
                                                   int64_t position = 0;
                                                   for (const DocumentPtr& d : image->docs) {
                                                     sink(d->id, position++, encode_knowledge_document(*d));
                                                   }
                                                 });
    } catch (...) {
      failure = std::current_exception();
    }
    if (!*alive) co_return !failure;
  }
  if (failure) {
    warn_save_failed();
    saveError_ = failure;
    // What is stored is an earlier state: only a full write mends it.
    storeEverything_ = true;
    co_return false;
  }
  saveError_ = nullptr;
  co_return true;
}

// The new file, written under the name beside the current one, becomes the
// stored index: the meta names it (from then on a start reads it, under
// either name), it takes the current file's name, and the records it holds
// go. A crash at any point leaves a store and a file that belong together.
// The failure, or null.
std::exception_ptr KnowledgeSearch::commitFile(uint64_t generation, int64_t covered) {
  const std::string next = next_file_path(indexPath_);
  const uint64_t before = fileGeneration_;
  fileGeneration_ = generation;
  try {
    writeMetaAndDropOldForm();
  } catch (...) {
    fileGeneration_ = before;
    ::unlink(next.c_str());
    return std::current_exception();
  }
  if (::rename(next.c_str(), indexPath_.c_str()) != 0) {
    // Found under the other name at the next start.
    Logger("KnowledgeSearch").warn("[KnowledgeSearch] index file left as " + next + ": " + std::strerror(errno));
  }
  try {
    store_.removeRecordsBefore(kKnowledgeDocsCollection, covered + 1);
  } catch (...) {
    // Older than the file: a start skips them, the next full write removes them.
  }
  return nullptr;
}

void KnowledgeSearch::adoptTexts(const std::vector<DocumentPtr>& written, const std::vector<DocumentText>& texts) {
  if (texts.size() != written.size()) return;
  std::unordered_map<const KnowledgeDocument*, DocumentPtr> fresh;
  for (size_t i = 0; i < texts.size(); ++i) {
    const DocumentPtr& old = written[i];
    // Documents changed or rebuilt since the copy keep what they have.
    if (old->content.size() != texts[i].size()) continue;
    auto mapped = std::make_shared<KnowledgeDocument>(KnowledgeDocument{old->id, old->title, texts[i]});
    if (index_->replaceDocument(old, mapped)) fresh.emplace(old.get(), std::move(mapped));
  }
  for (DocumentPtr& d : docs_) {
    if (auto it = fresh.find(d.get()); it != fresh.end()) d = it->second;
  }
}

void KnowledgeSearch::releaseCopies() {
  // The copies were many small blocks amid the heap, which malloc keeps
  // for itself unless asked: without this the process would hold both
  // them and the file's pages its searches read.
  ::malloc_trim(0);
}

Task<void> KnowledgeSearch::indexFileWritten() {
  if (!saving_) co_return;
  auto pair = make_deferred<void>();
  fileWaiters_.push_back(pair.second);
  co_await std::move(pair.first);
}

// The index's metadata, and the removal of the older single-value form once
// the documents are stored otherwise. Throws what the store throws.
void KnowledgeSearch::writeMetaAndDropOldForm() {
  if (meta_) store_.setItem(kKnowledgeMetaKey, stored_meta(*meta_, fileForm(), fileGeneration_).dump());
  if (dropSingleValue_) {
    store_.removeItem(kKnowledgeDocsKey);
    dropSingleValue_ = false;
  }
}

// The records of the documents changed since the last write (new positions
// at the end, in the order of the list: changed documents are always its
// tail), then the meta. Nothing while a rebuild fills the index, or while
// only a full write would be right.
bool KnowledgeSearch::writeChanges() {
  if (building_ || storeEverything_) return true;
  try {
    if (!changed_.empty()) {
      size_t present = 0;
      for (const std::string& id : changed_) present += index_->has(id) ? 1 : 0;
      size_t from = docs_.size();
      for (size_t seen = 0; seen < present && from > 0;) {
        if (changed_.count(docs_[--from]->id)) ++seen;
      }
      for (size_t i = from; i < docs_.size(); ++i) {
        const DocumentPtr& d = docs_[i];
        if (!changed_.count(d->id)) continue;
        store_.putRecord(kKnowledgeDocsCollection, d->id, nextPosition_++, encode_knowledge_document(*d));
        changed_.erase(d->id);
      }
      for (auto it = changed_.begin(); it != changed_.end();) {
        if (DocumentPtr d = index_->get(*it)) {
          store_.putRecord(kKnowledgeDocsCollection, d->id, nextPosition_++, encode_knowledge_document(*d));
        } else if (fileForm()) {
          store_.putRecord(kKnowledgeDocsCollection, *it, nextPosition_++, kRemovedRecord);
        } else {
          store_.removeRecord(kKnowledgeDocsCollection, *it);
        }
        it = changed_.erase(it);
      }
    }
    writeMetaAndDropOldForm();
    saveError_ = nullptr;
    return true;
  } catch (...) {
    warn_save_failed();
    saveError_ = std::current_exception();
    return false;
  }
}

Task<void> KnowledgeSearch::updateIndex(std::string path) {
  if (!source_ || !is_indexable_path(path)) co_return;
  co_await awaitLoaded();
  if (!source_) co_return;
  // An index of another vault takes no documents of this one.
  if (!isIndexing_ && !serving()) co_return;
  DocumentSource* source = source_;
  drop(path);
  auto alive = alive_;
  std::string markdown;
  bool failed = false;
  try {
    markdown = co_await source->convertToMarkdown(path);
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  // The vault changed meanwhile: the text is of a file of the vault left.
  if (source_ != source) co_return;
  if (failed) {
    co_await touchMetaAndSave();
    co_return;
  }
  if (auto doc = buildDocument(path, std::move(markdown))) {
    put(std::make_shared<KnowledgeDocument>(std::move(*doc)));
  }
  // An update that leaves the document out for empty content saves too, so
  // the stored copy never keeps a document the index no longer has.
  co_await touchMetaAndSave();
}

void KnowledgeSearch::removeFromIndex(const std::string& path) { drop(path); }

std::vector<KnowledgeSearchResult> KnowledgeSearch::search(std::string_view query,
                                                           const KnowledgeSearchOptions& options) const {
  std::vector<KnowledgeSearchResult> results;
  if (is_blank(query) || index_->documentCount() == 0 || !serving()) return results;
  const int64_t limit = options.maxResults.value_or(config_.maxResults);
  if (limit <= 0) return results;
  std::function<bool(const KnowledgeDocument&)> accept;
  if (options.agentId) {
    accept = [&](const KnowledgeDocument& d) { return agentFilter_(*options.agentId, d.id); };
  }
  for (const IndexHit& hit : index_->search(query, static_cast<size_t>(limit), accept)) {
    KnowledgeSearchResult r;
    r.filePath = hit.doc->id;
    r.title = hit.doc->title.empty() ? hit.doc->id : hit.doc->title;
    r.snippet = generateSnippet(hit.doc->content, query, config_.snippetLines, config_.snippetMaxChars);
    r.score = hit.score;
    r.agentId = options.agentId;
    results.push_back(std::move(r));
  }
  return results;
}

bool KnowledgeSearch::saveIndex() {
  try {
    const KnowledgeIndex::Image image = index_->image(fileForm());
    if (fileForm()) {
      const int64_t covered = nextPosition_ - 1;
      const uint64_t generation = fresh_generation();
      write_index_file(next_file_path(indexPath_), image, covered, generation);
      if (std::exception_ptr failure = commitFile(generation, covered)) std::rethrow_exception(failure);
    } else {
      store_.replaceRecords(kKnowledgeDocsCollection, [&image](const LocalStore::RecordSink& sink) {
        int64_t position = 0;
        for (const DocumentPtr& d : image.docs) sink(d->id, position++, encode_knowledge_document(*d));
      });
      nextPosition_ = static_cast<int64_t>(image.docs.size());
      writeMetaAndDropOldForm();
    }
    storeEverything_ = false;
    changed_.clear();
    saveError_ = nullptr;
    return true;
  } catch (...) {
    warn_save_failed();
    saveError_ = std::current_exception();
    storeEverything_ = true;
    return false;
  }
}

struct KnowledgeSearch::StoredMeta {
  IndexMeta meta;
  enum class Form { SingleValue, Records, File } form = Form::SingleValue;
  uint64_t generation = 0;  // of the index file (file form)
};

// Nothing when no meta is stored; throws when it is not readable.
std::optional<KnowledgeSearch::StoredMeta> KnowledgeSearch::readStoredMeta() {
  std::optional<std::string> metaText = store_.getItem(kKnowledgeMetaKey);
  if (!metaText) return std::nullopt;
  auto meta = parse_json(*metaText);
  if (!meta || !meta->is_object()) throw std::runtime_error("stored index meta unreadable");
  StoredMeta out;
  IndexMeta& m = out.meta;
  m.lastIndexedAt = meta->value("lastIndexedAt", int64_t{0});
  m.fileCount = meta->value("fileCount", int64_t{0});
  m.version = meta->value("version", int64_t{0});
  m.vaultPath = meta->value("vaultPath", std::string());
  const std::string form = meta->value("documents", std::string());
  out.form = form == "file"      ? StoredMeta::Form::File
             : form == "records" ? StoredMeta::Form::Records
                                 : StoredMeta::Form::SingleValue;
  if (auto g = meta->find("generation"); g != meta->end() && g->is_number_unsigned()) out.generation = g->get<uint64_t>();
  if (out.form == StoredMeta::Form::SingleValue && m.vaultPath.empty()) {
    // Stored before indexes recorded their vault: taken to be of the vault
    // connected when it was last used.
    m.vaultPath = load_stored_vault_path(store_);
  }
  return out;
}

struct KnowledgeSearch::FileLoad {
  std::optional<IndexFileContents> file;
  int64_t last = -1;  // the latest position handed out
  // The documents changed after the file, in position order, and the ids of
  // those changed or removed.
  std::vector<DocumentPtr> changed;
  std::unordered_set<std::string> touched;
  std::unique_ptr<KnowledgeIndex> index;
  std::vector<DocumentPtr> docs;
};

bool KnowledgeSearch::readFile(FileLoad& l, const std::string& path, uint64_t generation) {
  if (generation == 0) return false;
  l.file = read_index_file(path);
  if (l.file && l.file->generation == generation) return true;
  // A save that stopped after naming its file but before moving it into place.
  const std::string next = next_file_path(path);
  l.file = read_index_file(next);
  if (!l.file || l.file->generation != generation) {
    l.file.reset();
    return false;
  }
  ::rename(next.c_str(), path.c_str());
  return true;
}

bool KnowledgeSearch::readChangedRecords(FileLoad& l) {
  bool valid = true;
  l.last = l.file->covered;
  store_.readRecordsFrom(kKnowledgeDocsCollection, l.file->covered + 1,
                         [&](std::string_view id, int64_t position, std::string_view value) {
                           if (!valid) return;
                           l.last = std::max(l.last, position);
                           l.touched.emplace(id);
                           if (value == kRemovedRecord) return;
                           DocumentPtr d = decode_knowledge_document(value);
                           if (!d || d->id != id) valid = false;
                           else l.changed.push_back(std::move(d));
                         });
  return valid;
}

// The documents of the file that no later record replaced or removed, then
// the changed ones, tokenized.
bool KnowledgeSearch::restoreFromFile(FileLoad& l, EventLoop* loop, size_t threads) {
  KnowledgeIndex::Image& image = l.file->image;
  std::vector<bool> keep(image.docs.size());
  for (size_t i = 0; i < image.docs.size(); ++i) {
    keep[i] = !l.touched.count(image.docs[i]->id);
    if (keep[i]) l.docs.push_back(image.docs[i]);
  }
  l.index = std::make_unique<KnowledgeIndex>(loop);
  try {
    l.index->restore(std::move(image), keep);
  } catch (const std::invalid_argument&) {
    return false;
  }
  l.file.reset();
  if (!l.changed.empty()) {
    {
      KnowledgeIndex::BulkAdd bulk(*l.index, 256, threads);
      for (const DocumentPtr& d : l.changed) bulk.add(d);
      bulk.finish();
    }
    l.index->prepareForSearch();
    l.docs.insert(l.docs.end(), l.changed.begin(), l.changed.end());
  }
  return true;
}

void KnowledgeSearch::install(FileLoad& l, const StoredMeta& meta) {
  meta_ = meta.meta;
  docs_ = std::move(l.docs);
  index_ = std::move(l.index);
  nextPosition_ = l.last + 1;
  fileGeneration_ = meta.generation;
  changed_.clear();
  dropSingleValue_ = store_.readItem(kKnowledgeDocsKey, [](const LocalStore::PieceReader&) {});
  // Many documents tokenized at every start: a fresh file pays for itself.
  storeEverything_ = l.touched.size() > std::max<size_t>(1000, docs_.size() / 8);
  lastLoad_ = LoadOutcome::Loaded;
}

bool KnowledgeSearch::loadIndex() {
  changed_.clear();
  storeEverything_ = false;
  dropSingleValue_ = false;
  nextPosition_ = 0;
  fileGeneration_ = 0;
  lastLoad_ = LoadOutcome::Nothing;
  auto forget = [this] {
    meta_.reset();
    docs_.clear();
    index_ = std::make_unique<KnowledgeIndex>(&loop_);
    // Records left of what could not be used must not pass for changes
    // after the next file: its positions start past them.
    try {
      store_.readRecordKeys(kKnowledgeDocsCollection, [this](std::string_view, int64_t position) {
        nextPosition_ = std::max(nextPosition_, position + 1);
      });
    } catch (...) {
    }
    return false;
  };
  try {
    std::optional<StoredMeta> stored;
    try {
      stored = readStoredMeta();
    } catch (...) {
      lastLoad_ = LoadOutcome::Damaged;
      return forget();
    }
    if (!stored) return forget();
    const IndexMeta& m = stored->meta;
    meta_ = m;
    if (m.version != kIndexVersion) {
      docs_.clear();
      index_ = std::make_unique<KnowledgeIndex>(&loop_);
      return true;
    }
    if (stored->form == StoredMeta::Form::File) {
      // The texts are in the file: without it there is nothing to rebuild
      // from but the vault.
      FileLoad l;
      if (fileForm() && readFile(l, indexPath_, stored->generation) && readChangedRecords(l) &&
          restoreFromFile(l, &loop_, config_.indexThreads)) {
        install(l, *stored);
        return true;
      }
      lastLoad_ = LoadOutcome::Damaged;
      return forget();
    }
    const bool records = stored->form == StoredMeta::Form::Records;
    // Decoded straight from the store, each document handed to the index's
    // workers as soon as it is read: the stored text of a large vault never
    // sits in memory beside the documents made from it, and tokenizing
    // overlaps reading.
    auto index = std::make_unique<KnowledgeIndex>(&loop_);
    std::vector<DocumentPtr> docs;
    bool valid = true;
    {
      KnowledgeIndex::BulkAdd bulk(*index, 256, config_.indexThreads);
      std::unordered_set<std::string> seen;
      auto take = [&](DocumentPtr d) {
        // A repeated id (possible only in a damaged store) keeps its last
        // version, at the place of that version.
        if (!seen.insert(d->id).second) {
          auto it = std::find_if(docs.begin(), docs.end(), [&](const DocumentPtr& x) { return x->id == d->id; });
          if (it != docs.end()) docs.erase(it);
        }
        docs.push_back(d);
        bulk.add(std::move(d));
      };
      if (records) {
        int64_t last = -1;
        store_.readRecords(kKnowledgeDocsCollection, [&](std::string_view id, int64_t position, std::string_view value) {
          if (!valid) return;
          DocumentPtr d = decode_knowledge_document(value);
          if (!d || d->id != id) {
            valid = false;
            return;
          }
          last = std::max(last, position);
          take(std::move(d));
        });
        nextPosition_ = last + 1;
        dropSingleValue_ = store_.readItem(kKnowledgeDocsKey, [](const LocalStore::PieceReader&) {});
      } else {
        const bool found = store_.readItem(kKnowledgeDocsKey, [&](const LocalStore::PieceReader& read) {
          valid = decode_knowledge_documents(read, take);
        });
        if (!found) {
          docs_.clear();
          index_ = std::make_unique<KnowledgeIndex>(&loop_);
          return true;
        }
        storeEverything_ = true;
        dropSingleValue_ = true;
      }
      bulk.finish();
    }
    if (!valid) {
      storeEverything_ = dropSingleValue_ = false;
      lastLoad_ = LoadOutcome::Damaged;
      return forget();
    }
    index->prepareForSearch();
    docs_ = std::move(docs);
    index_ = std::move(index);
    // Stored in an older form: written once more in the present one.
    if (fileForm()) storeEverything_ = true;
    lastLoad_ = LoadOutcome::Loaded;
    return true;
  } catch (...) {
    storeEverything_ = dropSingleValue_ = false;
    lastLoad_ = LoadOutcome::Damaged;
    return forget();
  }
}

Task<KnowledgeSearch::LoadOutcome> KnowledgeSearch::load() {
  loading_ = true;
  auto alive = alive_;
  bool done = false;
  try {
    std::optional<StoredMeta> stored = readStoredMeta();
    if (stored && stored->form == StoredMeta::Form::File && stored->meta.version == kIndexVersion && fileForm()) {
      auto l = std::make_shared<FileLoad>();
      const std::string path = indexPath_;
      const uint64_t generation = stored->generation;
      const bool read = co_await files_->run([l, path, generation] { return readFile(*l, path, generation); });
      if (!*alive) co_return LoadOutcome::Nothing;
      if (read && readChangedRecords(*l)) {
        EventLoop* loop = &loop_;
        const size_t threads = config_.indexThreads;
        const bool restored = co_await files_->run([l, loop, threads] { return restoreFromFile(*l, loop, threads); });
        if (!*alive) co_return LoadOutcome::Nothing;
        if (restored) {
          changed_.clear();
          install(*l, *stored);
          done = true;
        }
      }
    }
  } catch (const CancelledError&) {
    // The program is closing: nothing is loaded, and nobody waits for it.
    loading_ = false;
    for (auto& w : std::exchange(loadWaiters_, {})) w.fail(CancelledError());
    throw;
  } catch (...) {
    // The load below finds what is wrong and forgets it.
  }
  if (!*alive) co_return LoadOutcome::Nothing;
  // Without a usable file (an index stored in an older form, or a file lost
  // or damaged): from the records, on the loop, once.
  if (!done) loadIndex();
  loading_ = false;
  for (auto& w : std::exchange(loadWaiters_, {})) w.resolve();
  afterLoad();
  co_return lastLoad_;
}

}  // namespace orlinde
