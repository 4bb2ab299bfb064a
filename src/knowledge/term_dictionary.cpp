#include "knowledge/term_dictionary.hpp"

#include <algorithm>
#include <cstring>

#include "knowledge/tokenizer.hpp"

namespace orlinde {

namespace {

constexpr size_t kMinChunk = 1 << 16;
constexpr size_t kMaxChunk = 1 << 22;

}  // namespace

uint32_t TermDictionary::hash(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xD6E8FEB86659FD93ull);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  // The last 0-7 bytes with fixed-size loads (overlapping ones cover them
  // all): a variable-length copy would be a call per token.
  const char* p = s.data() + i;
  const size_t r = s.size() - i;
  uint64_t tail = 0;
  if (r >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + r - 4, 4);
    tail = static_cast<uint64_t>(a) << 32 | b;
  } else if (r > 0) {
    tail = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
           static_cast<uint64_t>(static_cast<unsigned char>(p[r >> 1])) << 8 | static_cast<unsigned char>(p[r - 1]);
  }
  // A full avalanche: the table takes the low bits, which a multiply alone
  // leaves depending on the first bytes only.
  h ^= tail;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

namespace {

size_t common_prefix_on_boundary(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  // Back off to the start of a code point so edges keep whole characters.
  while (i > 0 && i < a.size() && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

namespace {

constexpr char32_t kCjkFirst = 0x3400;
constexpr char32_t kCjkEnd = 0xA000;
// New terms checked one by one before the trie is rebuilt; a rebuild merges
// them into the sorted vocabulary and lays the trie out again.
constexpr size_t kPendingLimit = 2048;

// The bit-parallel Levenshtein automaton for one word (< 64 code points):
// bit j of state[k] is set when the first j code points of the word are
// within k edits of the text consumed so far.
class Automaton {
 public:
  Automaton(const std::vector<char32_t>& w, uint32_t maxDistance)
      : K_(maxDistance + 1),
        m_(w.size()),
        full_(w.size() + 1 == 64 ? ~0ull : (1ull << (w.size() + 1)) - 1),
        last_(1ull << w.size()) {
    for (size_t j = 0; j < w.size(); ++j) {
      const uint64_t bit = 1ull << (j + 1);
      if (w[j] < 128) {
        ascii_[w[j]] |= bit;
        continue;
      }
      auto it = std::find_if(other_.begin(), other_.end(), [&](const auto& e) { return e.first == w[j]; });
      if (it == other_.end()) other_.emplace_back(w[j], bit);
      else it->second |= bit;
    }
  }
  uint32_t K() const { return K_; }
  void start(uint64_t* R) const {
    for (uint32_t k = 0; k < K_; ++k) R[k] = ((1ull << (k + 1)) - 1) & full_;
  }
  // Consumes one code point; false when no prefix of the word is within
  // reach any more (the row minimum exceeds the bound).
  bool step(uint64_t* R, char32_t c) const {
    const uint64_t B = mask(c);
    uint64_t before = R[0];
    R[0] = (R[0] << 1) & B;
    for (uint32_t k = 1; k < K_; ++k) {
      const uint64_t old = R[k];
      // match | text character inserted | substitution | word character deleted
      R[k] = (((old << 1) & B) | before | (before << 1) | (R[k - 1] << 1)) & full_;
      before = old;
    }
    return R[K_ - 1] != 0;
  }
  // Drops the states that cannot end within the bound in a term of
  // `minLen`..`maxLen` code points, `t` of them consumed: with j code points
  // of the word matched at k edits, the rest costs at least the difference
  // of the remaining lengths. No state of a best alignment is ever dropped,
  // so distances stay exact; false when nothing is left.
  bool restrict(uint64_t* R, int64_t t, int64_t minLen, int64_t maxLen) const {
    const auto m = static_cast<int64_t>(m_);
    uint64_t any = 0;
    for (uint32_t k = 0; k < K_; ++k) {
      const int64_t slack = static_cast<int64_t>(K_ - 1 - k);
      const int64_t lo = std::max<int64_t>(0, m - maxLen + t - slack);
      const int64_t hi = std::min<int64_t>(m, m - minLen + t + slack);
      if (lo > hi) {
        R[k] = 0;
        continue;
      }
      const uint64_t upTo = hi >= 63 ? ~0ull : (2ull << hi) - 1;
      R[k] &= upTo & ~((1ull << lo) - 1);
      any |= R[k];
    }
    return any != 0;
  }
  // The distance of the whole word, or kNone when beyond the bound.
  uint32_t distance(const uint64_t* R) const {
    for (uint32_t d = 0; d < K_; ++d)
      if (R[d] & last_) return d;
    return TermDictionary::kNone;
  }

 private:
  uint64_t mask(char32_t c) const {
    if (c < 128) return ascii_[c];
    for (const auto& e : other_)
      if (e.first == c) return e.second;
    return 0;
  }
  uint32_t K_;
  size_t m_;
  uint64_t full_, last_;
  uint64_t ascii_[128] = {};
  std::vector<std::pair<char32_t, uint64_t>> other_;
};

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(decode_utf8(s, i));
  return out;
}

// Levenshtein distance in code points, or kNone when above `bound`.
uint32_t bounded_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b, uint32_t bound) {
  const size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (diff > bound) return TermDictionary::kNone;
  std::vector<uint32_t> prev(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = static_cast<uint32_t>(i);
    uint32_t best = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      best = std::min(best, row[j]);
    }
    if (best > bound) return TermDictionary::kNone;
    std::swap(prev, row);
  }
  return prev[b.size()] <= bound ? prev[b.size()] : TermDictionary::kNone;
}

}  // namespace

