// The safety policy: decides whether a file path or a URL may be touched on
// the user's behalf under the level stored in "orlinde-safety-config". The
// record is read from `LocalStore` once and cached until
// `invalidate_safety_config`; the checks never consult `SafetyStore`, so any
// service can call them.
//
// File levels: "all" admits everything; "project" admits paths below the
// record's `projectDirectory`; "app" admits paths below the application data
// directory. Network levels: "all"; "api" (the model services' hosts,
// `kApiHosts`); "local" (loopback, `kLocalHosts`). A value no level knows
// admits everything (after the URL parses). The local model server in use
// (always on loopback) is admitted at every level, like the local gateway.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "safety/safety_config.hpp"
#include "safety/safety_denied_error.hpp"

namespace orlinde {

class LocalStore;

// Host keys admitted at network level "api" (14) and "local" (12).
const std::vector<std::string>& api_hosts();
const std::vector<std::string>& local_hosts();

class SafetyService {
 public:
  // `appDataDir` is the folder that file level "app" admits; `homeDir` the
  // user's home folder, below which the default project folder lies.
  SafetyService(LocalStore& store, std::string appDataDir, std::string homeDir);

  // The cached record; else the stored record merged over the defaults, which
  // is then cached; else (nothing usable stored) the defaults, uncached.
  SafetyConfig load_safety_config();
  // Drops the cached record, then calls every listener in registration order;
  // a listener that throws is skipped.
  void invalidate_safety_config();
  void addChangeListener(std::function<void()> listener);

  // The local model server's address ("http://127.0.0.1:11434"): its host
  // key is admitted at every network level from now on, in place of the one
  // set before. An address whose host is not loopback is not admitted.
  void admitLocalModelServer(std::string_view base);

  // Return normally when allowed; throw SafetyDeniedError otherwise.
  void check_path_access(std::string_view path);
  void check_url_access(std::string_view url);

  // What the current file level confines paths to: the admitted folder (with
  // its trailing "/") and the reason a path outside it is refused; nullopt
  // when the level confines nothing.
  struct FileScope {
    std::string folder;
    const char* reason;
  };
  std::optional<FileScope> file_scope();

  const SafetyConfig& defaults() const { return defaults_; }
  // The folder level "project" admits, as currently configured ("/" at the end).
  std::string projectDirectory();
  // The folder level "app" admits ("/" at the end).
  const std::string& appDirectory() const { return appPrefix_; }

 private:
  const SafetyConfig& current();

  LocalStore& store_;
  SafetyConfig defaults_;
  std::string appPrefix_;
  std::optional<SafetyConfig> cache_;
  std::vector<std::function<void()>> listeners_;
  std::unordered_set<std::string> apiHosts_;
  std::unordered_set<std::string> localHosts_;
  std::string localModelHost_;
};

}  // namespace orlinde
