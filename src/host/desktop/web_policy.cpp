/*
 * Decides which addresses the window may show or hand to the system, and whether its settings
 * pass. Every URI decision goes through parse_uri, which lower-cases the scheme and host after
 * GLib accepts the text. link_open_allowed also checks the prefix, spaces and control characters
 * before it parses.
 */
#include "host/desktop/web_policy.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "platform/text.hpp"

namespace orlinde {

namespace {

// "mailto:", "tel:", "http://" or "https://", a word character, and at least
// one more character (what ^(mailto:\w+|tel:\w+|https?://\w+).+ accepts).
bool has_link_prefix(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, prefix.size()) != prefix) continue;
    if (url.size() < prefix.size() + 2) return false;
    auto c = static_cast<unsigned char>(url[prefix.size()]);
    bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    char next = url[prefix.size() + 1];
    return word && next != '\n' && next != '\r';
  }
  return false;
}

bool has_control_chars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

struct ParsedUri {
  bool ok = false;
  std::string scheme, host;
};

// GLib's parser is strict (RFC 3986); an address it refuses is never opened.
ParsedUri parse_uri(std::string_view text) {
  ParsedUri out;
  // Control characters are refused before GLib sees the text, and an empty string never parses.
  if (text.empty() || has_control_chars(text)) return out;
  std::string s(text);
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return out;
  out.ok = true;
  out.scheme = ascii_lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  out.host = ascii_lower(g_uri_get_host(uri) ? g_uri_get_host(uri) : "");
  g_uri_unref(uri);
  return out;
}

// Directive name → its source tokens, lower-cased.
std::map<std::string, std::vector<std::string>> parse_csp(std::string_view csp) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream all{std::string(csp)};
  std::string part;
  while (std::getline(all, part, ';')) {
    std::stringstream words(part);
    std::string name, token;
    if (!(words >> name)) continue;
    name = ascii_lower(name);
    // A repeated directive keeps the first one's tokens: "script-src 'self'; script-src *" yields
    // only 'self'.
    if (out.count(name)) continue;  // browsers honour the first occurrence
    auto& tokens = out[name];
    while (words >> token) tokens.push_back(ascii_lower(token));
  }
  return out;
}

}  // namespace

bool is_own_origin(std::string_view uri) {
  ParsedUri p = parse_uri(uri);
  return p.ok && p.scheme == kAppScheme && p.host == kAppHost;
}

bool navigation_allowed(std::string_view uri, bool isRedirect) { return !isRedirect && is_own_origin(uri); }

bool link_open_allowed(std::string_view url) {
  // The web view hands over URLs already percent-encoded; a raw space is not one.
  if (url.empty() || url.find(' ') != std::string_view::npos || has_control_chars(url)) return false;
  if (!has_link_prefix(url)) return false;
  ParsedUri p = parse_uri(url);
  if (!p.ok) return false;
  // An http or https URL needs a non-empty host; mailto and tel need none.
  if (p.scheme == "http" || p.scheme == "https") return !p.host.empty();
  return p.scheme == "mailto" || p.scheme == "tel";
}

std::vector<std::string> hardening_problems(const HardeningSettings& s) {
  std::vector<std::string> problems;
  if (s.developerExtras && !s.debugBuild) problems.push_back("developer extras are enabled in a release build");
  if (!s.schemeLocal) problems.push_back("the app scheme is not registered as local");
  if (!s.schemeSecure) problems.push_back("the app scheme is not registered as secure");
  if (s.universalAccessFromFileUrls) problems.push_back("universal access from local pages is enabled");

  auto csp = parse_csp(s.contentSecurityPolicy);
  // When no directive parses at all, this one problem is returned and the directive checks below
  // are skipped.
  if (csp.empty()) {
    problems.push_back("no content-security policy");
    return problems;
  }
  // True only for a non-empty list of 'self' and 'none' tokens; "'self' 'unsafe-inline'" fails,
  // and so does an empty directive.
  auto only_self = [](const std::vector<std::string>& tokens) {
    return !tokens.empty() && std::all_of(tokens.begin(), tokens.end(), [](const std::string& t) {
      return t == "'self'" || t == "'none'";
    });
  };
  auto def = csp.find("default-src");
  if (def == csp.end() || !only_self(def->second)) {
    problems.push_back("default-src must allow only 'self'");
  }
  // Without its own directive, scripts fall back to default-src.
  auto script = csp.count("script-src") ? csp.find("script-src") : def;
  if (script == csp.end() || !only_self(script->second)) {
    problems.push_back("script-src must allow only 'self' (no 'unsafe-inline', 'unsafe-eval' or remote origins)");
  }
  return problems;
}

}  // namespace orlinde
