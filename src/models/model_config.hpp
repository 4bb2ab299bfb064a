// Model provider configuration: for each of four providers an API key, an
// endpoint and a model name, a one-request connection test, and the record
// `ModelConfig` under "orlinde-model-config". The service holds the state of
// the configuration page while it is open (rebuilt by `load_model_config` on
// every visit); the page only draws `view()` and forwards edits. Keys never
// reach the record in the clear: they live in the secret store, and the
// record keeps its shape with an empty `apiKey`.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/models_config.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace orlinde {

class LocalStore;
class SecretStore;
class DeepSeekClient;

inline constexpr const char* kModelConfigKey = "orlinde-model-config";
inline constexpr const char* kApiKeyKey = "orlinde_api_key";
// Set once the user has been told that secrets are kept unprotected here.
inline constexpr const char* kUnprotectedNoticeKey = "orlinde-secrets-unprotected-notice";

enum class RequestStyle { ChatCompletions, AnthropicMessages };

struct ProviderInfo {
  std::string id;
  std::string nameKey;
  std::string color;
  std::string initial;
  std::string defaultEndpoint;
  std::string defaultModel;
  std::string keyHelp;
  RequestStyle style;
};

// `PROVIDERS`, in card order.
std::vector<ProviderInfo> model_providers(const ModelEndpoints& endpoints);

struct ProviderConfig {
  std::string apiKey;
  std::string apiEndpoint;
  std::string model;
  bool configured = false;
};

struct ProviderState {
  ProviderConfig config;
  std::string testResult = "idle";  // "idle", "testing", "success", "failed"
  // The saved key could not be read: the key field is empty, but a save
  // leaves the secret alone unless the user types a new key.
  bool keyUnreadable = false;
  // A clear key from an older record that the secret store has not taken
  // yet: the record keeps it until it has, so no save loses it.
  std::string pendingClearKey;
};

// A provider's entry as last saved (what the chats use, not the page's
// unsaved edits): endpoint and model with the defaults overlaid, whether a
// test succeeded, and a key the record still holds in the clear (from a
// version that kept keys there, not yet moved).
struct StoredProvider {
  std::string endpoint;
  std::string model;
  bool configured = false;
  std::string clearKey;
};
// nullopt for an unknown provider; the defaults when nothing usable is stored.
std::optional<StoredProvider> read_stored_provider(LocalStore& store, const ModelEndpoints& endpoints,
                                                   const std::string& providerId);
// The secret name under which a provider's key lives.
std::string provider_secret_name(const std::string& providerId);

// The status beside a provider's name and the class of its dot.
std::string provider_status_key(const ProviderState& state);
std::string provider_dot_class(const ProviderState& state);

// The HTTP request of a connection test.
HttpRequest provider_test_request(const ProviderInfo& info, const ProviderConfig& config);

class ModelConfigService {
 public:
  struct Deps {
    EventLoop& loop;
    HttpClient& http;
    LocalStore& store;
    SecretStore& secrets;
    DeepSeekClient& deepseek;
    ModelEndpoints endpoints;
    std::function<void()> onChange;
  };
  explicit ModelConfigService(Deps deps);

  void load_model_config();
  // Writes the keys and the record. Raises the secret store's or the store's
  // error (and `saveError()` tells the page) when either refused.
  void save_model_config();
  // Never raises: the outcome is the provider's test state. A connection
  // that works but cannot be saved is no success.
  Task<void> test_provider_connection(std::string providerId);
  // The route to go to, or nullopt when nothing is configured yet. Raises
  // when the configuration could not be saved; the page then stays.
  std::optional<std::string> finish_model_config();

  // Edits from the page (not saved until a test succeeds or the user finishes).
  void updateProvider(const std::string& providerId, const std::optional<std::string>& apiKey,
                      const std::optional<std::string>& apiEndpoint, const std::optional<std::string>& model);
  void acknowledgeUnprotectedNotice();

  const std::vector<ProviderInfo>& providers() const { return info_; }
  const ProviderState& state(const std::string& providerId) const;
  // The persisted record as it would be written now (keys left out, but for
  // clear keys the secret store has not taken yet).
  Json record() const;
  // Everything the page draws.
  Json view() const;
  // Why the last save failed ("" after a successful one).
  const std::string& saveError() const { return saveError_; }

 private:
  int indexOf(const std::string& providerId) const;
  static std::string secretName(const std::string& providerId) { return provider_secret_name(providerId); }
  void changed();

  Deps deps_;
  std::vector<ProviderInfo> info_;
  std::vector<ProviderState> states_;
  uint64_t generation_ = 0;
  // Counts the changes, so a page can tell a newer view from an older one
  // that reached it later.
  uint64_t revision_ = 0;
  std::string saveError_;
  Json saveErrorInfo_;  // the same as the page shows it: {name, message, code, ...}
  // Why a saved key could not be read on the last load ("" when all could).
  std::string keyError_;
  Json keyErrorInfo_;
};

}  // namespace orlinde
