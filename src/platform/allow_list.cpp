/*
 * Splits URLs with libcurl's URL handle into lowercased scheme and host, port (default filled in),
 * path and query. `AllowList` parses each pattern once, silently dropping unparseable ones, then
 * matches candidates field by field against those entries.
 */
#include "platform/allow_list.hpp"

#include <curl/curl.h>

#include <memory>

#include "platform/text.hpp"

namespace orlinde {

namespace {
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, flags) != CURLUE_OK || !v) return {};
  std::string out = v;
  curl_free(v);
  return out;
}
}  // namespace

std::optional<ParsedUrl> parse_http_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl p;
  p.scheme = ascii_lower(part(u.get(), CURLUPART_SCHEME));
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  p.host = ascii_lower(part(u.get(), CURLUPART_HOST));
  while (!p.host.empty() && p.host.back() == '.') p.host.pop_back();
  if (p.host.empty()) return std::nullopt;
  std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port.empty() ? 0 : std::atoi(port.c_str());
  p.path = part(u.get(), CURLUPART_PATH);
  p.query = part(u.get(), CURLUPART_QUERY);
  p.hasUserInfo = !part(u.get(), CURLUPART_USER).empty() || !part(u.get(), CURLUPART_PASSWORD).empty();
  return p;
}

AllowList::AllowList(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
  for (const auto& pat : patterns_) {
    bool subtree = pat.size() >= 3 && pat.compare(pat.size() - 3, 3, "/**") == 0;
    std::string base = subtree ? pat.substr(0, pat.size() - 3) : pat;
    if (auto parsed = parse_http_url(base)) entries_.push_back({*parsed, subtree});
  }
}

bool AllowList::allows(const std::string& url) const {
  auto u = parse_http_url(url);
  if (!u || u->hasUserInfo) return false;
  for (const auto& e : entries_) {
    if (u->scheme != e.base.scheme || u->host != e.base.host || u->port != e.base.port) continue;
    // A root path counts as empty. Example: subtree base "/api" admits "/api" and "/api/x" but not
    // "/apix". An exact entry also needs an empty query, which a subtree entry ignores.
    std::string basePath = e.base.path == "/" ? "" : e.base.path;
    if (e.subtree) {
      if (u->path.compare(0, basePath.size(), basePath) == 0 &&
          (u->path.size() == basePath.size() || u->path[basePath.size()] == '/'))
        return true;
    } else {
      std::string path = u->path == "/" ? "" : u->path;
      if (path == basePath && u->query.empty()) return true;
    }
  }
  return false;
}

}  // namespace orlinde
