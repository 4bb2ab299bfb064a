#include "knowledge/knowledge_search.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "app/local_store.hpp"
#include "knowledge/index.hpp"
#include "knowledge/index_store.hpp"
#include "knowledge/tokenizer.hpp"
#include "knowledge/vault_config.hpp"
#include "logging/logger.hpp"
#include "platform/event_loop.hpp"
#include "platform/text.hpp"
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
  loadIndex();
  // The older single value is written once more as records, in the background.
  if (storeEverything_ && meta_) spawn(persist(true), [](std::exception_ptr) {});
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
    co_await persist(true);
    if (cancelled()) co_return;
    times_.saveMs = ms_since(start);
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

Json stored_meta(const IndexMeta& meta) {
  Json j = to_json(meta);
  j["documents"] = "records";
  return j;
}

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
// at once); a rebuild writes every record, a hundred megabytes for a large
// vault, off the loop from a copy of the document list (the documents
// themselves never change). One full write runs at a time, in a task of its
// own so that a caller that stops waiting cannot stop it halfway; updates
// meanwhile are written after it, and whoever asks for a full write meanwhile
// waits for the next one, which starts from the state of that moment.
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
}

Task<bool> KnowledgeSearch::writeEverything() {
  auto docs = std::make_shared<const std::vector<DocumentPtr>>(docs_);
  storeEverything_ = false;
  changed_.clear();
  nextPosition_ = static_cast<int64_t>(docs->size());
  auto alive = alive_;
  bool ok = true;
  try {
    co_await store_.replaceRecordsInBackground(loop_, kKnowledgeDocsCollection,
                                               [docs](const LocalStore::RecordSink& sink) {
                                                 int64_t position = 0;
                                                 for (const DocumentPtr& d : *docs) {
                                                   sink(d->id, position++, encode_knowledge_document(*d));
                                                 }
                                               });
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    warn_save_failed();
    // The records are those of an earlier state: only a full write mends them.
    if (*alive) storeEverything_ = true;
  }
  co_return ok;
}

// The records of the documents changed since the last write (new positions
// at the end, in the order of the list: changed documents are always its
// tail), then the meta. Nothing while a rebuild fills the index, or while
// only a full write would be right.
// The index's metadata, and the removal of the older single-value form once
// the documents are stored as records. Throws what the store throws.
void KnowledgeSearch::writeMetaAndDropOldForm() {
  if (meta_) store_.setItem(kKnowledgeMetaKey, stored_meta(*meta_).dump());
  if (dropSingleValue_) {
    store_.removeItem(kKnowledgeDocsKey);
    dropSingleValue_ = false;
  }
}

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
        } else {
          store_.removeRecord(kKnowledgeDocsCollection, *it);
        }
        it = changed_.erase(it);
      }
    }
    writeMetaAndDropOldForm();
    return true;
  } catch (...) {
    warn_save_failed();
    return false;
  }
}

Task<void> KnowledgeSearch::updateIndex(std::string path) {
  if (!source_ || !is_indexable_path(path)) co_return;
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
    store_.replaceRecords(kKnowledgeDocsCollection, [this](const LocalStore::RecordSink& sink) {
      int64_t position = 0;
      for (const DocumentPtr& d : docs_) sink(d->id, position++, encode_knowledge_document(*d));
    });
    storeEverything_ = false;
    changed_.clear();
    nextPosition_ = static_cast<int64_t>(docs_.size());
    writeMetaAndDropOldForm();
    return true;
  } catch (...) {
    warn_save_failed();
    storeEverything_ = true;
    return false;
  }
}

bool KnowledgeSearch::loadIndex() {
  changed_.clear();
  storeEverything_ = false;
  dropSingleValue_ = false;
  nextPosition_ = 0;
  auto forget = [this] {
    meta_.reset();
    docs_.clear();
    index_ = std::make_unique<KnowledgeIndex>(&loop_);
    return false;
  };
  try {
    std::optional<std::string> metaText = store_.getItem(kKnowledgeMetaKey);
    if (!metaText) return forget();
    auto meta = parse_json(*metaText);
    if (!meta || !meta->is_object()) return forget();
    IndexMeta m;
    m.lastIndexedAt = meta->value("lastIndexedAt", int64_t{0});
    m.fileCount = meta->value("fileCount", int64_t{0});
    m.version = meta->value("version", int64_t{0});
    m.vaultPath = meta->value("vaultPath", std::string());
    const bool records = meta->value("documents", std::string()) == "records";
    if (!records && m.vaultPath.empty()) {
      // Stored before indexes recorded their vault: taken to be of the vault
      // connected when it was last used.
      m.vaultPath = load_stored_vault_path(store_);
    }
    meta_ = m;
    if (m.version != kIndexVersion) {
      docs_.clear();
      index_ = std::make_unique<KnowledgeIndex>(&loop_);
      return true;
    }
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
        store_.readRecords(kKnowledgeDocsCollection, [&](std::string_view, int64_t position, std::string_view value) {
          if (!valid) return;
          DocumentPtr d = decode_knowledge_document(value);
          if (!d) {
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
      return forget();
    }
    index->prepareForSearch();
    docs_ = std::move(docs);
    index_ = std::move(index);
    return true;
  } catch (...) {
    storeEverything_ = dropSingleValue_ = false;
    return forget();
  }
}

}  // namespace orlinde
