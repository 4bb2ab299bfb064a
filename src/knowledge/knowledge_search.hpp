// `KnowledgeSearch`: the full-text index over the connected vault's documents
// (Markdown, Word, PDF, Excel, all as Markdown). It rebuilds from the vault,
// takes incremental updates from the watchers, keeps a copy of every document
// in `LocalStore` so the next start needs no vault read, and answers ranked
// searches with a title and a snippet per hit, hiding what an agent may not
// see when a search is made on an agent's behalf.
//
// What is stored: the index file beside the store (`index_file.hpp`), which
// holds the documents' text and what a start needs to search without
// tokenizing, and in the store the meta and a record per document changed
// after the file was written (an update writes the records it changed, never
// the file; a removed document's record is empty). A start reads the file
// and tokenizes only the changed documents; a rebuild writes a new file. A
// file that is missing, damaged or of another generation cannot serve: the
// stored index is forgotten and rebuilt from the vault. A store in memory has
// no file: its records hold every document.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "knowledge/document.hpp"
#include "knowledge/index_source.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class EventLoop;
class KnowledgeIndex;
class LocalStore;
class WorkerPool;

struct KnowledgeSearchConfig {
  int64_t maxResults = 20;
  int64_t snippetLines = 3;
  int64_t snippetMaxChars = 300;
  // Threads that tokenize a rebuild or a load; 0: as many as the machine has (up to 4).
  size_t indexThreads = 0;
  // The index file; empty: "knowledge-index.bin" beside the store's file
  // (none for a store in memory).
  std::string indexPath;
  // Leaves the stored index to `load()` instead of loading it at construction.
  bool deferLoad = false;
};

struct IndexMeta {
  int64_t lastIndexedAt = 0;
  int64_t fileCount = 0;
  int64_t version = 1;
  // The vault the index was built from; empty when not known.
  std::string vaultPath;
};
Json to_json(const IndexMeta& meta);

struct KnowledgeSearchResult {
  std::string filePath;
  std::string title;
  std::string snippet;
  double score = 0;
  std::optional<std::string> agentId;
};
Json to_json(const KnowledgeSearchResult& result);

// Where the running (or last) rebuild stands: files taken so far of the
// listed total, the file being read, and the outcome per file. A file that
// converts to nothing is skipped; one whose read or conversion fails is
// failed, with the reason.
struct RebuildProgress {
  bool running = false;
  bool cancelled = false;
  int64_t done = 0;
  int64_t total = 0;
  std::string current;
  int64_t indexed = 0;
  int64_t skipped = 0;
  struct Failure {
    std::string path;
    std::string reason;
  };
  std::vector<Failure> failed;
};
Json to_json(const RebuildProgress& progress);

struct KnowledgeSearchOptions {
  std::optional<int64_t> maxResults;
  std::optional<std::string> agentId;
};

// Where the documents are: in the index file, with the records of the
// collection "orlinde-knowledge-docs" holding the changes after it (the
// stored meta says "documents": "file" and names the file's "generation");
// or, for a store without a file, one record per document ("documents":
// "records"). Without that member they are the older single value under the
// key of the same name. A load reads an older form once and migrates it.
inline constexpr const char* kKnowledgeDocsKey = "orlinde-knowledge-docs";
inline constexpr const char* kKnowledgeDocsCollection = "orlinde-knowledge-docs";
inline constexpr const char* kKnowledgeMetaKey = "orlinde-knowledge-meta";
inline constexpr int64_t kIndexVersion = 1;

// ".md", ".docx", ".pdf", ".xlsx", compared with the lower-cased extension.
bool is_indexable_path(std::string_view path);
std::string extractTitle(std::string_view path, std::string_view markdown);
// Nothing for Markdown that is empty or only white space.
std::optional<KnowledgeDocument> buildDocument(std::string_view path, std::string markdown);
std::string generateSnippet(std::string_view content, std::string_view query, int64_t contextLines = 3,
                            int64_t maxChars = 300);
// The first `maxChars` code points, with "…" when the text was longer.
std::string cut_text(std::string_view text, int64_t maxChars);
bool is_blank(std::string_view text);

class KnowledgeSearch {
 public:
  // Decides whether `agentId` may see the vault-relative `path`.
  using AgentFilter = std::function<bool(std::string_view agentId, std::string_view path)>;

  // Loads the stored index (unless `config.deferLoad`). Without
  // `agentFilter`, the vault folder rule of the safety policy is used.
  KnowledgeSearch(EventLoop& loop, LocalStore& store, KnowledgeSearchConfig config = {},
                  AgentFilter agentFilter = {});
  ~KnowledgeSearch();
  KnowledgeSearch(const KnowledgeSearch&) = delete;
  KnowledgeSearch& operator=(const KnowledgeSearch&) = delete;

  // Binds the vault; rebuilds when no valid stored index exists. An index
  // of another vault is kept (and not served) until the user rebuilds.
  // During a rebuild for this vault it waits for that rebuild.
  Task<void> initialize(DocumentSource& source);
  // A vault change: a rebuild in progress is cancelled (nothing of it is
  // stored; the index returns to the stored one) and `source` (or none)
  // becomes the bound vault, without rebuilding.
  void bind(DocumentSource* source);
  void unbind() { bind(nullptr); }
  bool bound() const { return source_ != nullptr; }
  // Whether the index answers for the bound vault: it was built from it (or
  // nothing was built yet). Searches of an index of another vault find nothing.
  bool serving() const;
  // Throws the rebuild's own error (a vault that cannot be listed, say)
  // with the index as before, or the store's error when the rebuilt index
  // could not be stored (it is then served, but lost at the next start).
  Task<void> reindex();
  Task<void> updateIndex(std::string path);
  void removeFromIndex(const std::string& path);
  std::vector<KnowledgeSearchResult> search(std::string_view query, const KnowledgeSearchOptions& options = {}) const;

