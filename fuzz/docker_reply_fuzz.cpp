// Fuzzes what the container service reads from the Docker Engine: a
// container list and an image's size. Besides "no crash": a container found
// is the one named exactly "orlinde", its id has at most 12 characters, its
// state is one of the two, and a size text always ends in a known unit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/json.hpp"
#include "setup/docker_container_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlinde;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (!parsed) return 0;
  if (auto c = container_from_list(*parsed, "orlinde")) {
    if (c->name != "orlinde" || c->id.size() > 12 || (c->state != "running" && c->state != "stopped")) std::abort();
    if (c->ports.empty() || c->status.empty()) std::abort();
  }
  if (parsed->is_number()) {
    std::string s = format_size(parsed->get<double>());
    auto ends = [&](const char* unit) {
      return s.size() >= std::strlen(unit) && s.compare(s.size() - std::strlen(unit), std::string::npos, unit) == 0;
    };
    if (!ends(" B") && !ends(" KB") && !ends(" MB") && !ends(" GB")) std::abort();
  }
  return 0;
}