TermDictionary::TermDictionary() : table_(1024, Slot{}), hot_(kHotEntries, HotEntry{}) {}

const char* TermDictionary::store(std::string_view bytes) {
  if (chunks_.empty() || chunkUsed_ + bytes.size() > chunkSize_) {
    chunkSize_ = std::max(std::min(kMaxChunk, std::max(kMinChunk, storedBytes_)), bytes.size());
    chunks_.push_back(std::make_unique<char[]>(chunkSize_));
    chunkUsed_ = 0;
  }
  char* at = chunks_.back().get() + chunkUsed_;
  std::memcpy(at, bytes.data(), bytes.size());
  chunkUsed_ += bytes.size();
  storedBytes_ += bytes.size();
  return at;
}

void TermDictionary::reserve(size_t terms) {
  terms_.reserve(terms);
  size_t size = table_.size();
  while ((terms + 1) * 2 > size) size *= 2;
  if (size != table_.size()) growTable(size);
}

void TermDictionary::growTable(size_t size) {
  std::vector<Slot> table(size ? size : table_.size() * 2, Slot{});
  const size_t mask = table.size() - 1;
  for (const Slot& v : table_) {
    if (v.idPlus1 == 0) continue;
    size_t slot = v.hash & mask;
    while (table[slot].idPlus1 != 0) slot = (slot + 1) & mask;
    table[slot] = v;
  }
  table_.swap(table);
}

template <bool Insert>
uint32_t TermDictionary::lookup(std::string_view term, uint32_t h, size_t* emptySlot) const {
  const size_t mask = table_.size() - 1;
  const bool inlineKey = term.size() <= sizeof(Slot::key);
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const Slot& v = table_[slot];
    if (v.idPlus1 == 0) {
      if (Insert) *emptySlot = slot;
      return kNone;
    }
    if (v.hash != h) continue;
    if (inlineKey) {
      if (v.bytes == term.size() && std::memcmp(v.key, term.data(), term.size()) == 0) return v.idPlus1 - 1;
      continue;
    }
    const Term& t = terms_[v.idPlus1 - 1];
    if (t.bytes == term.size() && std::memcmp(t.data, term.data(), t.bytes) == 0) return v.idPlus1 - 1;
  }
}

// The slot in `cjk_` of a term that is one ideograph of U+3400..U+9FFF, or
// kNone.
uint32_t TermDictionary::cjkSlot(std::string_view t) const {
  if (t.size() != 3) return kNone;
  const auto b0 = static_cast<unsigned char>(t[0]);
  if ((b0 & 0xF0) != 0xE0) return kNone;
  const char32_t cp = static_cast<char32_t>((b0 & 0x0F) << 12 | (static_cast<unsigned char>(t[1]) & 0x3F) << 6 |
                                            (static_cast<unsigned char>(t[2]) & 0x3F));
  if (cp < kCjkFirst || cp >= kCjkEnd) return kNone;
  return static_cast<uint32_t>(cp - kCjkFirst);
}

uint32_t TermDictionary::find(std::string_view term) const {
  if (const uint32_t slot = cjkSlot(term); slot != kNone) {
    return slot < cjk_.size() && cjk_[slot] ? cjk_[slot] - 1 : kNone;
  }
  return lookup<false>(term, hash(term), nullptr);
}

