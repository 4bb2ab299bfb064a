// Fuzzes the version order of update manifests (outside text). Besides "no
// crash", the order must be strict: no version is newer than itself, and two
// versions are never each newer than the other.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string a = text.substr(0, cut), b = cut == std::string::npos ? "0.1.0" : text.substr(cut + 1);
  if (orlinde::version_newer(a, a)) std::abort();
  if (orlinde::version_newer(a, b) && orlinde::version_newer(b, a)) std::abort();
  return 0;
}
