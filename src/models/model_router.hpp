// Which service answers the model picked in the top bar. In gateway mode
// every request goes to the gateway. Otherwise the DeepSeek entries (and any
// id the table does not know) go to the DeepSeek client with the DeepSeek
// key; "qwen-plus" and "gpt-4o-mini" to the Qwen and OpenAI entries of the
// model configuration (their endpoint, model and key); "ollama:<name>" to
// the local model server. An entry whose provider has no tested key is not
// configured: nothing is sent for it, and the chat says where to fill it in.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/chat_completions.hpp"
#include "models/chat_message.hpp"
#include "models/chat_stream.hpp"
#include "models/model_config.hpp"
#include "models/models_config.hpp"
#include "platform/json.hpp"

namespace orlinde {

class LocalStore;
class SecretStore;
class DeepSeekClient;
class ConnectMode;
class LocalModels;

enum class RouteKind { Gateway, DeepSeek, Provider, Local, Unconfigured };

struct ModelRoute {
  RouteKind kind = RouteKind::Unconfigured;
  // The picked entry.
  std::string choice;
  // "gateway", "deepseek", "qwen", "openai" or "ollama".
  std::string provider;
  // The provider's name as the drop-down shows it ("DeepSeek", "通义千问", ...).
  std::string providerLabel;
  // Where the request goes and what it names (empty for the gateway, which
  // takes the DeepSeek client's own path).
  std::string endpoint;
  std::string model;
  std::optional<std::string> apiKey;

  bool ready() const { return kind != RouteKind::Unconfigured; }
  bool local() const { return kind == RouteKind::Local; }
};

// What the routing table decides from.
struct RoutingFacts {
  std::string connectMode;
  // The DeepSeek client's endpoint and model.
  std::string deepseekEndpoint;
  std::string deepseekModel;
  // Reads a provider's key ("deepseek", "qwen", "openai"); nullopt when none
  // is stored. May raise the secret store's error.
  std::function<std::optional<std::string>(const std::string& provider)> key;
  // The stored entries of the model configuration for "qwen" and "openai":
  // endpoint and model (defaults overlaid) and whether a test succeeded.
  std::function<std::optional<StoredProvider>(const std::string& provider)> stored;
  std::string localEndpoint;
};

// The table itself. Reads a key only for the entry it routes.
ModelRoute route_model(std::string_view choice, const RoutingFacts& facts);

// The provider of a drop-down entry ("deepseek" for ids the table does not know).
std::string provider_of_choice(std::string_view choice);
// The provider's name shown in the drop-down and in the chat.
std::string provider_label(std::string_view provider);

class ModelRouter {
 public:
  struct Deps {
    LocalStore& store;
    SecretStore& secrets;
    DeepSeekClient& deepseek;
    ConnectMode& mode;
    LocalModels& local;
    ModelEndpoints endpoints;
  };
  explicit ModelRouter(Deps deps);

  // The route of `choice` now, with its key. May raise the secret store's error.
  ModelRoute route(std::string_view choice);
  // Whether `provider`'s entries would be answered now, without reading any
  // key but DeepSeek's (the drop-down's "not configured" mark).
  bool configured(const std::string& provider);
  // Sends the conversation along `route`. An unconfigured route sends nothing
  // and fails at once with the explanation.
  ChatStream stream_chat(const ModelRoute& route, std::vector<ChatMessage> messages, ChatCallbacks callbacks);

 private:
  RoutingFacts facts();
  Deps deps_;
};

// The explanation for an unconfigured route (the same text the chat shows).
std::string unconfigured_route_message(const ModelRoute& route);

}  // namespace orlinde