uint32_t TermDictionary::intern(std::string_view term) { return intern(term, hash(term)); }

uint32_t TermDictionary::intern(std::string_view term, uint32_t h) {
  if (const uint32_t cjk = cjkSlot(term); cjk != kNone) {
    if (cjk_.empty()) cjk_.assign(kCjkEnd - kCjkFirst, 0);
    if (cjk_[cjk]) return cjk_[cjk] - 1;
    const auto id = static_cast<uint32_t>(terms_.size());
    terms_.push_back({store(term), 3, 1});
    cjk_[cjk] = id + 1;
    return id;
  }
  // Frequent terms recur in nearly every document: a small direct-mapped
  // cache (it stays in the core's cache) answers them before the large table.
  HotEntry& hot = hot_[h & (kHotEntries - 1)];
  if (hot.hash == h && hot.idPlus1 != 0) {
    const Term& t = terms_[hot.idPlus1 - 1];
    if (t.bytes == term.size() && std::memcmp(t.data, term.data(), t.bytes) == 0) return hot.idPlus1 - 1;
  }
  size_t empty = 0;
  if (const uint32_t found = lookup<true>(term, h, &empty); found != kNone) {
    hot = {h, found + 1};
    return found;
  }
  const auto id = static_cast<uint32_t>(terms_.size());
  terms_.push_back({store(term), static_cast<uint32_t>(term.size()),
                    static_cast<uint32_t>(count_code_points(term))});
  Slot& slot = table_[empty];
  slot.idPlus1 = id + 1;
  slot.hash = h;
  if (term.size() <= sizeof(Slot::key)) {
    slot.bytes = static_cast<uint8_t>(term.size());
    std::memcpy(slot.key, term.data(), term.size());
  } else {
    slot.bytes = 255;
  }
  if ((terms_.size() + 1) * 2 > table_.size()) growTable();
  hot = {h, id + 1};
  return id;
}

void TermDictionary::prepare() const { rebuildTrie(); }

void TermDictionary::rebuildTrie() const {
  if (trieTerms_ == terms_.size()) return;
  // Sorting on the first eight bytes as one big-endian number settles
  // nearly every comparison without touching the term text.
  struct Keyed {
    uint64_t head;
    uint32_t id;
  };
  auto headOf = [this](uint32_t id) {
    const std::string_view t = term(id);
    uint64_t h = 0;
    for (size_t i = 0; i < 8; ++i) h = h << 8 | (i < t.size() ? static_cast<unsigned char>(t[i]) : 0u);
    return h;
  };
  std::vector<Keyed> fresh;
  fresh.reserve(terms_.size() - trieTerms_);
  for (auto id = static_cast<uint32_t>(trieTerms_); id < terms_.size(); ++id) fresh.push_back({headOf(id), id});
  auto keyedLess = [this](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    return term(a.id) < term(b.id);
  };
  // A dictionary filled from a stored index gets its terms in order.
  if (!std::is_sorted(fresh.begin(), fresh.end(), keyedLess)) std::sort(fresh.begin(), fresh.end(), keyedLess);
  auto less = [this](uint32_t a, uint32_t b) { return term(a) < term(b); };
  const size_t old = sorted_.size();
  for (const Keyed& k : fresh) sorted_.push_back(k.id);
  std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(old), sorted_.end(), less);
  trieTerms_ = terms_.size();

  nodes_.clear();
  labels_.clear();
  nodes_.reserve(sorted_.size() * 3 / 2 + 1);
  labels_.reserve(sorted_.size() * 3);
  // Pre-order layout with an explicit stack (terms can be long enough to
  // make recursion deep). A "close" entry fixes a node's end and hands its
  // length range to its parent once all its children are laid out.
  struct Work {
    uint32_t lo, hi;        // range of sorted_
    uint32_t startBytes;    // bytes shared with the parent's path
    uint32_t node;          // for a close entry: the node; else kNone
    uint32_t parent;
  };
  std::vector<Work> work;
  nodes_.push_back(Node{0, 0, kNone, 0, UINT32_MAX, 0});
  work.push_back({0, 0, 0, 0, kNone});  // closes the root
  // lcp[i]: bytes shared by the i-th sorted term and the one before it,
  // ended on a code point boundary. A range's shared prefix is the smallest
  // lcp inside it, and its children split where lcp equals that prefix, so
  // the layout reads this array instead of the term texts.
  std::vector<uint32_t> lcp(sorted_.size(), 0);
  for (size_t i = 1; i < sorted_.size(); ++i)
    lcp[i] = static_cast<uint32_t>(common_prefix_on_boundary(term(sorted_[i - 1]), term(sorted_[i])));
  auto pushChildren = [&](uint32_t lo, uint32_t hi, uint32_t depthBytes, uint32_t parent) {
    // Pushed last group first, so the groups are laid out in order.
    uint32_t j = hi;
    for (uint32_t i = hi; i-- > lo + 1;) {
      if (lcp[i] == depthBytes) {
        work.push_back({i, j, depthBytes, kNone, parent});
        j = i;
      }
    }
    if (j > lo) work.push_back({lo, j, depthBytes, kNone, parent});
  };
  pushChildren(0, static_cast<uint32_t>(sorted_.size()), 0, 0);
  while (!work.empty()) {
    const Work w = work.back();
    work.pop_back();
    if (w.node != kNone) {
      Node& n = nodes_[w.node];
      n.end = static_cast<uint32_t>(nodes_.size());
      if (w.parent != kNone) {
        Node& p = nodes_[w.parent];
        p.minLen = std::min(p.minLen, n.minLen);
        p.maxLen = std::max(p.maxLen, n.maxLen);
      }
      continue;
    }
    const std::string_view first = term(sorted_[w.lo]);
    size_t shared = first.size();
    for (uint32_t i = w.lo + 1; i < w.hi; ++i) shared = std::min<size_t>(shared, lcp[i]);
    const auto id = static_cast<uint32_t>(nodes_.size());
    Node n{static_cast<uint32_t>(labels_.size()), 0, kNone, 0, UINT32_MAX, 0};
    for (size_t i = w.startBytes; i < shared;) {
      labels_.push_back(decode_utf8(first, i));
      ++n.labelLen;
    }
    uint32_t lo = w.lo;
    if (first.size() == shared) {
      n.term = sorted_[lo++];
      n.minLen = n.maxLen = terms_[n.term].codePoints;
    }
    nodes_.push_back(n);
    work.push_back({0, 0, 0, id, w.parent});
    pushChildren(lo, w.hi, static_cast<uint32_t>(shared), id);
  }
}

