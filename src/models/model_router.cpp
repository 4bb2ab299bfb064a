/*
 * Turns the model picked in the top bar into a ModelRoute and sends chats along it. facts()
 * gathers the connect mode, the DeepSeek client's settings, the local endpoint and lazy readers
 * for keys and stored entries. route_model decides from those facts alone. stream_chat hands a
 * ready route to the DeepSeek client or its chat-completions client. configured() answers the
 * drop-down's mark.
 */
#include "models/model_router.hpp"

#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "models/connect_mode.hpp"
#include "models/deepseek_client.hpp"
#include "models/local_models.hpp"
#include "models/model_errors.hpp"

namespace orlinde {
namespace {

bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

class ProviderNotConfiguredError : public Error {
 public:
  explicit ProviderNotConfiguredError(const std::string& message) : Error(message, "PROVIDER_NOT_CONFIGURED") {}
  std::string name() const override { return "ProviderNotConfiguredError"; }
};

}  // namespace

// Exact ids only; any other id, an empty one included, falls to "deepseek".
std::string provider_of_choice(std::string_view choice) {
  if (choice == "qwen-plus") return "qwen";
  if (choice == "gpt-4o-mini") return "openai";
  if (is_local_model_id(choice)) return "ollama";
  return "deepseek";
}

std::string provider_label(std::string_view provider) {
  if (provider == "qwen") return "通义千问";
  if (provider == "openai") return "OpenAI";
  if (provider == "ollama") return "Ollama";
  if (provider == "gateway") return "Gateway";
  return "DeepSeek";
}

ModelRoute route_model(std::string_view choice, const RoutingFacts& facts) {
  ModelRoute route;
  route.choice = std::string(choice);
  std::string provider = provider_of_choice(choice);
  route.provider = provider;
  route.providerLabel = provider_label(provider);

  // Gateway mode takes this branch for every choice, local and Qwen ones included. The DeepSeek
  // key is required either way; without it the route stays Unconfigured with the DeepSeek label.
  // For example, gateway mode with "qwen-plus" and no key asks for the DeepSeek key.
  if (facts.connectMode == "gateway" || provider == "deepseek") {
    // The gateway path keeps the chat's rule: no DeepSeek key, no request.
    std::optional<std::string> key = facts.key("deepseek");
    bool gateway = facts.connectMode == "gateway";
    route.provider = "deepseek";
    route.providerLabel = provider_label("deepseek");
    if (!has_text(key)) return route;
    if (gateway) {
      route.provider = "gateway";
      route.providerLabel = provider_label("gateway");
    }
    route.kind = gateway ? RouteKind::Gateway : RouteKind::DeepSeek;
    // A gateway route leaves endpoint and model empty; the DeepSeek client supplies its own.
    if (!gateway) {
      route.endpoint = facts.deepseekEndpoint;
      route.model = facts.deepseekModel;
    }
    route.apiKey = std::move(key);
    return route;
  }
  if (provider == "ollama") {
    // Local routes need no key; the model is the choice with kLocalModelPrefix cut off.
    route.kind = RouteKind::Local;
    route.endpoint = facts.localEndpoint;
    route.model = std::string(choice.substr(kLocalModelPrefix.size()));
    return route;
  }
  std::optional<StoredProvider> stored = facts.stored(provider);
  // Only a provider whose test succeeded and was saved is routed. Its key comes from the secret
  // store, or else from a clear key an older record still holds.
  if (!stored || !stored->configured) return route;
  std::optional<std::string> key = facts.key(provider);
  if (!has_text(key) && !stored->clearKey.empty()) key = stored->clearKey;
  if (!has_text(key)) return route;
  route.kind = RouteKind::Provider;
  route.endpoint = stored->endpoint;
  route.model = stored->model;
  route.apiKey = std::move(key);
  return route;
}

std::string unconfigured_route_message(const ModelRoute& route) {
  return "请先在模型配置中填写 " + route.providerLabel + " 的 API Key";
}

ModelRouter::ModelRouter(Deps deps) : deps_(std::move(deps)) {}

RoutingFacts ModelRouter::facts() {
  RoutingFacts f;
  f.connectMode = deps_.mode.get_connect_mode();
  f.deepseekEndpoint = deps_.deepseek.config().endpoint;
  f.deepseekModel = deps_.deepseek.current_model();
  LocalStore* store = &deps_.store;
  SecretStore* secrets = &deps_.secrets;
  // These readers capture pointers into deps_, so the returned facts must not outlive this router.
  // They read nothing until route_model calls them, so only the routed entry's key is fetched.
  f.key = [store, secrets](const std::string& provider) -> std::optional<std::string> {
    if (provider == "deepseek") return read_secret_item(*store, *secrets, kApiKeyKey);
    return secrets->get(provider_secret_name(provider));
  };
  const ModelEndpoints* endpoints = &deps_.endpoints;
  f.stored = [store, endpoints](const std::string& provider) { return read_stored_provider(*store, *endpoints, provider); };
  f.localEndpoint = deps_.local.chatEndpoint();
  return f;
}

ModelRoute ModelRouter::route(std::string_view choice) { return route_model(choice, facts()); }

// ollama answers true before the gateway check, even in gateway mode. Gateway mode and DeepSeek
// depend on the DeepSeek key. Other providers depend only on their stored configured flag, without
// reading their key.
bool ModelRouter::configured(const std::string& provider) {
  if (provider == "ollama") return true;
  if (provider == "deepseek" || deps_.mode.get_connect_mode() == "gateway") {
    try {
      return has_text(read_secret_item(deps_.store, deps_.secrets, kApiKeyKey));
    } catch (const std::exception&) {
      // Not known to be missing: the send will say what went wrong.
      return true;
    }
  }
  std::optional<StoredProvider> stored = read_stored_provider(deps_.store, deps_.endpoints, provider);
  return stored && stored->configured;
}

ChatStream ModelRouter::stream_chat(const ModelRoute& route, std::vector<ChatMessage> messages,
                                    ChatCallbacks callbacks) {
  // Gateway and DeepSeek routes share the DeepSeek client, with an empty key when none is set.
  // Provider and Local routes use its chat-completions client with the route's label, endpoint,
  // model and key and the model request timeout.
  switch (route.kind) {
    case RouteKind::Gateway:
    case RouteKind::DeepSeek:
      // The DeepSeek client decides between the gateway and DeepSeek itself.
      return deps_.deepseek.stream_chat(std::move(messages), route.apiKey.value_or(""), std::move(callbacks));
    case RouteKind::Provider:
    case RouteKind::Local: {
      ChatTarget target{route.providerLabel, route.endpoint, route.model, route.apiKey, kModelRequestTimeoutMs};
      return deps_.deepseek.chatCompletions().stream(target, std::move(messages), std::move(callbacks));
    }
    case RouteKind::Unconfigured:
      break;
  }
  // Callers check `ready()` first; nothing is ever sent for this route.
  throw ProviderNotConfiguredError(unconfigured_route_message(route));
}

}  // namespace orlinde
