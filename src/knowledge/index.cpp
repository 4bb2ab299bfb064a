#include "knowledge/index.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "knowledge/tokenizer.hpp"

namespace orlinde {

namespace {

// A log this short is sorted into the per-term tails at the next search;
// a longer one (or tails grown to a quarter of the compact lists) is merged
// into the compact lists, rewriting them.
constexpr size_t kSmallLog = 1 << 15;
// The document number of a logged document that was dropped before it was
// taken in.
constexpr uint32_t kSkippedDoc = UINT32_MAX;

}  // namespace

KnowledgeIndex::PostingList& KnowledgeIndex::PostingList::operator=(PostingList&& o) noexcept {
  if (this != &o) {
    std::free(data);
    data = std::exchange(o.data, nullptr);
    size = std::exchange(o.size, 0);
    cap = std::exchange(o.cap, 0);
  }
  return *this;
}

KnowledgeIndex::PostingList::~PostingList() { std::free(data); }

void KnowledgeIndex::PostingList::push(Posting p) {
  if (size == cap) {
    uint32_t next = cap == 0 ? 2 : cap < 8 ? cap * 2 : cap + cap / 2;
    auto* grown = static_cast<Posting*>(std::realloc(data, sizeof(Posting) * next));
    if (!grown) throw std::bad_alloc();
    data = grown;
    cap = next;
  }
  data[size++] = p;
}

void KnowledgeIndex::PostingList::clear() {
  std::free(data);
  data = nullptr;
  size = cap = 0;
}

const std::vector<KnowledgeIndex::FieldCounter::Term>& KnowledgeIndex::FieldCounter::count(std::string_view text) {
  lower_case_into(lowered_, text);
  if (table_.empty()) table_.assign(1024, Entry{});
  if (cjk_.empty()) cjk_.assign(kCjkCount, CjkEntry{});
  used_.clear();
  size_t mask = table_.size() - 1;
  for_each_token_of_lowered(lowered_, [&](std::string_view token) {
    // One ideograph (half the tokens of Chinese notes) is counted in a
    // direct table, without hashing.
    if (token.size() == 3) {
      size_t at = 0;
      const char32_t cp = decode_utf8_fast(token, at);
      if (at == 3 && cp >= kCjkFirst && cp < kCjkFirst + kCjkCount) {
        CjkEntry& c = cjk_[cp - kCjkFirst];
        if (c.count++ == 0) {
          c.data = token.data();
          used_.push_back(kCjkFlag | static_cast<uint32_t>(cp - kCjkFirst));
        }
        return;
      }
    }
    const uint32_t h = TermDictionary::hash(token);
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      Entry& e = table_[slot];
      if (e.count == 0) {
        e = {token.data(), static_cast<uint32_t>(token.size()), h, 1};
        used_.push_back(static_cast<uint32_t>(slot));
        if (++tableUsed_ * 2 > table_.size()) {
          grow();
          mask = table_.size() - 1;
        }
        return;
      }
      if (e.hash == h && e.bytes == token.size() && std::memcmp(e.data, token.data(), token.size()) == 0) {
        ++e.count;
        return;
      }
    }
  });
  terms_.clear();
  for (uint32_t ref : used_) {
    if (ref & kCjkFlag) {
      CjkEntry& c = cjk_[ref & ~kCjkFlag];
      terms_.push_back({{c.data, 3}, 0, c.count});
      c.count = 0;
      continue;
    }
    Entry& e = table_[ref];
    terms_.push_back({{e.data, e.bytes}, e.hash, e.count});
    e.count = 0;
  }
  tableUsed_ = 0;
  return terms_;
}

void KnowledgeIndex::FieldCounter::grow() {
  std::vector<Entry> bigger(table_.size() * 2);
  const size_t mask = bigger.size() - 1;
  for (uint32_t& ref : used_) {
    if (ref & kCjkFlag) continue;
    const Entry& e = table_[ref];
    size_t at = e.hash & mask;
    while (bigger[at].count != 0) at = (at + 1) & mask;
    bigger[at] = e;
    ref = static_cast<uint32_t>(at);
  }
  table_.swap(bigger);
}

KnowledgeIndex::KnowledgeIndex(EventLoop* loop) : KnowledgeIndex(loop, Options{}) {}

KnowledgeIndex::KnowledgeIndex(EventLoop* loop, Options options)
    : loop_(loop), opt_(options), alive_(std::make_shared<bool>(true)) {}

KnowledgeIndex::~KnowledgeIndex() {
  *alive_ = false;
  if (loop_ && cleanupTimer_) loop_->clearTimeout(cleanupTimer_);
}

bool KnowledgeIndex::has(std::string_view id) const { return byId_.count(std::string(id)) > 0; }

