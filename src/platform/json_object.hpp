// The object type behind `Json`: members stay in insertion order (stored
// records and request bodies have a fixed member order), and an object of
// more than a handful of members is also indexed by a hash of the member
// names, so building or reading an object of n members costs O(n), not the
// O(n²) of a plain ordered list. Parsing JSON from a page, a model or the
// store, or YAML from the configuration file, therefore takes linear time
// whatever the number of keys.
//
// The hash is keyed with a secret chosen at random per process, so no set of
// member names can be crafted to land in one bucket.
//
// Erasing a member shifts the later ones and re-indexes them (O(n)), as in any
// ordered list; parsers never erase.
// Thread: as the standard containers (concurrent const use is safe).
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orlinde {

// SipHash-2-4 of `name` under this process's secret key.
uint64_t json_key_hash(std::string_view name) noexcept;

namespace json_detail {

// Below this size a scan of the names is faster than hashing them.
inline constexpr size_t kIndexFrom = 16;

// Open-addressing table of item positions, at most half full. Each slot keeps
// 32 bits of the name's hash, which is enough to place it again when the
// table grows, so growing never hashes a name twice.
class KeyIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  bool active() const { return !slots_.empty(); }
  void clear() {
    std::vector<Slot>().swap(slots_);
    count_ = 0;
  }

  // The position whose name equals `name`, or npos; `nameAt(pos)` gives the
  // name of the item at a position.
  template <class NameAt>
  size_t find(std::string_view name, uint64_t hash, const NameAt& nameAt) const {
    const auto tag = static_cast<uint32_t>(hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos1 == 0) return npos;
      if (s.hash == tag && nameAt(s.pos1 - 1) == name) return s.pos1 - 1;
    }
  }
  // Indexes the item appended at `pos` (the list now holds pos + 1 items).
  void add(uint64_t hash, size_t pos);
  // Indexes positions 0..count-1 afresh.
  template <class HashAt>
  void rebuild(size_t count, const HashAt& hashAt) {
    count_ = count;
    slots_.assign(capacity_for(count), Slot{});
    for (size_t pos = 0; pos < count; ++pos) place(static_cast<uint32_t>(hashAt(pos)), pos);
  }
  // Drops positions [first, last) and moves the later ones down.
  void erase_range(size_t first, size_t last);

 private:
  struct Slot {
    uint32_t pos1 = 0;  // position + 1; 0 is an empty slot
    uint32_t hash = 0;
  };
  static size_t capacity_for(size_t count);
  void place(uint32_t hash, size_t pos);
  // Indexes `count` items afresh from the slots of `old` (positions already final).
  void rebuild_from(std::vector<Slot> old, size_t count);

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

template <class K>
inline constexpr bool is_name_v = std::is_convertible_v<const K&, std::string_view>;

}  // namespace json_detail

