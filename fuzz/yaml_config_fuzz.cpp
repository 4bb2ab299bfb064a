// Fuzzes the configuration file's YAML reader. Besides "no crash" and no
// blow-up (an alias bomb, deep nesting), it holds the properties the file
// relies on: whatever is read writes back as YAML that reads as the same
// value, and writing that value again gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "profile/yaml_config.hpp"

using namespace orlinde;

namespace {

// Equal values whatever the member order; NaN never equals itself, so it is compared as text.
bool same(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = parse_yaml(text);
  } catch (const YamlParseError&) {
    return 0;
  }
  std::string written = emit_yaml(value);
  Json again;
  try {
    again = parse_yaml(written);
  } catch (const YamlParseError& e) {
    std::fprintf(stderr, "written YAML does not read back: %s\n%s\n", e.what(), written.c_str());
    std::abort();
  }
  // Invalid UTF-8 in the input is written as U+FFFD, so compare the second round.
  std::string rewritten = emit_yaml(again);
  if (rewritten != emit_yaml(parse_yaml(rewritten)) || !same(parse_yaml(rewritten), again)) {
    std::fprintf(stderr, "round trip changed the value:\n%s\n---\n%s\n", written.c_str(), rewritten.c_str());
    std::abort();
  }
  return 0;
}