DocumentPtr KnowledgeIndex::get(std::string_view id) const {
  auto it = byId_.find(std::string(id));
  return it == byId_.end() ? nullptr : slots_[it->second].doc;
}

uint32_t KnowledgeIndex::newSlot(DocumentPtr doc) {
  const auto docNum = static_cast<uint32_t>(slots_.size());
  byId_.emplace(doc->id, docNum);
  slots_.push_back(Slot{std::move(doc), {0, 0}, true});
  acc_.resize(slots_.size());
  acc_[docNum].live = 1;
  ++liveCount_;
  ++version_;
  return docNum;
}

void KnowledgeIndex::bumpLive(int field, uint32_t term) {
  std::vector<uint32_t>& live = fields_[field].live;
  if (term >= live.size()) live.resize(std::max<size_t>(term + 1, live.size() * 3 / 2), 0);
  ++live[term];
}

std::vector<uint32_t>& KnowledgeIndex::logSegment() {
  if (log_.empty()) log_.emplace_back();
  return log_.back();
}

void KnowledgeIndex::indexField(uint32_t docNum, int field, std::string_view text) {
  const auto& terms = counter_.count(text);
  std::vector<uint32_t>& seg = logSegment();
  seg.push_back(static_cast<uint32_t>(terms.size()));
  for (const auto& t : terms) {
    const uint32_t id = dict_.intern(t.text, t.hash);
    seg.push_back(id);
    seg.push_back(t.count);
    bumpLive(field, id);
  }
  logged_ += terms.size();
  slots_[docNum].len[field] = static_cast<uint32_t>(terms.size());
  lenSum_[field] += terms.size();
}

void KnowledgeIndex::unindexField(int field, std::string_view text) {
  lower_case_into(lowered_, text);
  if (seen_.size() < dict_.size()) seen_.resize(dict_.size(), 0);
  if (++stamp_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    stamp_ = 1;
  }
  for_each_token_of_lowered(lowered_, [&](std::string_view token) {
    const uint32_t id = dict_.find(token);
    if (id == TermDictionary::kNone || seen_[id] == stamp_) return;
    seen_[id] = stamp_;
    --fields_[field].live[id];
  });
}

void KnowledgeIndex::add(DocumentPtr doc) {
  if (!doc) return;
  remove(doc->id);
  const uint32_t docNum = newSlot(doc);
  logSegment().push_back(docNum);
  indexField(docNum, 0, doc->title);
  indexField(docNum, 1, doc->content);
}

void KnowledgeIndex::addAll(std::vector<DocumentPtr> docs) {
  // Blocks small enough that every worker gets a share of a short list.
  BulkAdd bulk(*this, std::clamp<size_t>(docs.size() / 16, 8, 256));
  for (auto& d : docs) bulk.add(std::move(d));
  bulk.finish();
}

// Workers tokenize blocks of documents, each with a dictionary of its own,
// writing per document a place for its number and per field the number of
// distinct terms and (local id, count) pairs. `drain` waits for the blocks
// handed so far, gives their documents numbers in the order of `add`, and
// maps local ids to global ones in place; a term joins the global dictionary
// at its first occurrence in document order, so ids and postings come out
// exactly as from one `add` after another, and each block's stream becomes a
// segment of the log as it is. The workers stay for the next documents until
// `finish`.
struct KnowledgeIndex::BulkAdd::Block {
  std::vector<DocumentPtr> docs;
  size_t worker = 0;
  std::vector<uint32_t> stream;
};

constexpr int kIndexingNice = 10;

struct KnowledgeIndex::BulkAdd::Shared {
  struct Worker {
    TermDictionary dict;
    std::thread thread;
  };
  std::mutex mutex;
  std::condition_variable wake;  // workers: a block to take, or closing
  std::condition_variable done;  // drain: a block finished
  std::deque<std::unique_ptr<Block>> blocks;  // handed since the last drain, in order
  size_t nextToTake = 0;
  size_t finished = 0;
  bool closed = false;
  std::exception_ptr error;
  std::vector<std::unique_ptr<Worker>> workers;

