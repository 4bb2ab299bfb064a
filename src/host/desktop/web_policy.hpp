// Pure decisions of the desktop window about addresses and its own hardening:
// which navigations the web view may make, which links go to the system
// browser, which pages count as the app's own, and whether the window is
// configured safely enough to run at all. Kept free of GTK so they can be
// tested headless.
// Thread: any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orlinde {

// The app's own URI scheme and the host its pages live under.
inline constexpr const char* kAppScheme = "orlinde";
inline constexpr const char* kAppHost = "app";
// The first page of the window ("/" answers with "/index.html").
inline constexpr const char* kAppStartUri = "orlinde://app/";

// True for the app's own pages: scheme "orlinde", host "app".
bool is_own_origin(std::string_view uri);

// Whether the web view may navigate (any frame) to `uri`. Only the app's own
// pages are allowed, and never as the result of a redirect.
bool navigation_allowed(std::string_view uri, bool isRedirect);

// Whether a `target=_blank` link may be opened with the system's default
// handler: an http, https, mailto or tel address that a URL parser accepts
// and that matches "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+". Anything
// with control characters or leading spaces is refused.
bool link_open_allowed(std::string_view url);

// What the desktop host checks about itself before showing any page.
struct HardeningSettings {
  bool developerExtras = false;
  bool debugBuild = false;
  std::string contentSecurityPolicy;  // as sent with the app's pages
  bool schemeLocal = false;
  bool schemeSecure = false;
  bool universalAccessFromFileUrls = false;  // would let the page read any origin
};

// Every reason the settings are unsafe to run with; empty when they are fine.
std::vector<std::string> hardening_problems(const HardeningSettings& s);

}  // namespace orlinde
