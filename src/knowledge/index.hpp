// The in-memory full-text index behind `KnowledgeSearch`: documents keyed by
// id with two indexed and stored fields (title, content), ranked by BM25+
// with prefix and fuzzy expansion of the query tokens. Adding a document
// appends its postings to a log, which the next search (or a bulk load)
// sorts into compact per-term ranges, or into small per-term tails when only
// a few documents came. Removing a document only marks it; a clean-up on the
// loop (batches of 1000 terms, 10 ms apart) drops its postings once enough
// documents are marked.
// Internal to `KnowledgeSearch` (its implementation, tests and fuzz target
// include it); the rest of the program sees `knowledge_search.hpp` only.
// Thread: loop thread only; BulkAdd tokenizes on threads of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knowledge/document.hpp"
#include "knowledge/term_dictionary.hpp"
#include "platform/event_loop.hpp"

namespace orlinde {

struct IndexHit {
  DocumentPtr doc;
  double score = 0;
};

class KnowledgeIndex {
 public:
  struct Options {
    double k = 1.2;
    double b = 0.7;
    double d = 0.5;
    double titleBoost = 3;
    double contentBoost = 1;
    double prefixWeight = 0.375;
    double fuzzyWeight = 0.45;
    double fuzzy = 0.15;
    uint32_t maxFuzzy = 6;
    size_t cleanupMinRemoved = 20;
    double cleanupMinRatio = 0.1;
    size_t cleanupBatchTerms = 1000;
    int64_t cleanupPauseMs = 10;
  };

  // `loop` runs the background clean-up; without one the clean-up runs at
  // once, synchronously.
  explicit KnowledgeIndex(EventLoop* loop = nullptr);
  KnowledgeIndex(EventLoop* loop, Options options);
  ~KnowledgeIndex();
  KnowledgeIndex(const KnowledgeIndex&) = delete;
  KnowledgeIndex& operator=(const KnowledgeIndex&) = delete;

  // Adds a document; one already indexed under the same id is replaced.
  void add(DocumentPtr doc);
  // Adds the documents in order, with the same result as `add` for each in
  // turn; the tokenizing is spread over the machine's cores.
  void addAll(std::vector<DocumentPtr> docs);
 private:
  class FieldCounter;

 public:
  // The same for documents that arrive one by one (while being read or
  // converted, say): other threads tokenize them as they come, and `drain`
  // takes in all handed so far, in order. Until then the index does not know
  // them (searches do not see them); `drop` forgets one. Destruction
  // finishes.
  class BulkAdd {
   public:
    // Documents go to the workers in blocks of up to `blockDocs`; `threads`
    // 0 takes as many as the machine has, up to 4 (with 1 all work is done
    // on the calling thread).
    explicit BulkAdd(KnowledgeIndex& index, size_t blockDocs = 256, size_t threads = 0);
    ~BulkAdd();
    BulkAdd(const BulkAdd&) = delete;
    BulkAdd& operator=(const BulkAdd&) = delete;
    void add(DocumentPtr doc);
    // False when no document is waiting under `id`.
    bool drop(const std::string& id);
    void drain();
    // Drains and lets the workers go.
    void finish();

   private:
    struct Block;
    struct Shared;
    void hand();
    void stop();
    KnowledgeIndex& index_;
    size_t threads_;
    size_t blockDocs_;
    std::unique_ptr<Shared> shared_;
    std::unique_ptr<Block> block_;
    size_t blockBytes_ = 0;
    std::unordered_map<std::string, const KnowledgeDocument*> waiting_;
    std::unordered_set<const KnowledgeDocument*> dropped_;
    std::vector<std::vector<uint32_t>> global_;  // per worker: local id -> global id
    std::unique_ptr<FieldCounter> counter_;      // for the blocks this thread takes
  };

  struct Posting {
    uint32_t doc;
    uint32_t tf;
  };
  // The index as plain arrays, for storing it and filling an index again
  // without tokenizing: the live documents in the order they entered
  // (numbered from 0), their field lengths in distinct terms, the terms by
  // id (term i is termBytes[termEnds[i - 1], termEnds[i])), and per field
  // and term the number of postings, then all postings term after term,
  // each term's in document order.
  struct Image {
    std::vector<DocumentPtr> docs;
    std::vector<uint32_t> len[2];
    std::string termBytes;
    std::vector<uint64_t> termEnds;
    std::vector<uint32_t> count[2];
    std::vector<Posting> postings[2];
    // Instead of `count` and `postings` (for writing, where a large vault's
    // postings would otherwise be copied whole): per field the number of
    // postings and, per term, their count, then per posting the gap to the
    // previous document number and the occurrences, as LEB128 varints.
    bool packed = false;
    uint64_t packedTotal[2] = {0, 0};
    std::string packedPostings[2];
  };
  // A copy of the index as it is now (the pending work of the next search is
  // done first); with `pack`, the postings packed.
  Image image(bool pack = false) const;
  // Fills an empty index from `image`, leaving out the documents whose entry
  // in `keep` is false (all are kept when `keep` is empty), as if the kept
  // ones had been added one by one in order. Throws std::invalid_argument
  // when the image is not one that `image()` can produce (the index is then
  // unusable). Any thread, before the index is shared.
  void restore(Image image, const std::vector<bool>& keep = {});

  // Puts `fresh` (the same document, its text held otherwise) in the place
  // of `old`; false when `old` is not the document indexed under its id.
  bool replaceDocument(const DocumentPtr& old, DocumentPtr fresh);
  // Marks the document removed; false when the id is not indexed.
  bool remove(std::string_view id);
  bool has(std::string_view id) const;
  DocumentPtr get(std::string_view id) const;
  size_t documentCount() const { return liveCount_; }

