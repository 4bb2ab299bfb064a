// Fuzzes what the setup subsystem reads from outside: a program's version
// output and the names inside a downloaded archive. Besides "no crash": a
// found version is a substring of the text that starts with a digit, the
// version order is antisymmetric, and a name that is accepted for unpacking
// never starts with "/" nor holds a ".." part.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "setup/extract.hpp"
#include "setup/versions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlinde;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (auto p : {VersionPattern::Python, VersionPattern::VPrefixed, VersionPattern::Plain, VersionPattern::PlainWithSuffix}) {
    auto v = match_version(text, p);
    if (v && (v->empty() || text.find(*v) == std::string::npos || (*v)[0] < '0' || (*v)[0] > '9')) std::abort();
  }
  size_t cut = text.find('\n');
  std::string a = text.substr(0, cut), b = cut == std::string::npos ? "1.0.0" : text.substr(cut + 1);
  if (compare_versions(a, b) != -compare_versions(b, a)) std::abort();
  std::string link = cut == std::string::npos ? "" : b;
  if (entry_refusal(a, link, false).empty()) {
    if (!a.empty() && a[0] == '/') std::abort();
    if (a == ".." || a.rfind("../", 0) == 0 || a.find("/../") != std::string::npos ||
        (a.size() >= 3 && a.compare(a.size() - 3, 3, "/..") == 0))
      std::abort();
  }
  return 0;
}
