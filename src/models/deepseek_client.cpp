#include "models/deepseek_client.hpp"

#include "models/models_config.hpp"
#include "platform/text.hpp"

namespace orlinde {

bool is_plausible_api_key(const std::string& value) {
  std::string_view key = trim_js(value);
  // Counted in characters, not bytes.
  size_t chars = 0;
  for (char c : key) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  return chars >= 20;
}

DeepSeekClient::DeepSeekClient(Deps deps, std::string defaultEndpoint)
    : deps_(std::move(deps)), chat_(deps_.loop, deps_.checkedFetch) {
  config_.endpoint = std::move(defaultEndpoint);
}

void DeepSeekClient::update_client_config(const ClientConfigUpdate& update) {
  if (update.endpoint) config_.endpoint = *update.endpoint;
  if (update.model) config_.model = *update.model;
  if (update.timeout) config_.timeout = *update.timeout;
  ++configRevision_;
  if (configListener_) configListener_();
}

Task<std::string> DeepSeekClient::complete_chat(std::vector<ChatMessage> messages, std::string apiKey,
                                                std::string model, CompleteChatOptions options) {
  if (deps_.mode.get_connect_mode() == "gateway") {
    GatewayChatOptions gw{options.timeout, options.temperature, options.max_tokens, options.max_body_bytes};
    co_return co_await deps_.gateway.chat(deps_.gateway.chatBaseAddress(deps_.store),
                                          GatewayClient::accessToken(deps_.store, deps_.secrets), std::move(messages),
                                          std::move(model), gw);
  }
  co_return co_await completeLocal(std::move(messages), std::move(apiKey), std::move(model), std::move(options));
}

Task<std::string> DeepSeekClient::completeLocal(std::vector<ChatMessage> messages, std::string apiKey,
                                                std::string model, CompleteChatOptions options) {
  ChatTarget target{"DeepSeek", options.endpoint.value_or(config_.endpoint), std::move(model), std::move(apiKey),
                    options.timeout.value_or(config_.timeout)};
  co_return co_await chat_.complete(std::move(target), std::move(messages), options.temperature, options.max_tokens,
                                    options.max_body_bytes);
}

ChatStream DeepSeekClient::stream_chat(std::vector<ChatMessage> messages, std::string apiKey,
                                       ChatCallbacks callbacks) {
  if (deps_.mode.get_connect_mode() == "gateway") {
    return deps_.gateway.streamChat(deps_.gateway.chatBaseAddress(deps_.store),
                                    GatewayClient::accessToken(deps_.store, deps_.secrets), std::move(messages),
                                    std::move(callbacks), kModelRequestTimeoutMs);
  }
  ChatTarget target{"DeepSeek", config_.endpoint, config_.model, std::move(apiKey), config_.timeout};
  return chat_.stream(target, std::move(messages), std::move(callbacks));
}

}  // namespace orlinde
