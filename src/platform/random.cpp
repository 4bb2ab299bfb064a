/*
 * Draws randomness from libsodium, initialised once per process on first use, and builds UUIDs and
 * readable ids from it.
 */
#include "platform/random.hpp"

#include <sodium.h>

#include <cstdio>

namespace orlinde {

namespace {
void ensure_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}
}  // namespace

uint64_t SystemRandom::next() {
  ensure_sodium();
  uint64_t v;
  randombytes_buf(&v, sizeof v);
  return v;
}

std::string secure_random_bytes(size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string uuid_v4() {
  std::string b = secure_random_bytes(16);
  // Sets the version nibble to 4 and the top two variant bits to 10; every other bit stays random.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto c = static_cast<unsigned char>(b[i]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string generate_id(const std::string& prefix, int64_t nowMs, Random& random) {
  // Mirrors a base-36 rendering of a random fraction: usually seven digits,
  // fewer when the fraction has trailing zeros.
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string tail;
  // Trailing zeros are trimmed, but one digit always remains: "k3j9000" gives "k3j9", and
  // "0000000" gives "0".
  for (int i = 0; i < 7; ++i) tail += digits[random.next() % 36];
  while (tail.size() > 1 && tail.back() == '0') tail.pop_back();
  return prefix + std::to_string(nowMs) + "_" + tail;
}

}  // namespace orlinde
