/*
 * Guards bridge replies against page reloads and checks the page-load ids carried in envelopes.
 */
#include "host/desktop/page_loads.hpp"

namespace orlinde {

std::function<void(std::string)> PageLoads::guard(std::function<void(std::string)> deliver) const {
  // Captures the shared counter and its present value; once committed() bumps it, say from 3 to 4,
  // the reply is dropped.
  return [current = current_, load = *current_, deliver = std::move(deliver)](std::string reply) {
    if (*current == load) deliver(std::move(reply));
  };
}

std::optional<std::string> valid_page_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

}  // namespace orlinde
