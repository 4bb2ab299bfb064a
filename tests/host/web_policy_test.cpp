/*
 * Table tests for the web policy: which link addresses may be opened, which navigations the web
 * view may follow, and which hardening settings are reported as problems. Each table row pairs an
 * input with its expected verdict. The failure message prints that input, so a failing row shows
 * which one it is. The link table covers letter case, leading blanks and control characters, bad
 * escapes, out-of-range ports and megabyte inputs. The navigation table checks that only the app's
 * own scheme and host pass and that any redirect is refused.
 */
#include <gtest/gtest.h>

#include "host/desktop/web_policy.hpp"
#include "host/embed/documents.hpp"

using namespace orlinde;

namespace {

// Schemes match only in lower case. The pattern is anchored at the first character, so a leading
// blank or control character fails the link rather than being trimmed off.
TEST(LinkOpener, OnlyPlainWebMailAndPhoneAddressesOpen) {
  struct Row {
    std::string url;
    bool allowed;
  } rows[] = {
      {"https://example.com", true},
      {"https://example.com/path?q=1#frag", true},
      {"http://example.com", true},
      {"http://localhost:8080/x", true},
      {"https://www.deepseek.com/zh", true},
      {"https://user@example.com/", true},  // opened in the browser, which shows the user part
      {"mailto:someone@example.com", true},
      {"mailto:a@b.c?subject=hi", true},
      {"tel:0123456789", true},
      {"tel:12", true},
      // The pattern needs a word character right after the scheme, and one more character.
      {"tel:+49301234", false},
      {"tel:1", false},
      {"mailto:", false},
      {"mailto:@example.com", false},
      {"https://", false},
      {"https://e", false},
      {"https://-example.com", false},
      {"https:///example.com", false},
      {"http:/example.com", false},
      {"HTTPS://example.com", false},
      {"ftp://example.com/file", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"JAVASCRIPT:alert(1)", false},
      {"jAvAsCrIpT:alert(document.cookie)", false},
      {"javascript://example.com/%0aalert(1)", false},
      {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"orlinde://app/index.html", false},
      {"vbscript:msgbox", false},
      {"blob:https://example.com/uuid", false},
      {" https://example.com", false},
      {"\thttps://example.com", false},
      {"\nhttps://example.com", false},
      {"\x01https://example.com", false},
      {"https://exa\nmple.com", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/a b", false},
      {"https://example.com/a%20b", true},
      {"https://exa%zzmple.com/", false},  // refused by the URL parser, though the pattern matches
      {"https://example.com:99999/", false},
      {"http://ex ample.com", false},
      {"https://[not-an-ip]/", false},
      {"", false},
      {"example.com", false},
      {"//example.com", false},
      {"mailto:a", false},
      {"tel:12", true},
      {"https://example.com/?q=" + std::string(1 << 20, 'a'), true},  // a megabyte link is read in one pass
      {"https://" + std::string(1 << 20, '-'), false},
  };
  // The message cuts the input to 60 characters so the megabyte rows don't flood the log.
  for (const Row& r : rows) EXPECT_EQ(link_open_allowed(r.url), r.allowed) << "'" << r.url.substr(0, 60) << "'";
}

// Unlike the link table, scheme and host compare here without regard to case. A redirect, an empty
// host, another host or a trailing newline is still refused.
TEST(NavigationPolicy, OnlyTheAppsOwnPagesAndNeverARedirect) {
  struct Row {
    std::string uri;
    bool redirect;
    bool allowed;
  } rows[] = {
      {"orlinde://app/", false, true},
      {"orlinde://app/index.html", false, true},
      {"orlinde://app/assets/index-1a2b.js", false, true},
      {"ORLINDE://APP/index.html", false, true},
      {"orlinde://app/index.html", true, false},
      {"orlinde://other/index.html", false, false},
      {"orlinde:///index.html", false, false},
      {"orlinde:index.html", false, false},
      {"https://example.com/", false, false},
      {"http://127.0.0.1:3000/", false, false},
      {"about:blank", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,hi", false, false},
      {"javascript:alert(1)", false, false},
      {"blob:orlinde://app/uuid", false, false},
      {" orlinde://app/", false, false},
      {"orlinde://app/\n", false, false},
      {"", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(navigation_allowed(r.uri, r.redirect), r.allowed) << r.uri << " redirect=" << r.redirect;
  }
  // is_own_origin needs the exact scheme and host, so the right host under another scheme fails,
  // and so does a longer host that only starts with the app's host name.
  EXPECT_TRUE(is_own_origin(kAppStartUri));
  EXPECT_FALSE(is_own_origin("https://app/"));
  EXPECT_FALSE(is_own_origin("orlinde://app.evil.com/"));
}

// The settings fields, in order, are developer extras, debug build, policy text, local scheme,
// secure scheme, and an optional sixth flag for universal access from local pages.
TEST(Hardening, RefusesUnsafeSettings) {
  const std::string good(content_security_policy());
  HardeningSettings ok{false, false, good, true, true};
  EXPECT_TRUE(hardening_problems(ok).empty());

  // Rows count problems rather than name them. A missing script-src falls back to default-src and
  // inherits its faults, so an unsafe default counts twice. Only the first script-src is read. The
  // five in the last row are extras in a release build, no policy, not local, not secure and
  // universal access.
  struct Row {
    const char* what;
    HardeningSettings s;
    size_t problems;
  } rows[] = {
      {"developer extras in a release build", {true, false, good, true, true}, 1},
      {"developer extras in a debug build", {true, true, good, true, true}, 0},
      {"scheme not local", {false, false, good, false, true}, 1},
      {"scheme not secure", {false, false, good, true, false}, 1},
      {"no policy", {false, false, "", true, true}, 1},
      {"unsafe-inline script", {false, false, "default-src 'self'; script-src 'self' 'unsafe-inline'", true, true}, 1},
      {"unsafe-eval script", {false, false, "default-src 'self'; script-src 'self' 'UNSAFE-EVAL'", true, true}, 1},
      {"remote script origin", {false, false, "default-src 'self'; script-src 'self' https://cdn.example", true, true}, 1},
      {"wildcard default", {false, false, "default-src *; script-src 'self'", true, true}, 1},
      {"no default-src", {false, false, "script-src 'self'", true, true}, 1},
      {"script falls back to unsafe default", {false, false, "default-src 'self' 'unsafe-inline'", true, true}, 2},
      {"script falls back to safe default", {false, false, "default-src 'self'; img-src data:", true, true}, 0},
      {"first directive wins", {false, false, "default-src 'self'; script-src 'self'; script-src 'unsafe-eval'", true, true}, 0},
      {"universal access from local pages", {false, false, good, true, true, true}, 1},
      {"everything wrong", {true, false, "", false, false, true}, 5},
  };
  for (const Row& r : rows) EXPECT_EQ(hardening_problems(r.s).size(), r.problems) << r.what;
}

}  // namespace
