// The host key the network policy compares: the host as libcurl's URL parser
// yields it (lower case, percent-decoding applied, an IPv6 literal in square
// brackets), followed by ":" and the port when the URL names one that is not
// its scheme's default. The same parser is what the HTTP client connects
// with, so the host judged is the host reached: user info, encoded dots and
// backslashes are read the way the connection will read them.
// Thread: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlinde {

// nullopt when `url` is not an absolute URL.
std::optional<std::string> url_host_key(std::string_view url);

}  // namespace orlinde
