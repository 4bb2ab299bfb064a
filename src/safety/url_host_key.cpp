#include "safety/url_host_key.hpp"

#include <curl/curl.h>

#include <memory>

#include "platform/text.hpp"

namespace orlinde {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

}  // namespace

std::optional<std::string> url_host_key(std::string_view url) {
  // The parser takes a C string: an embedded NUL would cut the URL short of
  // what the caller asked for.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  // Any scheme is accepted: scheme and path play no part in the decision.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;

  std::string key;
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u.get(), CURLUPART_HOST, &raw, 0);
  CurlStr host(raw);
  if (rc == CURLUE_OK && host) {
    key = host.get();
  } else if (rc != CURLUE_NO_HOST) {
    return std::nullopt;
  }
  key = ascii_lower(key);

  raw = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_PORT, &raw, CURLU_NO_DEFAULT_PORT);
  CurlStr port(raw);
  if (rc == CURLUE_OK && port) {
    key += ':';
    key += port.get();
  } else if (rc != CURLUE_NO_PORT) {
    return std::nullopt;
  }
  return key;
}

}  // namespace orlinde
