// Streaming SHA-256 (libsodium), for checking downloads as they arrive.
// Thread: any; one object per stream.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace orlinde {

class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  void update(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string hexDigest();

 private:
  crypto_hash_sha256_state state_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace orlinde
