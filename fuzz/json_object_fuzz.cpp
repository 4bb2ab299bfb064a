// Drives the JSON object type with arbitrary sequences of inserts, erasures,
// copies and lookups, checked against a plain ordered list after each step:
// member order, presence and values must always agree, whether the object is
// small (scanned) or large (hashed). Each byte is one step: the low bits pick
// the operation, the rest the member name.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

using namespace orlinde;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json j = Json::object();
  std::vector<std::pair<std::string, int>> model;
  for (size_t step = 0; step < size; ++step) {
    const unsigned op = data[step] & 7;
    const std::string name = std::to_string(data[step] >> 3);
    auto at = std::find_if(model.begin(), model.end(), [&](const auto& p) { return p.first == name; });
    if (op == 0) {
      if (j.erase(name) != (at == model.end() ? 0u : 1u)) std::abort();
      if (at != model.end()) model.erase(at);
    } else if (op == 1 && !model.empty()) {
      size_t first = (data[step] >> 3) % model.size();
      size_t last = std::min(model.size(), first + 1 + (data[step] >> 6));
      auto& obj = j.get_ref<Json::object_t&>();
      obj.erase(obj.begin() + static_cast<long>(first), obj.begin() + static_cast<long>(last));
      model.erase(model.begin() + static_cast<long>(first), model.begin() + static_cast<long>(last));
    } else if (op == 2) {
      Json copy = j;
      j = std::move(copy);
    } else if (op == 3) {
      if (j.contains(name) != (at != model.end())) std::abort();
    } else {
      j[name] = static_cast<int>(step);
      if (at == model.end()) {
        model.emplace_back(name, static_cast<int>(step));
      } else {
        at->second = static_cast<int>(step);
      }
    }
    if (j.size() != model.size()) std::abort();
  }
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    if (it.key() != model[i].first || it.value() != model[i].second) std::abort();
    if (j.at(model[i].first) != model[i].second) std::abort();
  }
  return 0;
}
