// Redirects followed one hop at a time, so that each target can be judged
// before anything is sent to it and credentials stay with the origin they
// were given for. The HTTP client follows redirects this way itself; callers
// with a policy of their own (the host's allow list, the safety policy) pass
// a check that throws to refuse a target.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace orlinde {

// Throws to refuse `url`; nothing is sent to it then.
using RedirectCheck = std::function<void(const std::string& url)>;

// Sends `request` (each hop with `maxRedirections` 0) and follows up to
// `request.maxRedirections` redirects. A target that is not http or https
// fails with HttpError; `check` judges every other target first. The
// credential headers (Authorization, Proxy-Authorization, Cookie, x-api-key)
// are dropped for good once a hop changes scheme, host or port. A 303, and a
// 301 or 302 after a POST, continue with a GET without body.
Task<HttpResponse> follow_redirects(HttpClient& http, HttpRequest request, RedirectCheck check = {});

bool is_redirect_status(int status);

// `location` resolved against `base`; nullopt when the result is no URL.
std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location);

// Same scheme, host and port (default ports filled in); false when either is
// not an http(s) URL.
bool same_origin(const std::string& a, const std::string& b);

void drop_credentials(HeaderList& headers);

}  // namespace orlinde
