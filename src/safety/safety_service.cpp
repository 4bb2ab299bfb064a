/*
 * Implements the policy checks over a lazily cached copy of the stored record. current() reads and
 * merges the record once, and every check and accessor goes through it until
 * invalidate_safety_config drops the cache and notifies the listeners. A path check normalises the
 * path and tests it against the folder of the file level. A URL check reduces the URL to a host
 * key with url_host_key; the registered local model server is tried first, then the host set of
 * the network level. The host lists are built once per process and copied into sets at
 * construction.
 */
#include "safety/safety_service.hpp"

#include "app/local_store.hpp"
#include "safety/endpoints.hpp"
#include "safety/normalize_path.hpp"
#include "safety/url_host_key.hpp"

namespace orlinde {

const std::vector<std::string>& api_hosts() {
  // Each hosted service is listed bare and with ":443", so a key in either form matches. The local
  // gateway is listed only with port 8000, which makes 14 entries.
  static const std::vector<std::string> hosts = [] {
    using namespace endpoints;
    std::vector<std::string> h;
    auto both = [&h](std::string_view host) {
      h.emplace_back(host);
      h.emplace_back(std::string(host) + ":443");
    };
    both(kDeepSeekHost);
    both(kGatewayHost);
    h.emplace_back("localhost:8000");
    h.emplace_back("127.0.0.1:8000");
    both(kDashScopeHost);
    both(kOpenAiHost);
    both(kAnthropicHost);
    both(kGoogleGenerativeLanguageHost);
    return h;
  }();
  return hosts;
}

const std::vector<std::string>& local_hosts() {
  static const std::vector<std::string> hosts = {
      "localhost",      "127.0.0.1",      "0.0.0.0",        "::1",
      "[::1]",          "localhost:80",   "localhost:443",  "127.0.0.1:80",
      "127.0.0.1:443",  "localhost:8000", "127.0.0.1:8000", "0.0.0.0:8000",
  };
  return hosts;
}

SafetyService::SafetyService(LocalStore& store, std::string appDataDir, std::string homeDir)
    : store_(store),
      defaults_(default_safety_config(homeDir)),
      appPrefix_(canonical_folder(appDataDir)),
      apiHosts_(api_hosts().begin(), api_hosts().end()),
      localHosts_(local_hosts().begin(), local_hosts().end()) {}

const SafetyConfig& SafetyService::current() {
  if (cache_) return *cache_;
  std::optional<SafetyConfig> stored;
  try {
    stored = read_stored_safety_config(store_, defaults_);
  } catch (const std::exception&) {
    // A store that cannot be read holds nothing usable: the defaults apply.
  }
  // The defaults are not cached, so each call reads the store again until a usable record appears.
  // A read that threw is retried the same way.
  if (!stored) return defaults_;
  cache_ = std::move(stored);
  return *cache_;
}

// Returns a copy, so a later invalidation does not change the caller's value.
SafetyConfig SafetyService::load_safety_config() { return current(); }

void SafetyService::invalidate_safety_config() {
  // The cache is dropped before the listeners run, so a listener that calls a check sees the newly
  // stored record.
  cache_.reset();
  for (auto& listener : listeners_) {
    try {
      listener();
    } catch (...) {
      // One failing listener must not keep the others from hearing the change.
    }
  }
}

void SafetyService::addChangeListener(std::function<void()> listener) {
  listeners_.push_back(std::move(listener));
}

std::optional<SafetyService::FileScope> SafetyService::file_scope() {
  const SafetyConfig& c = current();
  if (c.fileAccess == "project") return FileScope{c.projectDirectory, safety_reason::kPathOutsideProject};
  if (c.fileAccess == "app") return FileScope{appPrefix_, safety_reason::kPathOutsideApp};
  return std::nullopt;
}

std::string SafetyService::projectDirectory() { return current().projectDirectory; }

void SafetyService::check_path_access(std::string_view path) {
  const SafetyConfig& c = current();
  const std::string* folder;
  const char* reason;
  if (c.fileAccess == "project") {
    folder = &c.projectDirectory;
    reason = safety_reason::kPathOutsideProject;
  } else if (c.fileAccess == "app") {
    folder = &appPrefix_;
    reason = safety_reason::kPathOutsideApp;
  } else {
    return;  // "all", or a value no level knows
  }
  std::string normalized = normalize_path(path);
  // A prefix test on the folder with its "/", so look-alike siblings
  // ("projectX") fall outside; the folder itself is admitted too (a scan of
  // the project folder starts by listing it).
  if (normalized.compare(0, folder->size(), *folder) != 0 && normalized + "/" != *folder)
    throw SafetyDeniedError::forReason(reason, path);
}

void SafetyService::admitLocalModelServer(std::string_view base) {
  // Cleared first, so an unparsable or non-loopback address withdraws any earlier admission.
  localModelHost_.clear();
  std::optional<std::string> key = url_host_key(base);
  if (!key) return;
  // The host part of the key, without its port.
  std::string host = key->front() == '[' ? key->substr(0, key->find(']') + 1) : key->substr(0, key->find(':'));
  bool numeric = host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
  bool loopback = host == "localhost" || host == "[::1]" || numeric;
  if (loopback) localModelHost_ = *key;
}

void SafetyService::check_url_access(std::string_view url) {
  const SafetyConfig& c = current();
  // Level "all" returns before parsing, so even an unparsable URL passes; at every other value the
  // URL must parse.
  if (c.networkAccess == "all") return;
  std::optional<std::string> key = url_host_key(url);
  if (!key) throw SafetyDeniedError::forReason(safety_reason::kInvalidUrl, url);
  // Checked before the level's set, so the server passes even at "local", where its port 11434 is
  // not among local_hosts.
  if (!localModelHost_.empty() && *key == localModelHost_) return;
  if (c.networkAccess == "api") {
    if (!apiHosts_.count(*key)) throw SafetyDeniedError::forReason(safety_reason::kNetworkDomainNotAllowed, url);
  } else if (c.networkAccess == "local") {
    if (!localHosts_.count(*key)) throw SafetyDeniedError::forReason(safety_reason::kNetworkNotLocal, url);
  }
}

}  // namespace orlinde
