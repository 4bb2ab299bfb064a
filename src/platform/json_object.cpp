/*
 * Hashes member names under a per-process key drawn on first use, and keeps KeyIndex, the
 * open-addressing table of item positions behind OrderedHashMap. Each slot holds position+1 and
 * the low 32 bits of the hash. The table grows to stay at most half full, and erasing re-places
 * the surviving slots without hashing any name again.
 */
#include "platform/json_object.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>

#include "platform/random.hpp"

namespace orlinde {

uint64_t json_key_hash(std::string_view name) noexcept {
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> secret = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> key{};
    try {
      std::string bytes = secure_random_bytes(key.size());
      std::copy(bytes.begin(), bytes.end(), key.begin());
    } catch (...) {
      // No entropy source: names still hash, only without the secret.
    }
    return key;
  }();
  uint64_t out = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), reinterpret_cast<const unsigned char*>(name.data()),
                   name.size(), secret.data());
  return out;
}

namespace json_detail {

size_t KeyIndex::capacity_for(size_t count) {
  // At least 32 slots and twice the count, rounded up to a power of two so that `& mask` can stand
  // in for modulo: 20 items give 40, so 64 slots.
  return std::bit_ceil(std::max<size_t>(count * 2, 32));
}

void KeyIndex::place(uint32_t hash, size_t pos) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].pos1 != 0) i = (i + 1) & mask;
  slots_[i] = Slot{static_cast<uint32_t>(pos + 1), hash};
}

void KeyIndex::add(uint64_t hash, size_t pos) {
  count_ = pos + 1;
  // The 17th item (pos 16) makes 34 > 32 slots, so the table moves to capacity_for(17) = 64 before
  // the new item is placed.
  if (count_ * 2 > slots_.size()) rebuild_from(std::move(slots_), count_);
  place(static_cast<uint32_t>(hash), pos);
}

void KeyIndex::rebuild_from(std::vector<Slot> old, size_t count) {
  count_ = count;
  slots_.assign(capacity_for(count), Slot{});
  for (const Slot& s : old)
    if (s.pos1 != 0) place(s.hash, s.pos1 - 1);
}

void KeyIndex::erase_range(size_t first, size_t last) {
  const size_t gap = last - first;
  std::vector<Slot> kept;
  kept.reserve(count_ - gap);
  for (const Slot& s : slots_) {
    if (s.pos1 == 0) continue;
    const size_t pos = s.pos1 - 1;
    if (pos < first) {
      kept.push_back(s);
    } else if (pos >= last) {
      // Later items shift down by the gap: erasing [2, 4) moves position 5 to position 3, stored
      // as pos1 4.
      kept.push_back(Slot{static_cast<uint32_t>(pos - gap + 1), s.hash});
    }
  }
  rebuild_from(std::move(kept), count_ - gap);
}

}  // namespace json_detail
}  // namespace orlinde