  // Worker w's loop (w >= 1); worker 0 is the thread that drains, which
  // helps with what is left instead of waiting idle.
  void run(size_t w) {
    // Indexing is background work: on a machine with few cores these threads
    // would otherwise take the processor from the window and its pages.
    // Only this thread's priority changes (Linux keeps one per thread).
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kIndexingNice);
    FieldCounter counter;
    while (true) {
      Block* block;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return closed || nextToTake < blocks.size(); });
        if (nextToTake == blocks.size()) return;
        block = blocks[nextToTake++].get();
      }
      process(*block, w, counter);
    }
  }

  // Takes untaken blocks until none is left; false when there was none.
  void help(FieldCounter& counter) {
    while (true) {
      Block* block;
      {
        std::lock_guard lock(mutex);
        if (nextToTake == blocks.size()) return;
        block = blocks[nextToTake++].get();
      }
      process(*block, 0, counter);
    }
  }

  void process(Block& block, size_t w, FieldCounter& counter) {
    TermDictionary& dict = workers[w]->dict;
    try {
      block.worker = w;
      for (const DocumentPtr& doc : block.docs) {
        block.stream.push_back(kSkippedDoc);
        for (const std::string_view text : {std::string_view(doc->title), doc->content.view()}) {
          const auto& terms = counter.count(text);
          block.stream.push_back(static_cast<uint32_t>(terms.size()));
          for (const auto& t : terms) {
            block.stream.push_back(dict.intern(t.text, t.hash));
            block.stream.push_back(t.count);
          }
        }
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!error) error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex);
      ++finished;
    }
    done.notify_all();
  }
};

KnowledgeIndex::BulkAdd::BulkAdd(KnowledgeIndex& index, size_t blockDocs, size_t threads)
    : index_(index),
      threads_(threads ? threads : std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()))),
      blockDocs_(std::max<size_t>(1, blockDocs)) {}

KnowledgeIndex::BulkAdd::~BulkAdd() {
  try {
    finish();
  } catch (...) {
    // Out of memory in a worker: nothing more can be done here.
  }
  stop();
}

void KnowledgeIndex::BulkAdd::add(DocumentPtr doc) {
  if (!doc) return;
  // Replacing a document (an id indexed already or waiting) takes the plain
  // path, which keeps the order of removal and addition exact.
  if (threads_ < 2 || index_.byId_.count(doc->id) || waiting_.count(doc->id)) {
    drain();
    index_.add(std::move(doc));
    return;
  }
  if (!shared_) {
    shared_ = std::make_unique<Shared>();
    for (size_t w = 0; w < threads_; ++w) shared_->workers.push_back(std::make_unique<Shared::Worker>());
    for (size_t w = 1; w < threads_; ++w)
      shared_->workers[w]->thread = std::thread([s = shared_.get(), w] { s->run(w); });
  }
  waiting_.emplace(doc->id, doc.get());
  if (!block_) block_ = std::make_unique<Block>();
  blockBytes_ += doc->title.size() + doc->content.size();
  block_->docs.push_back(std::move(doc));
  if (block_->docs.size() >= blockDocs_ || blockBytes_ >= (1 << 21)) hand();
}

bool KnowledgeIndex::BulkAdd::drop(const std::string& id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return false;
  dropped_.insert(it->second);
  waiting_.erase(it);
  return true;
}

void KnowledgeIndex::BulkAdd::hand() {
  if (!block_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->blocks.push_back(std::move(block_));
  }
  blockBytes_ = 0;
  shared_->wake.notify_one();
}

void KnowledgeIndex::BulkAdd::finish() {
  drain();
  stop();
}

void KnowledgeIndex::BulkAdd::stop() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->wake.notify_all();
  for (auto& w : shared_->workers)
    if (w->thread.joinable()) w->thread.join();
  shared_.reset();
}

void KnowledgeIndex::BulkAdd::drain() {
  if (!shared_) return;
  hand();
  if (!counter_) counter_ = std::make_unique<FieldCounter>();
  shared_->help(*counter_);
  std::deque<std::unique_ptr<Block>> blocks;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->done.wait(lock, [&] { return shared_->finished == shared_->blocks.size(); });
    blocks.swap(shared_->blocks);
    shared_->nextToTake = shared_->finished = 0;
    // A worker fails only when memory runs out; the caller drops the index.
    if (shared_->error) std::rethrow_exception(std::exchange(shared_->error, nullptr));
  }
  if (global_.size() < shared_->workers.size()) global_.resize(shared_->workers.size());
  for (auto& block : blocks) {
    TermDictionary& dict = shared_->workers[block->worker]->dict;
    std::vector<uint32_t>& map = global_[block->worker];
    if (map.size() < dict.size()) map.resize(dict.size(), TermDictionary::kNone);
    std::vector<uint32_t>& stream = block->stream;
    size_t at = 0;
    for (DocumentPtr& doc : block->docs) {
      const size_t header = at++;
      if (dropped_.count(doc.get())) {
        // Left in the stream as a skipped document.
        for (int field = 0; field < 2; ++field) at += 1 + 2 * size_t{stream[at]};
        continue;
      }
      const uint32_t docNum = index_.newSlot(doc);
      stream[header] = docNum;
      for (int field = 0; field < 2; ++field) {
        const uint32_t n = stream[at++];
        for (uint32_t k = 0; k < n; ++k, at += 2) {
          uint32_t& id = map[stream[at]];
          if (id == TermDictionary::kNone) id = index_.dict_.intern(dict.term(stream[at]));
          stream[at] = id;
          index_.bumpLive(field, id);
        }
        index_.logged_ += n;
        index_.slots_[docNum].len[field] = n;
        index_.lenSum_[field] += n;
      }
    }
    index_.log_.push_back(std::move(stream));
    block.reset();
  }
  waiting_.clear();
  dropped_.clear();
}

