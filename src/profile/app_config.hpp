// The application configuration file, `<app data>/config/config.yaml`: a few
// settings with defaults and, after a profile analysis, the user's profile
// under `userProfile`. Loading tries "config.yaml", "config.yml", then
// "config.json" (read as YAML); saving always writes "config.yaml". Keys this
// version does not know are kept and written back.
//
// A file that exists but does not parse, or is larger than
// `kMaxAppConfigBytes`, makes `load` fail and is left as it is. The text is
// parsed and written on the workers, so a large file never holds up the
// loop. Writes replace the file atomically (new file, then rename), and
// `update` runs load-change-save as one step, one at a time, so two changes
// made together cannot lose each other or interleave.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class HostServices;
class WorkerPool;

// Far above any real configuration (a few kilobytes with a profile).
inline constexpr size_t kMaxAppConfigBytes = 1024 * 1024;

class ConfigTooLargeError : public Error {
 public:
  explicit ConfigTooLargeError(const std::string& message) : Error(message, "CONFIG_TOO_LARGE") {}
  std::string name() const override { return "ConfigTooLargeError"; }
};

// The defaults, in the file's member order; `installedAt` is `nowMs` in ISO 8601.
Json default_app_config(int64_t nowMs);

class AppConfigFile {
 public:
  // Parses on `workers` when given (the program always gives them), else on the loop.
  AppConfigFile(HostServices& host, WorkerPool* workers, std::function<int64_t()> now);

  // "<app data>/config".
  std::string directory() const;

  // The defaults overlaid by the first readable file; `schemaVersion` "v1"
  // when the file has none or an empty one. Throws YamlParseError when that
  // file does not parse or does not hold a mapping, ConfigTooLargeError when
  // it is larger than kMaxAppConfigBytes.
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
  WorkerPool* workers_;
  std::function<int64_t()> now_;
  bool busy_ = false;
  std::deque<Resolver<void>> waiting_;
};

}  // namespace orlinde
