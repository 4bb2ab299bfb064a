// The vocabulary of the knowledge index: every distinct token gets a stable
// small id. Exact lookups go through a hash table; prefix and bounded
// edit-distance lookups walk a radix tree whose edges always hold whole code
// points, so the Levenshtein walk can prune a subtree as soon as the smallest
// value of its row exceeds the allowed distance.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace orlinde {

class TermDictionary {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  TermDictionary();
  TermDictionary(const TermDictionary&) = delete;
  TermDictionary& operator=(const TermDictionary&) = delete;

  // The id of `term`, adding it when new.
  uint32_t intern(std::string_view term);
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

  // Approximate heap bytes held (for measurements).
  size_t memoryBytes() const;

 private:
  struct Term {
    const char* data;
    uint32_t bytes;
    uint32_t codePoints;
  };
  struct Node {
    uint32_t labelTerm = 0;  // the label is term(labelTerm)[labelOff, labelOff + labelLen)
    uint32_t labelOff = 0;
    uint32_t labelLen = 0;
    uint32_t firstChild = kNone;
    uint32_t nextSibling = kNone;
    uint32_t prevSibling = kNone;
    uint32_t term = kNone;
  };

  const char* store(std::string_view bytes);
  void growTable();
  void insertIntoTree(uint32_t id);
  uint32_t findChild(uint32_t node, std::string_view rest) const;
  std::string_view label(const Node& n) const {
    return {terms_[n.labelTerm].data + n.labelOff, n.labelLen};
  }
  void collect(uint32_t node, const std::function<void(uint32_t)>& fn) const;

  std::vector<Term> terms_;
  // Open addressing: hash << 32 | (id + 1); 0 = empty. The hash beside the id
  // spares a cache miss per probe.
  std::vector<uint64_t> table_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunkUsed_ = 0;
  size_t chunkSize_ = 0;
  size_t storedBytes_ = 0;

  std::vector<Node> nodes_;
  // (node, first code point of the edge) -> child, so descending never scans
  // a sibling list (the root is wide: every CJK ideograph is a term of its own).
  std::vector<std::pair<uint64_t, uint32_t>> childTable_;
  size_t childCount_ = 0;
  uint32_t lookupChild(uint32_t node, char32_t cp) const;
  void setChild(uint32_t node, char32_t cp, uint32_t child);
};

}  // namespace orlinde
