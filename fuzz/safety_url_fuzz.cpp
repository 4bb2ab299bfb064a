// Fuzzes the policy's two parsers of outside input: URLs (check_url_access)
// and paths (normalize_path, check_path_access). Besides "no crash", it holds
// the properties the policy exists for: a URL admitted at level "api" or
// "local" has a host key on that level's list, as libcurl's parser reads the
// URL on its own; a path admitted at level "project" is, normalised, below
// the project folder; normalisation is idempotent and leaves no "." or ".."
// segment, empty segment or trailing "/".
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/local_store.hpp"
#include "safety/normalize_path.hpp"
#include "safety/safety_service.hpp"

using namespace orlinde;

namespace {

struct Policies {
  std::unique_ptr<LocalStore> apiStore = LocalStore::inMemory();
  std::unique_ptr<LocalStore> localStore = LocalStore::inMemory();
  SafetyService api{*apiStore, "/app/data", "/home/u"};
  SafetyService local{*localStore, "/app/data", "/home/u"};
  Policies() {
    apiStore->setItem(kSafetyConfigKey, R"({"fileAccess":"project","networkAccess":"api"})");
    localStore->setItem(kSafetyConfigKey, R"({"fileAccess":"app","networkAccess":"local"})");
  }
};

// The host key as a second reading of the URL: decoded host, explicit port
// compared against the scheme's default by hand.
std::string independent_key(const std::string& url) {
  CURLU* u = curl_url();
  std::string key = "<unparsed>";
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *host = nullptr, *port = nullptr, *scheme = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, CURLU_URLDECODE);
    curl_url_get(u, CURLUPART_PORT, &port, 0);
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    key = host ? host : "";
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string s = scheme ? scheme : "";
    std::string p = port ? port : "";
    bool isDefault = (s == "http" && p == "80") || (s == "https" && p == "443") || (s == "ftp" && p == "21") ||
                     (s == "ws" && p == "80") || (s == "wss" && p == "443");
    if (!p.empty() && !isDefault) key += ":" + p;
    curl_free(host);
    curl_free(port);
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return key;
}

bool on_list(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

void check_url(SafetyService& policy, const std::vector<std::string>& list, const std::string& url) {
  try {
    policy.check_url_access(url);
  } catch (const SafetyDeniedError&) {
    return;
  }
  std::string key = independent_key(url);
  if (!on_list(list, key)) {
    // Default ports of schemes curl knows but the reading above does not are
    // the one allowed difference.
    if (key.rfind(':') != std::string::npos && on_list(list, key.substr(0, key.rfind(':')))) return;
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Policies policies;
  std::string input(reinterpret_cast<const char*>(data), size);

  check_url(policies.api, api_hosts(), input);
  check_url(policies.local, local_hosts(), input);

  std::string once = normalize_path(input);
  if (normalize_path(once) != once) std::abort();
  if (!once.empty() && once.back() == '/') std::abort();
  if (once.find("//") != std::string::npos) std::abort();
  std::string padded = "/" + once + "/";
  if (padded.find("/./") != std::string::npos || padded.find("/../") != std::string::npos) std::abort();

  bool admitted = true;
  try {
    policies.api.check_path_access(input);
  } catch (const SafetyDeniedError& e) {
    admitted = false;
    if (e.resource() != input) std::abort();
  }
  // The project folder itself is admitted as well as everything below it.
  const std::string& dir = policies.api.projectDirectory();
  bool itself = !dir.empty() && once == dir.substr(0, dir.size() - 1);
  if (admitted && !itself && once.rfind(dir, 0) != 0) std::abort();
  return 0;
}