void TermDictionary::forEachExtension(std::string_view prefix,
                                      const std::function<void(uint32_t)>& fn) const {
  if (prefix.empty()) return;
  if (terms_.size() - trieTerms_ > kPendingLimit) rebuildTrie();
  // The terms that begin with the prefix are one run of the sorted list,
  // found by two binary searches: the run is handed on without comparing
  // each term (a one-letter prefix covers a good part of the dictionary).
  auto first = std::lower_bound(sorted_.begin(), sorted_.end(), prefix,
                                [this](uint32_t id, std::string_view p) { return term(id) < p; });
  const auto last = std::partition_point(
      first, sorted_.end(), [this, prefix](uint32_t id) { return term(id).substr(0, prefix.size()) == prefix; });
  // The prefix itself, if it is a term, sorts first; every other term of the run is longer.
  if (first != last && term(*first).size() == prefix.size()) ++first;
  for (; first != last; ++first) fn(*first);
  for (size_t id = trieTerms_; id < terms_.size(); ++id) {
    const std::string_view t = term(static_cast<uint32_t>(id));
    if (t.size() > prefix.size() && t.substr(0, prefix.size()) == prefix) fn(static_cast<uint32_t>(id));
  }
}

void TermDictionary::forEachWithin(std::string_view word, uint32_t maxDistance,
                                   const std::function<void(uint32_t, uint32_t)>& fn) const {
  if (terms_.size() - trieTerms_ > kPendingLimit) rebuildTrie();
  const std::vector<char32_t> w = decode_all(word);
  if (w.size() < 64 && maxDistance < kMaxBitDistance) {
    walkBitParallel(w, maxDistance, fn);
  } else {
    walkRows(w, maxDistance, fn);
  }
}