bool KnowledgeIndex::replaceDocument(const DocumentPtr& old, DocumentPtr fresh) {
  if (!old || !fresh || fresh->id != old->id) return false;
  auto it = byId_.find(old->id);
  if (it == byId_.end() || slots_[it->second].doc != old) return false;
  slots_[it->second].doc = std::move(fresh);
  return true;
}

bool KnowledgeIndex::remove(std::string_view id) {
  auto it = byId_.find(std::string(id));
  if (it == byId_.end()) return false;
  Slot& slot = slots_[it->second];
  unindexField(0, slot.doc->title);
  unindexField(1, slot.doc->content);
  lenSum_[0] -= slot.len[0];
  lenSum_[1] -= slot.len[1];
  slot.live = false;
  acc_[it->second].live = 0;
  slot.doc.reset();
  --liveCount_;
  ++dirt_;
  byId_.erase(it);
  ++version_;
  maybeStartCleanup();
  return true;
}

template <typename F>
void KnowledgeIndex::forEachLogged(F&& fn) const {
  for (const std::vector<uint32_t>& seg : log_) {
    for (size_t at = 0; at < seg.size();) {
      const uint32_t doc = seg[at++];
      const bool live = doc != kSkippedDoc && slots_[doc].live;
      for (int field = 0; field < 2; ++field) {
        const uint32_t n = seg[at++];
        if (live)
          for (uint32_t k = 0; k < n; ++k) fn(field, seg[at + 2 * k], doc, seg[at + 2 * k + 1]);
        at += 2 * size_t{n};
      }
    }
  }
}

void KnowledgeIndex::flushLog() const {
  if (logged_ == 0) {
    log_.clear();
    return;
  }
  const size_t tails = fields_[0].tailPostings + fields_[1].tailPostings;
  const size_t base = fields_[0].base.size() + fields_[1].base.size();
  if (logged_ >= kSmallLog || (tails + logged_) * 4 > base + kSmallLog) {
    compact();
    return;
  }
  for (Field& f : fields_)
    if (f.tail.size() < f.live.size()) f.tail.resize(f.live.size());
  forEachLogged([this](int field, uint32_t term, uint32_t doc, uint32_t tf) {
    Field& f = fields_[field];
    f.tail[term].push({doc, tf});
    ++f.tailPostings;
  });
  log_.clear();
  logged_ = 0;
}

// Rewrites each field's compact lists with the tails and the log sorted in
// (a counting sort by term; the log is in document order already), leaving
// out removed documents.
void KnowledgeIndex::compact() const {
  std::vector<uint32_t> count[2], start[2], cursor[2];
  for (int fi = 0; fi < 2; ++fi) {
    Field& f = fields_[fi];
    count[fi].assign(f.live.size(), 0);
    for (size_t t = 0; t < f.start.size(); ++t) {
      const Posting* p = f.base.data() + f.start[t];
      for (uint32_t i = 0; i < f.count[t]; ++i) count[fi][t] += slots_[p[i].doc].live;
    }
    for (size_t t = 0; t < f.tail.size(); ++t) {
      const PostingList& list = f.tail[t];
      for (uint32_t i = 0; i < list.size; ++i) count[fi][t] += slots_[list.data[i].doc].live;
    }
  }
  forEachLogged([&count](int field, uint32_t term, uint32_t, uint32_t) { ++count[field][term]; });
  std::vector<Posting> base[2];
  for (int fi = 0; fi < 2; ++fi) {
    Field& f = fields_[fi];
    start[fi].assign(count[fi].size(), 0);
    size_t total = 0;
    for (size_t t = 0; t < count[fi].size(); ++t) {
      start[fi][t] = static_cast<uint32_t>(total);
      total += count[fi][t];
    }
    base[fi].resize(total);
    cursor[fi] = start[fi];
    Posting* out = base[fi].data();
    for (size_t t = 0; t < f.start.size(); ++t) {
      const Posting* p = f.base.data() + f.start[t];
      for (uint32_t i = 0; i < f.count[t]; ++i)
        if (slots_[p[i].doc].live) out[cursor[fi][t]++] = p[i];
    }
    f.base = {};
    for (size_t t = 0; t < f.tail.size(); ++t) {
      PostingList& list = f.tail[t];
      for (uint32_t i = 0; i < list.size; ++i)
        if (slots_[list.data[i].doc].live) out[cursor[fi][t]++] = list.data[i];
    }
    std::vector<PostingList>().swap(f.tail);
    f.tailPostings = 0;
  }
  forEachLogged([&](int field, uint32_t term, uint32_t doc, uint32_t tf) {
    base[field][cursor[field][term]++] = {doc, tf};
  });
  log_.clear();
  logged_ = 0;
  for (int fi = 0; fi < 2; ++fi) {
    fields_[fi].base = std::move(base[fi]);
    fields_[fi].start = std::move(start[fi]);
    fields_[fi].count = std::move(count[fi]);
  }
}

