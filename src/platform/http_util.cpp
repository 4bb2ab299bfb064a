/*
 * Helpers over HttpResponse: a case-insensitive header lookup in which the first matching header
 * wins, the statuses that never carry a body, and read_all, which concatenates streamed chunks
 * until read yields nullopt.
 */
#include <strings.h>

#include "platform/http_client.hpp"
#include "platform/text.hpp"

namespace orlinde {

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return {};
}

bool status_has_no_body(int status) {
  return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

Task<std::string> read_all(HttpResponse& response) {
  std::string out;
  if (!response.body) co_return out;
  while (auto chunk = co_await response.body->read()) out += *chunk;
  co_return out;
}

}  // namespace orlinde