  // Does the lazy work of the first search now (folding new postings into
  // the compact lists, laying out the term dictionary, field norms), e.g.
  // after a bulk load.
  void prepareForSearch() const;

  // Ranked hits, best first; equal scores keep the order in which documents
  // were first matched. `accept` filters while walking; at most `limit` hits
  // are returned.
  std::vector<IndexHit> search(std::string_view query, size_t limit,
                               const std::function<bool(const KnowledgeDocument&)>& accept = {}) const;

  // Clean-up state, for tests and measurements.
  size_t removedPending() const { return dirt_; }
  bool cleanupRunning() const { return cleanupTimer_ != 0 || cleanupActive_; }
  size_t termCount() const { return dict_.size(); }
  size_t postingCount() const;
  size_t memoryBytes() const;

 private:
  // A 16-byte growable array for the postings added after the last
  // compaction: few terms have any, so the usual 24-byte header would
  // dominate.
  struct PostingList {
    Posting* data = nullptr;
    uint32_t size = 0;
    uint32_t cap = 0;
    PostingList() = default;
    PostingList(PostingList&& o) noexcept : data(o.data), size(o.size), cap(o.cap) {
      o.data = nullptr;
      o.size = o.cap = 0;
    }
    PostingList& operator=(PostingList&& o) noexcept;
    PostingList(const PostingList&) = delete;
    ~PostingList();
    void push(Posting p);
    void clear();
  };
  // Per field: the compact lists (one array, a range per term, in document
  // order) and the lists added to since.
  struct Field {
    std::vector<uint32_t> start;
    std::vector<uint32_t> count;
    std::vector<Posting> base;
    std::vector<PostingList> tail;
    size_t tailPostings = 0;
    std::vector<uint32_t> live;  // documents whose field holds the term
  };
  struct Slot {
    DocumentPtr doc;
    uint32_t len[2] = {0, 0};
    bool live = false;
  };
  // Counts the tokens of one field in a small table of its own, which stays
  // in cache, so each distinct term meets the large dictionary once; the
  // terms come out in order of first occurrence.
  class FieldCounter {
   public:
    struct Term {
      std::string_view text;
      uint32_t hash;
      uint32_t count;
    };
    const std::vector<Term>& count(std::string_view text);

   private:
    struct Entry {
      const char* data = nullptr;
      uint32_t bytes = 0;
      uint32_t hash = 0;
      uint32_t count = 0;  // 0 = empty
    };
    struct CjkEntry {
      const char* data = nullptr;
      uint32_t count = 0;
    };
    static constexpr char32_t kCjkFirst = 0x3400;
    static constexpr size_t kCjkCount = 0xA000 - 0x3400;
    static constexpr uint32_t kCjkFlag = 0x80000000u;
    void grow();
    std::string lowered_;
    std::vector<Entry> table_;
    size_t tableUsed_ = 0;
    std::vector<CjkEntry> cjk_;  // by code point from U+3400
    // In order of first occurrence: a slot of table_, or kCjkFlag | index.
    std::vector<uint32_t> used_;
    std::vector<Term> terms_;
  };

  uint32_t newSlot(DocumentPtr doc);
  void bumpLive(int field, uint32_t term);
  std::vector<uint32_t>& logSegment();
  template <typename F>
  void forEachLogged(F&& fn) const;
  void dropRemovedFromLog();
  void indexField(uint32_t docNum, int field, std::string_view text);
  void unindexField(int field, std::string_view text);
  void flushLog() const;
  void compact() const;
  void maybeStartCleanup();
  void cleanupBatch();
  void prepareNorms() const;

  EventLoop* loop_;
  Options opt_;
  TermDictionary dict_;
  mutable Field fields_[2];
  // Postings not yet sorted into the lists: adding a document only appends
  // here, which keeps bulk indexing sequential in memory. Per document:
  // its number, then per field the number of distinct terms and as many
  // (term, count) pairs.
  mutable std::vector<std::vector<uint32_t>> log_;
  mutable size_t logged_ = 0;
  std::vector<Slot> slots_;
  std::unordered_map<std::string, uint32_t> byId_;
  size_t liveCount_ = 0;
  uint64_t lenSum_[2] = {0, 0};
  size_t dirt_ = 0;

  TimerId cleanupTimer_ = 0;
  bool cleanupActive_ = false;
  size_t cleanupNext_ = 0;
  size_t cleanupDirtAtStart_ = 0;
  std::shared_ptr<bool> alive_;

  FieldCounter counter_;
  // Per-document term marking while removing.
  std::vector<uint32_t> seen_;
  uint32_t stamp_ = 0;
  std::string lowered_;

  // Search scratch (search is logically const).
  mutable uint64_t version_ = 1;
  mutable uint64_t normVersion_ = 0;
  mutable std::vector<double> norm_[2];
  mutable std::vector<double> once_[2];
  // One record per document, so a posting touches one cache line.
  struct Acc {
    double score = 0;
    uint32_t stamp = 0;
    uint32_t token = 0;
    uint32_t matched = 0;
    uint32_t live = 0;
  };
  mutable std::vector<Acc> acc_;
  mutable std::vector<uint32_t> touched_;
  mutable std::vector<std::pair<double, uint32_t>> ranked_;
  mutable uint32_t queryStamp_ = 0;
};

}  // namespace orlinde
