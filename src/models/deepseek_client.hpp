// The one road by which conversations reach a language model. In local mode
// `complete_chat` and `stream_chat` post to the DeepSeek chat-completions
// endpoint through the safety-checked fetch; in gateway mode they hand the
// same conversation to the gateway. The client keeps its configuration
// (endpoint, model, time limit) in memory only, maps error statuses to
// `DeepSeekApiError`, and never retries. Several requests may be in flight
// at once, each with its own timer and cancellation.
// Thread: loop thread only; every callback runs on the loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/chat_message.hpp"
#include "models/chat_stream.hpp"
#include "models/connect_mode.hpp"
#include "models/gateway_client.hpp"
#include "models/model_errors.hpp"

namespace orlinde {

class LocalStore;
class SecretStore;

struct ClientConfig {
  std::string endpoint;
  std::string model = "deepseek-chat";
  int64_t timeout = 30000;
};

struct ClientConfigUpdate {
  std::optional<std::string> endpoint;
  std::optional<std::string> model;
  std::optional<int64_t> timeout;
};

struct CompleteChatOptions {
  std::optional<std::string> endpoint;
  std::optional<int64_t> timeout;
  std::optional<double> temperature;
  std::optional<int64_t> max_tokens;
  // A reply body larger than this fails while it arrives (BodyTooLargeError).
  std::optional<size_t> max_body_bytes;
};

// True when `value`, trimmed at both ends, is at least 20 characters long.
bool is_plausible_api_key(const std::string& value);

class DeepSeekClient {
 public:
  struct Deps {
    EventLoop& loop;
    // The safety-checked fetch (the URL is checked before anything is sent).
    FetchFn checkedFetch;
    ConnectMode& mode;
    GatewayClient& gateway;
    LocalStore& store;
    SecretStore& secrets;
  };
  DeepSeekClient(Deps deps, std::string defaultEndpoint);

  void update_client_config(const ClientConfigUpdate& update);
  const std::string& current_model() const { return config_.model; }
  const ClientConfig& config() const { return config_; }
  // Grows with every configuration change; `listener` hears each one.
  uint64_t configRevision() const { return configRevision_; }
  void setConfigListener(std::function<void()> listener) { configListener_ = std::move(listener); }

  Task<std::string> complete_chat(std::vector<ChatMessage> messages, std::string apiKey, std::string model,
                                  CompleteChatOptions options = {});
  // Always to the DeepSeek endpoint, whatever the connection mode: testing a
  // DeepSeek key must reach DeepSeek, not the gateway.
  Task<std::string> complete_chat_local(std::vector<ChatMessage> messages, std::string apiKey, std::string model,
                                        CompleteChatOptions options = {}) {
    return completeLocal(std::move(messages), std::move(apiKey), std::move(model), std::move(options));
  }
  ChatStream stream_chat(std::vector<ChatMessage> messages, std::string apiKey, ChatCallbacks callbacks);

 private:
  Task<std::string> completeLocal(std::vector<ChatMessage> messages, std::string apiKey, std::string model,
                                  CompleteChatOptions options);
  Deps deps_;
  ClientConfig config_;
  uint64_t configRevision_ = 1;
  std::function<void()> configListener_;
};

}  // namespace orlinde