void KnowledgeIndex::maybeStartCleanup() {
  if (cleanupActive_) return;
  if (dirt_ < opt_.cleanupMinRemoved) return;
  if (static_cast<double>(dirt_) < opt_.cleanupMinRatio * static_cast<double>(1 + liveCount_ + dirt_))
    return;
  cleanupActive_ = true;
  cleanupNext_ = 0;
  cleanupDirtAtStart_ = dirt_;
  if (!loop_) {
    while (cleanupActive_) cleanupBatch();
    return;
  }
  // Started from the loop rather than inside `remove`, so a caller's batch of
  // removals finishes before the first batch of clean-up.
  auto alive = alive_;
  cleanupTimer_ = loop_->setTimeout(0, [this, alive] {
    if (!*alive) return;
    cleanupTimer_ = 0;
    cleanupBatch();
  });
}

void KnowledgeIndex::cleanupBatch() {
  const size_t end = std::min(dict_.size(), cleanupNext_ + opt_.cleanupBatchTerms);
  for (Field& f : fields_) {
    // Compact ranges shrink in place (the room goes back at the next
    // rewrite); tails and the log drop removed documents too.
    for (size_t t = cleanupNext_; t < std::min(end, f.start.size()); ++t) {
      Posting* p = f.base.data() + f.start[t];
      uint32_t kept = 0;
      for (uint32_t i = 0; i < f.count[t]; ++i)
        if (slots_[p[i].doc].live) p[kept++] = p[i];
      f.count[t] = kept;
    }
    for (size_t t = cleanupNext_; t < std::min(end, f.tail.size()); ++t) {
      PostingList& list = f.tail[t];
      uint32_t kept = 0;
      for (uint32_t i = 0; i < list.size; ++i)
        if (slots_[list.data[i].doc].live) list.data[kept++] = list.data[i];
      f.tailPostings -= list.size - kept;
      list.size = kept;
      if (kept == 0) list.clear();
    }
  }
  cleanupNext_ = end;
  if (cleanupNext_ >= dict_.size()) {
    dropRemovedFromLog();
    dirt_ -= std::min(dirt_, cleanupDirtAtStart_);
    cleanupActive_ = false;
    // Removals made during the walk may call for another round.
    maybeStartCleanup();
    return;
  }
  if (!loop_) return;
  auto alive = alive_;
  cleanupTimer_ = loop_->setTimeout(opt_.cleanupPauseMs, [this, alive] {
    if (!*alive) return;
    cleanupTimer_ = 0;
    cleanupBatch();
  });
}

void KnowledgeIndex::dropRemovedFromLog() {
  size_t kept = 0;
  for (std::vector<uint32_t>& seg : log_) {
    size_t to = 0;
    for (size_t at = 0; at < seg.size();) {
      const size_t from = at;
      const bool live = seg[at] != kSkippedDoc && slots_[seg[at]].live;
      ++at;
      for (int field = 0; field < 2; ++field) {
        const uint32_t n = seg[at];
        at += 1 + 2 * size_t{n};
        if (live) kept += n;
      }
      if (live) {
        std::copy(seg.begin() + static_cast<std::ptrdiff_t>(from), seg.begin() + static_cast<std::ptrdiff_t>(at),
                  seg.begin() + static_cast<std::ptrdiff_t>(to));
        to += at - from;
      }
    }
    seg.resize(to);
  }
  logged_ = kept;
}

void KnowledgeIndex::prepareForSearch() const {
  // The dictionary's trie and the posting lists are separate data: both are
  // laid out at the same time when there is enough to do for a thread.
  if (logged_ >= kSmallLog && std::thread::hardware_concurrency() > 1) {
    std::exception_ptr error;
    std::thread trie([this, &error] {
      try {
        dict_.prepare();
      } catch (...) {
        error = std::current_exception();
      }
    });
    try {
      flushLog();
    } catch (...) {
      trie.join();
      throw;
    }
    trie.join();
    if (error) std::rethrow_exception(error);
  } else {
    flushLog();
    dict_.prepare();
  }
  if (liveCount_ > 0) prepareNorms();
}