// Fills the `ObjectType` slot of nlohmann::basic_json with the interface of
// nlohmann::ordered_map. Keys must be convertible to std::string_view.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class OrderedHashMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using allocator_type = Allocator;
  using Container = std::vector<value_type, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;  // transparent: lookups by string_view or char* need no copy

  OrderedHashMap() = default;
  explicit OrderedHashMap(const Allocator& alloc) : items_(alloc) {}
  template <class It>
  OrderedHashMap(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(first, last);
  }
  OrderedHashMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(init.begin(), init.end());
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  size_type size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  size_type max_size() const noexcept { return std::min<size_type>(items_.max_size(), UINT32_MAX - 1); }
  void clear() noexcept {
    items_.clear();
    index_.clear();
  }

  template <class K, class V, std::enable_if_t<json_detail::is_name_v<K>, int> = 0>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    const uint64_t hash = hash_if_indexed(key);
    if (size_t at = locate(key, hash); at != npos) return {begin() + static_cast<difference_type>(at), false};
    append(hash, std::forward<K>(key), std::forward<V>(value));
    return {std::prev(end()), true};
  }
  std::pair<iterator, bool> insert(const value_type& item) { return emplace(item.first, item.second); }
  std::pair<iterator, bool> insert(value_type&& item) { return emplace(item.first, std::move(item.second)); }
  template <class It, class = std::enable_if_t<std::is_convertible_v<
                          typename std::iterator_traits<It>::iterator_category, std::input_iterator_tag>>>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  template <class K, std::enable_if_t<json_detail::is_name_v<K>, int> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K, std::enable_if_t<json_detail::is_name_v<K>, int> = 0>
  const T& operator[](const K& key) const {
    return at(key);
  }

  template <class K, std::enable_if_t<json_detail::is_name_v<K>, int> = 0>
  T& at(const K& key) {
    return items_[located(key)].second;
  }
  template <class K, std::enable_if_t<json_detail::is_name_v<K>, int> = 0>
  const T& at(const K& key) const {
    return items_[located(key)].second;
  }

  template <class K, std::enable_if_t<json_detail::is_name_v<K>, int> = 0>
  iterator find(const K& key) {
    size_t i = locate(key, hash_if_indexed(key));
    return i == npos ? end() : begin() + static_cast<difference_type>(i);
  }
  template <class K, std::enable_if_t<json_detail::is_name_v<K>, int> = 0>
  const_iterator find(const K& key) const {
    size_t i = locate(key, hash_if_indexed(key));
    return i == npos ? end() : begin() + static_cast<difference_type>(i);
  }
  template <class K, std::enable_if_t<json_detail::is_name_v<K>, int> = 0>
  size_type count(const K& key) const {
    return locate(key, hash_if_indexed(key)) == npos ? 0 : 1;
  }

  template <class K, std::enable_if_t<json_detail::is_name_v<K>, int> = 0>
  size_type erase(const K& key) {
    size_t i = locate(key, hash_if_indexed(key));
    if (i == npos) return 0;
    erase(begin() + static_cast<difference_type>(i));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    const auto from = static_cast<size_t>(first - begin());
    const auto to = static_cast<size_t>(last - begin());
    if (from == to) return first;
    // Names are const, so the later items are rebuilt in place rather than assigned.
    const size_t gap = to - from;
    for (size_t i = from; i + gap < items_.size(); ++i) {
      items_[i].~value_type();
      new (&items_[i]) value_type(std::move(items_[i + gap]));
    }
    for (size_t i = 0; i < gap; ++i) items_.pop_back();
    if (items_.size() < json_detail::kIndexFrom) {
      index_.clear();
    } else if (index_.active()) {
      index_.erase_range(from, to);
    }
    return begin() + static_cast<difference_type>(from);
  }

  void swap(OrderedHashMap& other) noexcept {
    items_.swap(other.items_);
    std::swap(index_, other.index_);
  }

  // Order matters, as it does for the ordered list this replaces.
  friend bool operator==(const OrderedHashMap& a, const OrderedHashMap& b) { return a.items_ == b.items_; }
  friend auto operator<=>(const OrderedHashMap& a, const OrderedHashMap& b) { return a.items_ <=> b.items_; }

 private:
  static constexpr size_t npos = json_detail::KeyIndex::npos;

  template <class K>
  uint64_t hash_if_indexed(const K& key) const {
    return index_.active() ? json_key_hash(std::string_view(key)) : 0;
  }
  template <class K>
  size_t located(const K& key) const {
    size_t i = locate(key, hash_if_indexed(key));
    if (i == npos) throw std::out_of_range("key not found");
    return i;
  }
  template <class K>
  size_t locate(const K& key, uint64_t hash) const {
    const std::string_view name(key);
    if (index_.active())
      return index_.find(name, hash, [this](size_t pos) { return std::string_view(items_[pos].first); });
    for (size_t i = 0; i < items_.size(); ++i)
      if (std::string_view(items_[i].first) == name) return i;
    return npos;
  }
  template <class K, class V>
  void append(uint64_t hash, K&& key, V&& value) {
    if (items_.size() >= max_size()) throw std::length_error("object has too many members");
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<V>(value)));
    if (index_.active()) {
      index_.add(hash, items_.size() - 1);
    } else if (items_.size() >= json_detail::kIndexFrom) {
      index_.rebuild(items_.size(),
                     [this](size_t pos) { return json_key_hash(std::string_view(items_[pos].first)); });
    }
  }

  Container items_;
  json_detail::KeyIndex index_;
};

}  // namespace orlinde
