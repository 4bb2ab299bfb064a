// The application configuration file, `<app data>/config/config.yaml`: a few
// settings with defaults and, after a profile analysis, the user's profile
// under `userProfile`. Loading tries "config.yaml", "config.yml", then
// "config.json" (read as YAML); saving always writes "config.yaml". Keys this
// version does not know are kept and written back.
//
// A file that exists but does not parse makes `load` fail and is left as it
// is. Writes replace the file atomically (new file, then rename), and
// `update` runs load-change-save as one step, one at a time, so two changes
// made together cannot lose each other or interleave.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class HostServices;

// The defaults, in the file's member order; `installedAt` is `nowMs` in ISO 8601.
Json default_app_config(int64_t nowMs);

class AppConfigFile {
 public:
  AppConfigFile(HostServices& host, std::function<int64_t()> now);

  // "<app data>/config".
  std::string directory() const;

  // The defaults overlaid by the first readable file; `schemaVersion` "v1"
  // when the file has none or an empty one. Throws YamlParseError when that
  // file does not parse or does not hold a mapping.
  Task<Json> load();
  // Writes `config` to "config.yaml", creating the folder. Throws on failure.
  Task<void> save(Json config);
  // Loads, applies `change`, saves; updates run one after another. A load
  // failure reaches the caller and nothing is written.
  Task<Json> update(std::function<void(Json&)> change);

 private:
  Task<void> lock();
  void unlock();

  HostServices& host_;
  std::function<int64_t()> now_;
  bool busy_ = false;
  std::deque<Resolver<void>> waiting_;
};

}  // namespace orlinde
