// Fuzzes what the local model server's check reads: the server's model list
// (outside data) and the address the user types. Besides "no crash", it holds
// the promises the drop-down relies on: at most 500 names, each non-empty,
// at most 200 bytes and free of control characters; an address taken is a
// plain "http://" loopback base that reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/local_models.hpp"

using namespace orlinde;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  if (auto names = parse_local_model_list(input)) {
    if (names->size() > kLocalModelMaxCount) std::abort();
    for (const std::string& n : *names) {
      if (n.empty() || n.size() > 200) std::abort();
      for (unsigned char c : n) {
        if (c < 0x20 || c == 0x7F) std::abort();
      }
    }
  }

  if (auto base = loopback_server_base(input)) {
    if (base->rfind("http://", 0) != 0) std::abort();
    if (base->find_first_of("/?#@", 7) != std::string::npos) std::abort();
    if (loopback_server_base(*base) != base) std::abort();
  }
  return 0;
}
