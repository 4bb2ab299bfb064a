// The update button of the settings page, in two steps: a check shows what it
// found ("found" with the version, or "current" for a moment), and only a
// second, explicit request installs it and restarts. The page sends no
// arguments: what is installed is the update this service found. A failure
// (download, signature, size, restart) is shown with its reason and the
// running program goes on.
//
// The highest version ever installed is kept under "orlinde-update-floor";
// a manifest at or below it is refused, so a stale or replayed manifest can
// neither freeze the program at a version nor roll it back.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/event_loop.hpp"
#include "platform/host_services.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class LocalStore;

inline constexpr const char* kUpdateFloorKey = "orlinde-update-floor";

// Whether `candidate` may be installed over the stored `floor` (empty: no
// floor yet): only a version strictly newer than it.
bool update_above_floor(const std::string& candidate, const std::string& floor);

class UpdateSettings {
 public:
  struct Deps {
    EventLoop& loop;
    LocalStore& store;
    HostServices& host;
    std::function<void(const Json& view)> onChange;
  };
  explicit UpdateSettings(Deps deps);
  ~UpdateSettings();

  // {revision, state, version, reason, error, refused, progress}; `state` is "idle",
  // "checking", "found", "current", "installing" or "failed".
  Json view() const;
  Task<void> check();
  Task<void> install();

 private:
  void changed();
  void setState(std::string state, int64_t backToIdleMs = 0);
  void fail(const std::exception& e);

  Deps deps_;
  std::string state_ = "idle";
  std::optional<UpdateInfo> found_;
  std::string reason_;
  Json error_ = nullptr;
  Json progress_ = nullptr;
  Json refused_ = nullptr;
  TimerId timer_ = 0;
  uint64_t revision_ = 1;
};

}  // namespace orlinde
