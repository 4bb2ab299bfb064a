// The vocabulary of the knowledge index: every distinct token gets a stable
// small id. Exact lookups go through a hash table (CJK ideographs, a term of
// their own each, through a direct table). Prefix and bounded edit-distance
// lookups use a compacted trie laid out in depth-first order in one array,
// so a walk reads memory front to back and skips a pruned subtree with one
// jump; each node also knows the shortest and longest term below it, so a
// subtree whose terms are all too short or too long for the allowed distance
// is skipped unread. The trie is rebuilt from the sorted vocabulary when
// enough new terms have gathered; until then new terms are checked one by one.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace orlinde {

class TermDictionary {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  TermDictionary();
  TermDictionary(const TermDictionary&) = delete;
  TermDictionary& operator=(const TermDictionary&) = delete;

  // The id of `term`, adding it when new. `term` must be valid UTF-8.
  uint32_t intern(std::string_view term);
  // The same, with `hash(term)` already known.
  uint32_t intern(std::string_view term, uint32_t hash);
  static uint32_t hash(std::string_view term);
  // Room for `terms` terms in all, so adding them grows nothing.
  void reserve(size_t terms);
  // The id of `term`, or kNone.
  uint32_t find(std::string_view term) const;

  size_t size() const { return terms_.size(); }
  std::string_view term(uint32_t id) const { return {terms_[id].data, terms_[id].bytes}; }
  // Length in code points.
  uint32_t length(uint32_t id) const { return terms_[id].codePoints; }

  // Every term that begins with `prefix` and is longer than it.
  void forEachExtension(std::string_view prefix, const std::function<void(uint32_t)>& fn) const;
  // Every term within Levenshtein distance `maxDistance` (in code points) of
  // `word`, the word itself included, with its distance.
  void forEachWithin(std::string_view word, uint32_t maxDistance,
                     const std::function<void(uint32_t, uint32_t)>& fn) const;

  // Every id in the order of the terms' bytes (the trie is brought up to
  // date first).
  const std::vector<uint32_t>& sortedIds() const {
    rebuildTrie();
    return sorted_;
  }

  // Folds the terms added since the last rebuild into the trie now, so the
  // next lookup does not pay for it (after a bulk load, say).
  void prepare() const;

  // Approximate heap bytes held (for measurements).
  size_t memoryBytes() const;

 private:
  struct Term {
    const char* data;
    uint32_t bytes;
    uint32_t codePoints;
  };
  // A trie node; its children follow it directly and its subtree ends
  // before `end`.
  struct Node {
    uint32_t labelStart;  // into labels_
    uint32_t labelLen;    // code points
    uint32_t term;
    uint32_t end;
    uint32_t minLen;
    uint32_t maxLen;
  };

  const char* store(std::string_view bytes);
  // To `size` slots (0: twice as many).
  void growTable(size_t size = 0);
  void rebuildTrie() const;
  uint32_t cjkSlot(std::string_view term) const;

  static constexpr uint32_t kMaxBitDistance = 8;
  void walkBitParallel(const std::vector<char32_t>& w, uint32_t maxDistance,
                       const std::function<void(uint32_t, uint32_t)>& fn) const;
  void walkRows(const std::vector<char32_t>& w, uint32_t maxDistance,
                const std::function<void(uint32_t, uint32_t)>& fn) const;

  std::vector<Term> terms_;
  // Open addressing with the key inline when it is short (nearly all are):
  // a lookup costs one cache line instead of three dependent misses.
  struct Slot {
    uint32_t idPlus1;  // 0 = empty
    uint32_t hash;
    uint8_t bytes;  // the key's length, 255 when longer than the inline part
    char key[23];
  };
  static_assert(sizeof(Slot) == 32);
  template <bool Insert>
  uint32_t lookup(std::string_view term, uint32_t hash, size_t* emptySlot) const;
  std::vector<Slot> table_;
  struct HotEntry {
    uint32_t hash;
    uint32_t idPlus1;  // 0 = empty
  };
  static constexpr size_t kHotEntries = 4096;
  std::vector<HotEntry> hot_;
  // Ids + 1 of the one-ideograph terms, by code point from U+3400.
  std::vector<uint32_t> cjk_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunkUsed_ = 0;
  size_t chunkSize_ = 0;
  size_t storedBytes_ = 0;

  // The trie covers the first `trieTerms_` ids; later ones are `pending`.
  mutable std::vector<uint32_t> sorted_;  // ids by term bytes (= code point order)
  mutable std::vector<Node> nodes_;
  mutable std::vector<char32_t> labels_;
  mutable size_t trieTerms_ = 0;
};

}  // namespace orlinde
