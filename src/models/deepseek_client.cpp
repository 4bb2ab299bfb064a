/*
 * Sends chat conversations either straight to a DeepSeek-style chat-completions endpoint or to the
 * gateway, choosing by the connect mode each time a request starts. The one-shot path builds the
 * request from per-call options with the stored configuration as fallback, reads the whole reply
 * and maps failures to a small set of errors. The streamed path always uses the stored endpoint,
 * model and time limit and passes the work to the shared chat-stream machinery with
 * DeepSeek-specific error and text handling. Configuration changes bump a revision counter and
 * notify one listener.
 */
#include "models/deepseek_client.hpp"

#include "models/models_config.hpp"
#include "models/sse_reader.hpp"
#include "platform/text.hpp"

namespace orlinde {

bool is_plausible_api_key(const std::string& value) {
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so twenty two-byte
  // characters count 20 although they take 40 bytes.
  std::string_view key = trim_js(value);
  // Counted in characters, not bytes.
  size_t chars = 0;
  for (char c : key) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  return chars >= 20;
}

DeepSeekClient::DeepSeekClient(Deps deps, std::string defaultEndpoint) : deps_(std::move(deps)) {
  config_.endpoint = std::move(defaultEndpoint);
}

// Only the fields set in the update change; the revision still grows and the listener still fires
// when the update sets nothing.
void DeepSeekClient::update_client_config(const ClientConfigUpdate& update) {
  if (update.endpoint) config_.endpoint = *update.endpoint;
  if (update.model) config_.model = *update.model;
  if (update.timeout) config_.timeout = *update.timeout;
  ++configRevision_;
  if (configListener_) configListener_();
}

Task<std::string> DeepSeekClient::complete_chat(std::vector<ChatMessage> messages, std::string apiKey,
                                                std::string model, CompleteChatOptions options) {
  // The mode is read per call, so switching modes affects the next request without rebuilding the
  // client. On the gateway path `apiKey` and `options.endpoint` are not used; the gateway address
  // and token are read from the stores each time.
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
  HttpRequest request;
  request.method = "POST";
  // Per-call options win over the stored configuration, which is read at call time, so a later
  // config update does not alter a request already built.
  request.url = options.endpoint.value_or(config_.endpoint);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
  Json body{{"model", model}, {"messages", to_wire(messages)}, {"stream", false}};
  if (options.temperature) body["temperature"] = *options.temperature;
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  request.body = body.dump();
  int64_t timeout = options.timeout.value_or(config_.timeout);
  BodyLimits limits = reply_body_limits();
  // Only the byte ceiling is overridable; the other reply limits keep their defaults.
  if (options.max_body_bytes) limits.maxBytes = *options.max_body_bytes;
  try {
    HttpResponse response =
        co_await fetch_with_header_limit(deps_.loop, deps_.checkedFetch, std::move(request), timeout, limits);
    // The body is read in full before the status is checked, and an error status maps to a
    // DeepSeek error from the status alone; the body text is not used.
    std::string text = co_await read_all(response);
    if (!is_success_status(response.status)) throw deepseek_error_for_status(response.status);
    Json reply = parse_json(text).value_or(Json(Json::value_t::discarded));
    if (reply.is_discarded()) throw Error("响应不是有效的 JSON");
    co_return chat_message_text(reply);
  } catch (const DeepSeekApiError&) {
    throw;
  } catch (const RequestTimeoutError&) {
    throw Error(kTimeoutMessage);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(network_error_message(e.what()));
  }
}

ChatStream DeepSeekClient::stream_chat(std::vector<ChatMessage> messages, std::string apiKey,
                                       ChatCallbacks callbacks) {
  // The gateway stream uses the fixed model-request time limit, not `config_.timeout`.
  if (deps_.mode.get_connect_mode() == "gateway") {
    return deps_.gateway.streamChat(deps_.gateway.chatBaseAddress(deps_.store),
                                    GatewayClient::accessToken(deps_.store, deps_.secrets), std::move(messages),
                                    std::move(callbacks), kModelRequestTimeoutMs);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = config_.endpoint;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + apiKey},
                     {"Accept", "text/event-stream"}};
  // Unlike `completeLocal`, the model comes only from the stored configuration; there is no
  // per-call model or sampling option.
  request.body = Json{{"model", config_.model}, {"messages", to_wire(messages)}, {"stream", true}}.dump();
  ChatStreamFlavor flavor;
  // The reply body passed in is ignored; only the status chooses the error.
  flavor.statusError = [](int status, const std::string&) {
    return std::make_exception_ptr(deepseek_error_for_status(status));
  };
  flavor.replyText = chat_message_text;
  flavor.parseErrorPrefix = "网络错误: ";
  return start_chat_stream(deps_.loop, deps_.checkedFetch, std::move(request), config_.timeout, std::move(flavor),
                           std::move(callbacks));
}

}  // namespace orlinde
