// The DeepSeek key as the settings page keeps it: save (only a plausible key,
// trimmed), test (always against DeepSeek itself, also in gateway mode),
// delete. The key lives in the secret store under "orlinde_api_key", the
// same item the model page, the chats and the status bar read; every change
// is announced so they follow at once. The status line's timing (2000 ms
// after a save, 3000 ms after a test) is kept here; the page only draws it.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/event_loop.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class LocalStore;
class SecretStore;
class DeepSeekClient;

class ApiKeySettings {
 public:
  struct Deps {
    EventLoop& loop;
    LocalStore& store;
    SecretStore& secrets;
    DeepSeekClient& deepseek;
    // Every change of the view; `keyChanged` only when the stored key did.
    std::function<void(const Json& view)> onChange;
    std::function<void()> keyChanged;
  };
  explicit ApiKeySettings(Deps deps);
  ~ApiKeySettings();

  // {revision, key, status, keyError, saveError}; `status` is "idle",
  // "saving", "invalid", "saved", "testing", "success" or "failed".
  Json view() const;
  void save(const std::string& key);
  Task<void> test(std::string key);
  void remove();

 private:
  void setStatus(const std::string& status, int64_t clearAfterMs);
  void changed();

  Deps deps_;
  std::string status_ = "idle";
  std::string saveError_;
  TimerId statusTimer_ = 0;
  uint64_t revision_ = 1;
  uint64_t tests_ = 0;
};

}  // namespace orlinde
