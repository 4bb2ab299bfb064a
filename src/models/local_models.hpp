// Models served by a local Ollama server on this machine. The server is
// looked for on loopback only: its default address or one the user sets on
// the model page (kept as plain text under "orlinde-local-model-server"; an
// address that is not loopback is refused, so a conversation sent to a
// "local" model never leaves the machine). A check asks the server's model
// list; the first runs on the loop's next turn (start-up never waits for it),
// then one every 30 s and whenever a page asks. A server that does not answer
// simply has no models; no check ever raises.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/header_limit.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class LocalStore;

inline constexpr const char* kLocalModelServerKey = "orlinde-local-model-server";
// Model ids in the drop-down: this prefix and the server's model name.
inline constexpr std::string_view kLocalModelPrefix = "ollama:";
inline constexpr int64_t kLocalProbeTimeoutMs = 2000;
inline constexpr int64_t kLocalCheckIntervalMs = 30000;
// A model list larger than this is no model list.
inline constexpr size_t kLocalModelListMaxBytes = 1 << 20;
inline constexpr size_t kLocalModelMaxCount = 500;

// "http://" + a loopback host (localhost, 127.x.y.z, [::1]) + an optional
// port, nothing else (a "/" at the end is dropped): the base address, or
// nullopt for anything else.
std::optional<std::string> loopback_server_base(std::string_view address);
// The names in an Ollama model list ({"models":[{"name": ...}]}); nullopt
// when the text is not one. Names that are empty, too long or hold control
// characters are left out.
std::optional<std::vector<std::string>> parse_local_model_list(std::string_view body);
// True for an id of the form "ollama:<name>" with a non-empty name.
bool is_local_model_id(std::string_view id);

class LocalModels {
 public:
  struct Deps {
    EventLoop& loop;
    // The safety-checked fetch.
    FetchFn fetch;
    LocalStore& store;
    // The address used until the user sets one.
    std::string defaultBase;
    // Told the host key of the server in use, so the safety policy admits it.
    std::function<void(const std::string& base)> admit;
    // Called when the address, the list or its reachability changed.
    std::function<void()> onChange;
  };
  explicit LocalModels(Deps deps);
  ~LocalModels();
  LocalModels(const LocalModels&) = delete;
  LocalModels& operator=(const LocalModels&) = delete;

  // Schedules the first check and the periodic ones.
  void start();
  // Asks the server for its models now. While a check runs another call
  // returns at once (the running one announces the outcome).
  Task<void> check();
  // Sets the server address ("" returns to the default). Raises an
  // InvalidArgumentError for an address that is not loopback, or the
  // store's error; the list is checked again afterwards.
  void setAddress(const std::string& address);

  const std::string& base() const { return base_; }
  // The OpenAI-compatible chat endpoint of the server.
  std::string chatEndpoint() const { return base_ + "/v1/chat/completions"; }
  const std::vector<std::string>& models() const { return models_; }
  bool reachable() const { return reachable_; }
  // {revision, address, defaultAddress, custom, checked, reachable, models}
  Json view() const;

 private:
  void schedule();
  void changed();

  Deps deps_;
  std::string base_;
  bool custom_ = false;
  std::vector<std::string> models_;
  bool reachable_ = false;
  bool checked_ = false;
  bool checking_ = false;
  uint64_t revision_ = 1;
  TimerId timer_ = 0;
  TaskHandle running_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orlinde
