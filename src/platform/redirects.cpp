/*
 * Follows HTTP redirects one hop at a time on top of HttpClient, so each target can be judged
 * before anything is sent to it. follow_redirects keeps the hop budget itself and resolves each
 * Location against the current URL with libcurl's URL parser. It refuses non-http(s) targets and
 * lets the caller's check veto the rest. The one request object carries method, headers and URL
 * from hop to hop, so a header dropped on an origin change stays dropped.
 */
#include "platform/redirects.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <memory>

#include "platform/allow_list.hpp"
#include "platform/text.hpp"

namespace orlinde {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string scheme_of(const std::string& url) {
  size_t colon = url.find(':');
  return colon == std::string::npos ? std::string() : ascii_lower(std::string_view(url).substr(0, colon));
}

}  // namespace

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location) {
  // c_str() below would cut the text at a NUL, so curl would parse a different URL than the one
  // given.
  if (base.find('\0') != std::string_view::npos || location.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string b(base), r(location);
  // CURLU_NON_SUPPORT_SCHEME lets a Location such as an ftp address resolve, so follow_redirects
  // refuses it with a named error instead of returning the redirect.
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that holds one resolves it relative to it.
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  // curl allocates the string; it is copied and then released with curl_free.
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::string out = raw;
  curl_free(raw);
  return out;
}

bool same_origin(const std::string& a, const std::string& b) {
  auto x = parse_http_url(a), y = parse_http_url(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

void drop_credentials(HeaderList& headers) {
  std::erase_if(headers, [](const auto& h) {
    return ascii_iequals(h.first, "Authorization") || ascii_iequals(h.first, "Proxy-Authorization") ||
           ascii_iequals(h.first, "Cookie") || ascii_iequals(h.first, "x-api-key");
  });
}

Task<HttpResponse> follow_redirects(HttpClient& http, HttpRequest request, RedirectCheck check) {
  // Each hop goes out with a limit of 0 so HttpClient never follows past the check. With a budget
  // of 2, two redirects are followed and the third response is returned as is.
  long hopsLeft = request.maxRedirections;
  request.maxRedirections = 0;
  while (true) {
    HttpResponse response = co_await http.send(request);
    std::string location = response.header("Location");
    // A redirect with no Location, or one past the budget, is handed to the caller unchanged.
    if (!is_redirect_status(response.status) || location.empty() || hopsLeft <= 0) co_return response;
    std::optional<std::string> next = resolve_redirect(request.url, location);
    if (!next) co_return response;
    // The redirect's body is not read, so its stream is cancelled before the next hop is sent.
    if (response.body) response.body->cancel();
    std::string scheme = scheme_of(*next);
    if (scheme != "http" && scheme != "https") throw HttpError("refused a redirect to a " + scheme + " address");
    // A throwing check ends the coroutine with that exception before anything reaches the target.
    if (check) check(*next);
    // The comparison is with the current hop, so a later hop back to the first origin does not get
    // the credentials back.
    if (!same_origin(*next, request.url)) drop_credentials(request.headers);
    // What clients commonly do: 303 always, and 301/302 after a POST, continue with GET.
    if ((response.status == 303 && request.method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
    }
    request.url = std::move(*next);
    --hopsLeft;
  }
}

}  // namespace orlinde
