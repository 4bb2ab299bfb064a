// Streaming SHA-256, for checking downloads as they arrive. OpenSSL's digest
// uses the processor's SHA instructions where it has them, so checking a
// download costs little next to receiving and writing it.
// Thread: any; one object per stream.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace orlinde {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string hexDigest();

 private:
  evp_md_ctx_st* ctx_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace orlinde
