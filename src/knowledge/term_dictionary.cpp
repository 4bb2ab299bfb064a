#include "knowledge/term_dictionary.hpp"

#include <algorithm>
#include <cstring>

#include "knowledge/tokenizer.hpp"

namespace orlinde {

namespace {

constexpr size_t kMinChunk = 1 << 16;
constexpr size_t kMaxChunk = 1 << 22;

uint64_t child_key(uint32_t node, char32_t cp) { return (static_cast<uint64_t>(node) << 21 | cp) + 1; }

size_t mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  return static_cast<size_t>(k);
}

uint32_t hash_bytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xD6E8FEB86659FD93ull);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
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

bool same_bytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

char32_t first_code_point(std::string_view s) {
  size_t i = 0;
  return decode_utf8(s, i);
}

size_t common_prefix_on_boundary(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  // Back off to the start of a code point so edges keep whole characters.
  while (i > 0 && i < a.size() && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

TermDictionary::TermDictionary() : table_(1024, 0), childTable_(1024, {0, 0}) {
  nodes_.emplace_back();  // root
}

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

void TermDictionary::growTable() {
  std::vector<uint64_t> table(table_.size() * 2, 0);
  const size_t mask = table.size() - 1;
  for (uint64_t v : table_) {
    if (v == 0) continue;
    size_t slot = (v >> 32) & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = v;
  }
  table_.swap(table);
}

uint32_t TermDictionary::lookupChild(uint32_t node, char32_t cp) const {
  const uint64_t key = child_key(node, cp);
  const size_t mask = childTable_.size() - 1;
  for (size_t slot = mix(key) & mask;; slot = (slot + 1) & mask) {
    if (childTable_[slot].first == key) return childTable_[slot].second;
    if (childTable_[slot].first == 0) return kNone;
  }
}

void TermDictionary::setChild(uint32_t node, char32_t cp, uint32_t child) {
  if ((childCount_ + 1) * 2 > childTable_.size()) {
    std::vector<std::pair<uint64_t, uint32_t>> table(childTable_.size() * 2, {0, 0});
    const size_t mask = table.size() - 1;
    for (const auto& e : childTable_) {
      if (e.first == 0) continue;
      size_t slot = mix(e.first) & mask;
      while (table[slot].first != 0) slot = (slot + 1) & mask;
      table[slot] = e;
    }
    childTable_.swap(table);
  }
  const uint64_t key = child_key(node, cp);
  const size_t mask = childTable_.size() - 1;
  size_t slot = mix(key) & mask;
  while (childTable_[slot].first != 0 && childTable_[slot].first != key) slot = (slot + 1) & mask;
  if (childTable_[slot].first == 0) ++childCount_;
  childTable_[slot] = {key, child};
}

uint32_t TermDictionary::find(std::string_view term) const {
  const uint32_t h = hash_bytes(term);
  const size_t mask = table_.size() - 1;
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    const uint64_t v = table_[slot];
    if (v == 0) return kNone;
    if ((v >> 32) != h) continue;
    const uint32_t id = static_cast<uint32_t>(v) - 1;
    const Term& t = terms_[id];
    if (t.bytes == term.size() && same_bytes(t.data, term.data(), t.bytes)) return id;
  }
}

uint32_t TermDictionary::intern(std::string_view term) {
  const uint32_t h = hash_bytes(term);
  size_t mask = table_.size() - 1;
  size_t slot = h & mask;
  for (;; slot = (slot + 1) & mask) {
    const uint64_t v = table_[slot];
    if (v == 0) break;
    if ((v >> 32) != h) continue;
    const uint32_t id = static_cast<uint32_t>(v) - 1;
    const Term& t = terms_[id];
    if (t.bytes == term.size() && same_bytes(t.data, term.data(), t.bytes)) return id;
  }
  const auto id = static_cast<uint32_t>(terms_.size());
  terms_.push_back({store(term), static_cast<uint32_t>(term.size()),
                    static_cast<uint32_t>(count_code_points(term))});
  table_[slot] = static_cast<uint64_t>(h) << 32 | (id + 1);
  if ((terms_.size() + 1) * 2 > table_.size()) growTable();
  insertIntoTree(id);
  return id;
}

uint32_t TermDictionary::findChild(uint32_t node, std::string_view rest) const {
  return lookupChild(node, first_code_point(rest));
}

void TermDictionary::insertIntoTree(uint32_t id) {
  const std::string_view word = term(id);
  uint32_t node = 0;
  size_t pos = 0;
  while (true) {
    if (pos == word.size()) {
      nodes_[node].term = id;
      return;
    }
    const std::string_view rest = word.substr(pos);
    const char32_t cp = first_code_point(rest);
    const uint32_t child = lookupChild(node, cp);
    if (child == kNone) {
      Node leaf;
      leaf.labelTerm = id;
      leaf.labelOff = static_cast<uint32_t>(pos);
      leaf.labelLen = static_cast<uint32_t>(rest.size());
      leaf.term = id;
      leaf.nextSibling = nodes_[node].firstChild;
      const auto leafId = static_cast<uint32_t>(nodes_.size());
      if (leaf.nextSibling != kNone) nodes_[leaf.nextSibling].prevSibling = leafId;
      nodes_.push_back(leaf);
      nodes_[node].firstChild = leafId;
      setChild(node, cp, leafId);
      return;
    }
    const std::string_view l = label(nodes_[child]);
    const size_t common = common_prefix_on_boundary(l, rest);
    if (common == l.size()) {
      node = child;
      pos += common;
      continue;
    }
    // Split the edge: a new inner node takes the shared part and the old
    // child's place in the sibling list.
    Node mid;
    mid.labelTerm = nodes_[child].labelTerm;
    mid.labelOff = nodes_[child].labelOff;
    mid.labelLen = static_cast<uint32_t>(common);
    mid.firstChild = child;
    mid.nextSibling = nodes_[child].nextSibling;
    mid.prevSibling = nodes_[child].prevSibling;
    const auto midId = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(mid);
    nodes_[child].labelOff += static_cast<uint32_t>(common);
    nodes_[child].labelLen -= static_cast<uint32_t>(common);
    nodes_[child].nextSibling = kNone;
    nodes_[child].prevSibling = kNone;
    if (mid.nextSibling != kNone) nodes_[mid.nextSibling].prevSibling = midId;
    if (mid.prevSibling == kNone) {
      nodes_[node].firstChild = midId;
    } else {
      nodes_[mid.prevSibling].nextSibling = midId;
    }
    setChild(node, cp, midId);
    setChild(midId, first_code_point(label(nodes_[child])), child);
    node = midId;
    pos += common;
  }
}

void TermDictionary::collect(uint32_t node, const std::function<void(uint32_t)>& fn) const {
  std::vector<uint32_t> stack{node};
  while (!stack.empty()) {
    uint32_t n = stack.back();
    stack.pop_back();
    if (nodes_[n].term != kNone) fn(nodes_[n].term);
    // Children pushed in reverse so the walk visits them in list order.
    size_t mark = stack.size();
    for (uint32_t c = nodes_[n].firstChild; c != kNone; c = nodes_[c].nextSibling) stack.push_back(c);
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
}

void TermDictionary::forEachExtension(std::string_view prefix,
                                      const std::function<void(uint32_t)>& fn) const {
  if (prefix.empty()) return;
  uint32_t node = 0;
  size_t pos = 0;
  while (pos < prefix.size()) {
    const std::string_view rest = prefix.substr(pos);
    uint32_t child = findChild(node, rest);
    if (child == kNone) return;
    const std::string_view l = label(nodes_[child]);
    const size_t n = std::min(l.size(), rest.size());
    if (std::memcmp(l.data(), rest.data(), n) != 0) return;
    if (rest.size() <= l.size()) {
      // The prefix ends on this edge (or at its end): everything below
      // `child` extends it, except a term equal to the prefix itself.
      const bool exact = rest.size() == l.size();
      collect(child, [&](uint32_t t) {
        if (!(exact && t == nodes_[child].term)) fn(t);
      });
      return;
    }
    node = child;
    pos += l.size();
  }
}

void TermDictionary::forEachWithin(std::string_view word, uint32_t maxDistance,
                                   const std::function<void(uint32_t, uint32_t)>& fn) const {
  std::vector<char32_t> w;
  for (size_t i = 0; i < word.size();) w.push_back(decode_utf8(word, i));
  const size_t cols = w.size() + 1;
  const size_t maxDepth = w.size() + maxDistance + 1;
  std::vector<uint32_t> rows((maxDepth + 1) * cols);
  for (size_t j = 0; j < cols; ++j) rows[j] = static_cast<uint32_t>(j);

  struct Frame {
    uint32_t node;
    uint32_t depth;  // code points consumed before this node's label
  };
  std::vector<Frame> stack;
  for (uint32_t c = nodes_[0].firstChild; c != kNone; c = nodes_[c].nextSibling) stack.push_back({c, 0});
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const Node& n = nodes_[f.node];
    const std::string_view l = label(n);
    uint32_t depth = f.depth;
    bool pruned = false;
    for (size_t i = 0; i < l.size();) {
      const auto lead = static_cast<unsigned char>(l[i]);
      const char32_t c = lead < 0x80 ? (++i, lead) : decode_utf8(l, i);
      if (depth + 1 > maxDepth) {
        pruned = true;
        break;
      }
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
      if (best > maxDistance) {
        pruned = true;
        break;
      }
    }
    if (pruned) continue;
    if (n.term != kNone) {
      const uint32_t d = rows[depth * cols + cols - 1];
      if (d <= maxDistance) fn(n.term, d);
    }
    for (uint32_t c = n.firstChild; c != kNone; c = nodes_[c].nextSibling) stack.push_back({c, depth});
  }
}

size_t TermDictionary::memoryBytes() const {
  return terms_.capacity() * sizeof(Term) + table_.capacity() * 8 + chunks_.size() * chunkSize_ +
         nodes_.capacity() * sizeof(Node) + childTable_.capacity() * sizeof(childTable_[0]);
}

}  // namespace orlinde