void TermDictionary::walkBitParallel(const std::vector<char32_t>& w, uint32_t maxDistance,
                                     const std::function<void(uint32_t, uint32_t)>& fn) const {
  const Automaton a(w, maxDistance);
  const size_t m = w.size();
  const uint32_t shortest = m > maxDistance ? static_cast<uint32_t>(m - maxDistance) : 0;
  const uint32_t longest = static_cast<uint32_t>(m + maxDistance);
  struct Level {
    uint32_t end;
    uint32_t depth;  // code points on the path down to and including the node
    uint64_t state[kMaxBitDistance];
  };
  std::vector<Level> stack(1);
  stack[0].end = static_cast<uint32_t>(nodes_.size());
  stack[0].depth = 0;
  a.start(stack[0].state);
  const uint32_t K = a.K();
  for (uint32_t i = 1; i < nodes_.size();) {
    while (stack.back().end <= i) stack.pop_back();
    const Node& n = nodes_[i];
    if (n.maxLen < shortest || n.minLen > longest) {
      i = n.end;
      continue;
    }
    uint64_t R[kMaxBitDistance];
    std::copy(stack.back().state, stack.back().state + K, R);
    uint32_t depth = stack.back().depth;
    bool alive = true;
    for (uint32_t c = 0; c < n.labelLen && alive; ++c) {
      a.step(R, labels_[n.labelStart + c]);
      alive = a.restrict(R, ++depth, n.minLen, n.maxLen);
    }
    if (!alive) {
      i = n.end;
      continue;
    }
    if (n.term != kNone) {
      const uint32_t d = a.distance(R);
      if (d != kNone) fn(n.term, d);
    }
    if (n.end > i + 1) {
      stack.push_back({n.end, depth, {}});
      std::copy(R, R + K, stack.back().state);
    }
    ++i;
  }
  for (size_t id = trieTerms_; id < terms_.size(); ++id) {
    const Term& t = terms_[id];
    if (t.codePoints < shortest || t.codePoints > longest) continue;
    uint64_t R[kMaxBitDistance];
    a.start(R);
    const std::string_view s = term(static_cast<uint32_t>(id));
    bool alive = true;
    for (size_t i = 0; i < s.size() && alive;) alive = a.step(R, decode_utf8(s, i));
    if (!alive) continue;
    const uint32_t d = a.distance(R);
    if (d != kNone) fn(static_cast<uint32_t>(id), d);
  }
}

// The plain dynamic-programming walk, for words of 64 or more code points.
void TermDictionary::walkRows(const std::vector<char32_t>& w, uint32_t maxDistance,
                              const std::function<void(uint32_t, uint32_t)>& fn) const {
  const size_t cols = w.size() + 1;
  const size_t maxDepth = w.size() + maxDistance;
  std::vector<uint32_t> rows((maxDepth + 1) * cols);
  for (size_t j = 0; j < cols; ++j) rows[j] = static_cast<uint32_t>(j);
  struct Level {
    uint32_t end;
    uint32_t depth;  // code points on the path down to and including this node
  };
  std::vector<Level> stack{{static_cast<uint32_t>(nodes_.size()), 0}};
  for (uint32_t i = 1; i < nodes_.size();) {
    while (stack.back().end <= i) stack.pop_back();
    const Node& n = nodes_[i];
    uint32_t depth = stack.back().depth;
    bool alive = true;
    for (uint32_t k = 0; k < n.labelLen && alive; ++k) {
      if (depth + 1 > maxDepth) {
        alive = false;
        break;
      }
      const char32_t c = labels_[n.labelStart + k];
      const uint32_t* prev = &rows[depth * cols];
      uint32_t* row = &rows[(depth + 1) * cols];
      row[0] = depth + 1;
      uint32_t best = row[0];
      for (size_t j = 1; j < cols; ++j) {
        uint32_t v = std::min(prev[j] + 1, row[j - 1] + 1);
        v = std::min(v, prev[j - 1] + (w[j - 1] == c ? 0u : 1u));
        row[j] = v;
        best = std::min(best, v);
      }
      ++depth;
      alive = best <= maxDistance;
    }
    if (!alive) {
      i = n.end;
      continue;
    }
    if (n.term != kNone) {
      const uint32_t d = rows[depth * cols + cols - 1];
      if (d <= maxDistance) fn(n.term, d);
    }
    if (n.end > i + 1) stack.push_back({n.end, depth});
    ++i;
  }
  for (size_t id = trieTerms_; id < terms_.size(); ++id) {
    const uint32_t d = bounded_distance(decode_all(term(static_cast<uint32_t>(id))), w, maxDistance);
    if (d != kNone) fn(static_cast<uint32_t>(id), d);
  }
}

size_t TermDictionary::memoryBytes() const {
  return terms_.capacity() * sizeof(Term) + table_.capacity() * sizeof(Slot) + cjk_.capacity() * 4 +
         chunks_.size() * chunkSize_ + sorted_.capacity() * 4 + nodes_.capacity() * sizeof(Node) +
         labels_.capacity() * sizeof(char32_t);
}

}  // namespace orlinde