void KnowledgeIndex::prepareNorms() const {
  if (normVersion_ == version_ && norm_[0].size() == slots_.size()) return;
  for (int f = 0; f < 2; ++f) {
    const double avg = static_cast<double>(lenSum_[f]) / static_cast<double>(liveCount_);
    norm_[f].resize(slots_.size());
    once_[f].resize(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].live) continue;
      norm_[f][i] = opt_.k * (1 - opt_.b + opt_.b * static_cast<double>(slots_[i].len[f]) / avg);
      // The term-frequency part for tf = 1, the most common case, computed
      // with the very same operations as in the scoring loop.
      const double tf = 1;
      once_[f][i] = tf * (opt_.k + 1) / (tf + norm_[f][i]);
    }
  }
  normVersion_ = version_;
}

std::vector<IndexHit> KnowledgeIndex::search(std::string_view query, size_t limit,
                                             const std::function<bool(const KnowledgeDocument&)>& accept) const {
  std::vector<IndexHit> out;
  if (liveCount_ == 0 || limit == 0) return out;

  // Distinct query tokens in order of first appearance, with their counts:
  // a repeated token contributes again but counts once in the multiplier.
  std::vector<std::pair<std::string, uint32_t>> tokens;
  const std::string lowered = lower_case_text(query);
  for_each_token_of_lowered(lowered, [&](std::string_view t) {
    for (auto& [text, count] : tokens) {
      if (text == t) {
        ++count;
        return;
      }
    }
    tokens.emplace_back(std::string(t), 1);
  });
  if (tokens.empty()) return out;

  flushLog();
  prepareNorms();
  if (++queryStamp_ == 0) {
    for (Acc& a : acc_) a.stamp = 0;
    queryStamp_ = 1;
  }
  std::vector<uint32_t>& touched = touched_;
  touched.clear();

  const double N = static_cast<double>(liveCount_);
  const double boost[2] = {opt_.titleBoost, opt_.contentBoost};
  std::vector<std::pair<uint32_t, double>> derived;
  for (uint32_t q = 0; q < tokens.size(); ++q) {
    const std::string& token = tokens[q].first;
    const double times = tokens[q].second;
    const double l = static_cast<double>(count_code_points(token));
    derived.clear();
    const uint32_t exact = dict_.find(token);
    if (exact != TermDictionary::kNone) derived.emplace_back(exact, 1.0);
    dict_.forEachExtension(token, [&](uint32_t id) {
      const double L = dict_.length(id);
      derived.emplace_back(id, opt_.prefixWeight * L / (L + 0.3 * (L - l)));
    });
    const auto maxDistance =
        std::min<uint32_t>(opt_.maxFuzzy, static_cast<uint32_t>(std::floor(opt_.fuzzy * l + 0.5)));
    if (maxDistance > 0) {
      dict_.forEachWithin(token, maxDistance, [&](uint32_t id, uint32_t distance) {
        if (id == exact) return;
        const std::string_view term = dict_.term(id);
        if (term.size() > token.size() && term.compare(0, token.size(), token) == 0) return;
        const double L = dict_.length(id);
        derived.emplace_back(id, opt_.fuzzyWeight * L / (L + distance));
      });
    }

    for (const auto& [id, weight] : derived) {
      for (int f = 0; f < 2; ++f) {
        const Field& field = fields_[f];
        if (id >= field.live.size()) continue;
        const double n = field.live[id];
        if (n == 0) continue;
        const double idf = std::log(1 + (N - n + 0.5) / (n + 0.5));
        const double scale = weight * boost[f];
        const double* norm = norm_[f].data();
        const double* once = once_[f].data();
        Acc* acc = acc_.data();
        auto score = [&](const Posting* p, const Posting* end) {
          for (; p != end; ++p) {
            Acc& a = acc[p->doc];
            if (!a.live) continue;
            const double tf = p->tf;
            const double bm25 =
                idf * (opt_.d + (p->tf == 1 ? once[p->doc] : tf * (opt_.k + 1) / (tf + norm[p->doc])));
            if (a.stamp != queryStamp_) {
              a.stamp = queryStamp_;
              a.score = 0;
              a.matched = 0;
              a.token = UINT32_MAX;
              touched.push_back(p->doc);
            }
            if (a.token != q) {
              a.token = q;
              ++a.matched;
            }
            a.score += times == 1 ? scale * bm25 : times * (scale * bm25);
          }
        };
        // The compact range holds the older documents, the tail the newer:
        // together, document order.
        if (id < field.start.size()) {
          const Posting* first = field.base.data() + field.start[id];
          score(first, first + field.count[id]);
        }
        if (id < field.tail.size()) {
          const PostingList& list = field.tail[id];
          score(list.data, list.data + list.size);
        }
      }
    }
  }

  // (score, position of first match): a strict order, so partial sorting in
  // growing chunks gives the same sequence as one stable sort.
  std::vector<std::pair<double, uint32_t>>& ranked = ranked_;
  ranked.clear();
  ranked.reserve(touched.size());
  for (uint32_t i = 0; i < touched.size(); ++i) {
    const uint32_t doc = touched[i];
    ranked.emplace_back(acc_[doc].score * acc_[doc].matched, i);
  }
  auto better = [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  size_t sorted = 0;
  size_t chunk = std::max<size_t>(limit, 16);
  for (size_t i = 0; i < ranked.size() && out.size() < limit; ++i) {
    if (i == sorted) {
      const size_t upto = std::min(ranked.size(), sorted + chunk);
      // Select the next chunk in linear time, then order just the chunk.
      const auto first = ranked.begin() + static_cast<std::ptrdiff_t>(sorted);
      const auto last = ranked.begin() + static_cast<std::ptrdiff_t>(upto);
      if (last != ranked.end()) std::nth_element(first, last, ranked.end(), better);
      std::sort(first, last, better);
      sorted = upto;
      chunk *= 2;
    }
    const DocumentPtr& doc = slots_[touched[ranked[i].second]].doc;
    if (accept && !accept(*doc)) continue;
    out.push_back({doc, ranked[i].first});
  }
  return out;
}

KnowledgeIndex::Image KnowledgeIndex::image(bool pack) const {
  prepareForSearch();  // the log is folded in: only compact lists and tails remain
  Image out;
  std::vector<uint32_t> number(slots_.size(), kSkippedDoc);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].live) continue;
    number[i] = static_cast<uint32_t>(out.docs.size());
    out.docs.push_back(slots_[i].doc);
    out.len[0].push_back(slots_[i].len[0]);
    out.len[1].push_back(slots_[i].len[1]);
  }
  // The terms in byte order (a term's number in the image is its rank): a
  // dictionary filled from the image then has its trie order for free.
  const std::vector<uint32_t>& order = dict_.sortedIds();
  const size_t terms = dict_.size();
  out.termEnds.reserve(terms);
  for (const uint32_t t : order) {
    out.termBytes.append(dict_.term(t));
    out.termEnds.push_back(out.termBytes.size());
  }
  for (int fi = 0; fi < 2; ++fi) {
    const Field& f = fields_[fi];
    // A term's tail holds documents added after its compact range was laid
    // out, so the two together stay in document order.
    if (pack) {
      out.packed = true;
      std::string& bytes = out.packedPostings[fi];
      bytes.reserve((f.base.size() + f.tailPostings) * 2 + terms);
      auto varint = [&bytes](uint64_t v) {
        while (v >= 0x80) {
          bytes.push_back(static_cast<char>(v | 0x80));
          v >>= 7;
        }
        bytes.push_back(static_cast<char>(v));
      };
      for (uint32_t rank = 0; rank < terms; ++rank) {
        const uint32_t t = order[rank];
        uint32_t live = 0;
        auto countLive = [&](const Posting* p, uint32_t n) {
          for (uint32_t i = 0; i < n; ++i) live += slots_[p[i].doc].live ? 1 : 0;
        };
        if (t < f.start.size()) countLive(f.base.data() + f.start[t], f.count[t]);
        if (t < f.tail.size()) countLive(f.tail[t].data, f.tail[t].size);
        varint(live);
        out.packedTotal[fi] += live;
        uint32_t k = 0, previous = 0;
        auto put = [&](const Posting* p, uint32_t n) {
          for (uint32_t i = 0; i < n; ++i) {
            if (!slots_[p[i].doc].live) continue;
            const uint32_t doc = number[p[i].doc];
            varint(k++ == 0 ? doc : doc - previous - 1);
            varint(p[i].tf);
            previous = doc;
          }
        };
        if (t < f.start.size()) put(f.base.data() + f.start[t], f.count[t]);
        if (t < f.tail.size()) put(f.tail[t].data, f.tail[t].size);
      }
      continue;
    }
    out.count[fi].assign(terms, 0);
    out.postings[fi].reserve(f.base.size() + f.tailPostings);
    auto take = [&](const Posting* p, uint32_t n, uint32_t rank) {
      for (uint32_t i = 0; i < n; ++i) {
        if (!slots_[p[i].doc].live) continue;
        out.postings[fi].push_back({number[p[i].doc], p[i].tf});
        ++out.count[fi][rank];
      }
    };
    for (uint32_t rank = 0; rank < terms; ++rank) {
      const uint32_t t = order[rank];
      if (t < f.start.size()) take(f.base.data() + f.start[t], f.count[t], rank);
      if (t < f.tail.size()) take(f.tail[t].data, f.tail[t].size, rank);
    }
  }
  return out;
}

