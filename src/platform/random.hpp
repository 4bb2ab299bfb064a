// Injectable randomness: reply delays, canned lines, generated ids. Tests use
// `SeededRandom` for repeatable runs; `secure_random_bytes` is for keys only.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace orlinde {

class Random {
 public:
  virtual ~Random() = default;
  virtual uint64_t next() = 0;
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Uniform integer in [lo, hi].
  int64_t between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
};

class SeededRandom : public Random {
 public:
  explicit SeededRandom(uint64_t seed = 42) : gen_(seed) {}
  uint64_t next() override { return gen_(); }

 private:
  std::mt19937_64 gen_;
};

// Backed by the system's entropy source.
class SystemRandom : public Random {
 public:
  uint64_t next() override;
};

// Fills `n` bytes from the system's entropy source.
std::string secure_random_bytes(size_t n);

// A random version 4 UUID in lower-case hexadecimal with hyphens.
std::string uuid_v4();

// "<prefix><ms>_<up to seven of 0-9a-z>", e.g. "msg_1700000000000_k3j9x0a".
std::string generate_id(const std::string& prefix, int64_t nowMs, Random& random);

}  // namespace orlinde