  bool isIndexing() const { return isIndexing_; }
  // Stops a running rebuild at its next step; the index returns to the
  // stored one and nothing of the rebuild is kept.
  void cancelReindex();
  const RebuildProgress& rebuildProgress() const { return progress_; }
  // Hears every step of a rebuild, its start and its end (on the loop).
  void onRebuildProgress(std::function<void(const RebuildProgress&)> listener) {
    progressListener_ = std::move(listener);
  }
  const std::optional<IndexMeta>& indexMeta() const { return meta_; }
  size_t documentCount() const;
  // The cached documents, in the order they were added.
  const std::vector<DocumentPtr>& documents() const { return docs_; }

  // False (after the console warning) when the store refused.
  bool saveIndex();
  // False when nothing valid was stored (both meta and documents forgotten).
  bool loadIndex();

  enum class LoadOutcome {
    Nothing,  // no stored index
    Loaded,
    Damaged,  // an index was stored but nothing of it could be used
  };
  // Loads the stored index with the reading and tokenizing off the loop;
  // the calls that change or rebuild the index wait for it meanwhile.
  Task<LoadOutcome> load();
  bool loading() const { return loading_; }
  // The failure of the last write of the index (null once one succeeds):
  // what the page shows instead of "indexed".
  std::exception_ptr saveError() const { return saveError_; }
  // Resolves once a running write of the whole index (the file, or every
  // record without one) is done; at once when none runs.
  Task<void> indexFileWritten();

  // Time spent in the last rebuild adding documents to the index (excluding
  // the reads and conversions) and writing the store.
  struct RebuildTimes {
    double indexMs = 0;
    double saveMs = 0;
  };
  const RebuildTimes& lastRebuildTimes() const { return times_; }
  // Time the last update waited for its store write.
  double lastUpdateSaveMs() const { return updateSaveMs_; }

 private:
  void put(DocumentPtr doc);
  void drop(const std::string& path);
  void cancelRebuild();
  void settleRebuild();
  Task<void> touchMetaAndSave();
  Task<bool> persist(bool everything);
  Task<void> saveRounds();
  Task<bool> writeEverything();
  bool writeChanges();
  void writeMetaAndDropOldForm();
  std::exception_ptr commitFile(uint64_t generation, int64_t covered);
  // The documents of `written` still indexed take their text from `texts`
  // (of the file written with them).
  void adoptTexts(const std::vector<DocumentPtr>& written, const std::vector<DocumentText>& texts);
  static void releaseCopies();
  void flushPending();
  bool fileForm() const { return !indexPath_.empty(); }
  struct FileLoad;
  struct StoredMeta;
  // Off the loop: the file of `generation`.
  static bool readFile(FileLoad& l, const std::string& path, uint64_t generation);
  bool readChangedRecords(FileLoad& l);
  // Off the loop: the index from the file, without the documents changed
  // after it, which are tokenized and added; false when the file is unsound.
  static bool restoreFromFile(FileLoad& l, EventLoop* loop, size_t threads);
  void afterLoad();
  std::optional<StoredMeta> readStoredMeta();
  void install(FileLoad& l, const StoredMeta& meta);
  Task<void> awaitLoaded();
  static constexpr size_t kBatchDocs = 256;
  static constexpr size_t kBatchBytes = 4 << 20;

  EventLoop& loop_;
  LocalStore& store_;
  KnowledgeSearchConfig config_;
  AgentFilter agentFilter_;
  DocumentSource* source_ = nullptr;
  std::unique_ptr<KnowledgeIndex> index_;
  std::vector<DocumentPtr> docs_;
  std::vector<DocumentPtr> pending_;  // converted during a rebuild, not yet taken in
  size_t pendingBytes_ = 0;
  std::optional<IndexMeta> meta_;
  bool isIndexing_ = false;
  // From the moment a rebuild empties the index until it holds every
  // document: nothing may be stored meanwhile.
  bool building_ = false;
  uint64_t rebuild_ = 0;  // bumped by a cancel, so the cancelled rebuild stops
  std::vector<Resolver<void>> rebuildWaiters_;
  RebuildTimes times_;
  RebuildProgress progress_;
  std::function<void(const RebuildProgress&)> progressListener_;
  void reportProgress();
  double updateSaveMs_ = 0;

  // What the store lacks: every document (after a rebuild, a migration or a
  // failed full write), or the ids changed since the last write.
  bool storeEverything_ = false;
  bool dropSingleValue_ = false;  // the older form is still stored
  std::unordered_set<std::string> changed_;
  int64_t nextPosition_ = 0;
  bool saving_ = false;
  std::vector<Resolver<bool>> saveWaiters_;
  std::exception_ptr saveError_;
  // The generation of the index file the stored meta names (0: none).
  uint64_t fileGeneration_ = 0;
  std::string indexPath_;
  std::vector<Resolver<void>> fileWaiters_;
  LoadOutcome lastLoad_ = LoadOutcome::Nothing;
  bool loading_ = false;
  std::vector<Resolver<void>> loadWaiters_;
  std::unique_ptr<WorkerPool> files_;
  // While a rebuild runs; declared after index_, which it feeds.
  struct Loader;
  std::unique_ptr<Loader> bulk_;
  std::shared_ptr<bool> alive_;
};

}  // namespace orlinde