void KnowledgeIndex::restore(Image image, const std::vector<bool>& keep) {
  auto bad = [](const char* what) { throw std::invalid_argument(std::string("index image: ") + what); };
  if (!slots_.empty() || dict_.size() != 0 || logged_ != 0) bad("the index is not empty");
  const size_t n = image.docs.size();
  const size_t terms = image.termEnds.size();
  if (!keep.empty() && keep.size() != n) bad("keep list of another length");
  if (n >= kSkippedDoc || image.len[0].size() != n || image.len[1].size() != n) bad("document counts differ");
  if (image.count[0].size() != terms || image.count[1].size() != terms) bad("term counts differ");
  auto kept = [&](size_t i) { return keep.empty() || keep[i]; };

  std::vector<uint32_t> number(n, kSkippedDoc);
  slots_.reserve(n);
  byId_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!kept(i)) continue;
    DocumentPtr& doc = image.docs[i];
    if (!doc) bad("missing document");
    const auto num = static_cast<uint32_t>(slots_.size());
    if (!byId_.emplace(doc->id, num).second) bad("repeated document id");
    number[i] = num;
    slots_.push_back(Slot{std::move(doc), {image.len[0][i], image.len[1][i]}, true});
    lenSum_[0] += image.len[0][i];
    lenSum_[1] += image.len[1][i];
  }
  liveCount_ = slots_.size();
  acc_.assign(slots_.size(), Acc{});
  for (Acc& a : acc_) a.live = 1;
  ++version_;

  dict_.reserve(terms);
  uint64_t from = 0;
  std::string_view previous;
  for (uint32_t t = 0; t < terms; ++t) {
    const uint64_t to = image.termEnds[t];
    if (to <= from || to > image.termBytes.size()) bad("term bounds");
    const std::string_view term(image.termBytes.data() + from, to - from);
    // An image lists its terms in byte order, which the dictionary's order
    // is taken from: one that does not is damaged.
    if (t > 0 && !(previous < term)) bad("terms out of order");
    if (dict_.intern(term) != t) bad("repeated term");
    previous = term;
    from = to;
  }
  if (from != image.termBytes.size()) bad("term bytes left over");

  const bool all = slots_.size() == n;
  for (int fi = 0; fi < 2; ++fi) {
    Field& f = fields_[fi];
    std::vector<Posting>& in = image.postings[fi];
    f.start.assign(terms, 0);
    f.count.assign(terms, 0);
    f.live.assign(terms, 0);
    size_t at = 0, out = 0;
    for (uint32_t t = 0; t < terms; ++t) {
      const uint32_t c = image.count[fi][t];
      if (c > in.size() - at) bad("postings overrun");
      f.start[t] = static_cast<uint32_t>(out);
      for (uint32_t k = 0; k < c; ++k, ++at) {
        const Posting p = in[at];
        if (p.doc >= n || p.tf == 0 || (k > 0 && p.doc <= in[at - 1].doc)) bad("posting out of order");
        if (number[p.doc] == kSkippedDoc) continue;
        // Kept postings move down in place (never ahead of what is read).
        in[out++] = {number[p.doc], p.tf};
      }
      f.count[t] = static_cast<uint32_t>(out - f.start[t]);
      f.live[t] = f.count[t];
    }
    if (at != in.size()) bad("postings left over");
    if (out > UINT32_MAX) bad("too many postings");
    in.resize(out);
    if (!all) in.shrink_to_fit();
    f.base = std::move(in);
    f.tail.clear();
    f.tailPostings = 0;
  }
  prepareForSearch();
}

size_t KnowledgeIndex::postingCount() const {
  size_t n = 0;
  for (const Field& f : fields_) {
    for (uint32_t c : f.count) n += c;
    n += f.tailPostings;
  }
  n += logged_;
  return n;
}

size_t KnowledgeIndex::memoryBytes() const {
  size_t bytes = dict_.memoryBytes() + slots_.capacity() * sizeof(Slot);
  for (const Field& f : fields_) {
    bytes += (f.start.capacity() + f.count.capacity() + f.live.capacity()) * 4 + f.base.capacity() * sizeof(Posting) +
             f.tail.capacity() * sizeof(PostingList);
    for (const PostingList& list : f.tail) bytes += list.cap * sizeof(Posting);
  }
  for (const auto& seg : log_) bytes += seg.capacity() * 4;
  return bytes;
}

}  // namespace orlinde
