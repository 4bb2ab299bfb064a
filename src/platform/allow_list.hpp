// URL patterns for the host's HTTP service: "BASE/**" admits any path below
// BASE, a pattern without "/**" admits that address itself. URLs are parsed
// (libcurl's URL API) and compared by scheme, host and port, so user info,
// case and default ports cannot smuggle another host past the list.
// Thread: any (immutable after construction).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orlinde {

struct ParsedUrl {
  std::string scheme, host, path, query;
  int port = 0;  // the explicit or default port
  bool hasUserInfo = false;
};

// nullopt when the text is not an absolute http(s) URL.
std::optional<ParsedUrl> parse_http_url(const std::string& url);

class AllowList {
 public:
  explicit AllowList(std::vector<std::string> patterns);
  bool allows(const std::string& url) const;
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  struct Entry {
    ParsedUrl base;
    bool subtree;
  };
  std::vector<std::string> patterns_;
  std::vector<Entry> entries_;
};

}  // namespace orlinde
