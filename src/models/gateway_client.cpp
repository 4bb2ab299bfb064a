/*
 * Talks to the gateway over the plain HTTP client: the JSON account operations share one request
 * routine that maps every failure to a `GatewayApiError` with a code, while one-shot and streamed
 * chat post an OpenAI-style body with a fresh idempotency key to the gateway's chat-completions
 * path. Error replies are turned into a message by preferring the body's `detail`, then `error`,
 * then the raw text, then the status. Chat replies prefer a top-level non-empty `content` string
 * before the standard choice-message text. The base address and access token come from the local
 * and secret stores through the static helpers, so each request sees their current values.
 */
#include "models/gateway_client.hpp"

#include "app/secret_store.hpp"
#include "app/local_store.hpp"
#include "models/model_errors.hpp"
#include "models/models_config.hpp"
#include "models/sse_reader.hpp"

namespace orlinde {
namespace {

// A member as JavaScript's `a || b` would pick it: set and not empty.
std::optional<std::string> message_member(const Json& body, const char* name) {
  // Missing, null, empty-string and false members count as unset; a non-empty string is returned
  // as it stands and any other value, numbers included, as its JSON text, so
  // `{"detail":{"code":7}}` gives `{"code":7}`.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  if (it->is_boolean() && !it->get<bool>()) return std::nullopt;
  return it->dump();
}

// A reply like `{"content":"hi"}` yields "hi"; an empty or non-string `content` falls through to
// the standard choices reading.
std::string gateway_reply_text(const Json& reply) {
  if (reply.is_object()) {
    auto content = reply.find("content");
    if (content != reply.end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      return content->get<std::string>();
    }
  }
  return chat_message_text(reply);
}

}  // namespace

std::string normalize_gateway_url(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string make_idempotency_key(int64_t nowMs, Random& random) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string time;
  // Negative times clamp to 0, and the do-while still emits one digit, giving "0"; 71 ms gives
  // "1z" (71 = 1·36 + 35).
  uint64_t v = nowMs < 0 ? 0 : static_cast<uint64_t>(nowMs);
  do {
    // Digits come out least significant first, so each one is inserted at the front.
    time.insert(time.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  std::string tail;
  // The tail draws eight random base-36 digits, so two keys made in the same millisecond still
  // differ.
  for (int i = 0; i < 8; ++i) tail += digits[random.next() % 36];
  return "web_" + time + "_" + tail;
}

std::string gateway_error_message(int status, const std::string& body) {
  // A body that is not JSON becomes a discarded value, which is not an object, so both member
  // lookups miss and the raw body is used; status 502 with an empty body gives "HTTP 502".
  Json parsed = parse_json(body).value_or(Json(Json::value_t::discarded));
  if (auto detail = message_member(parsed, "detail")) return *detail;
  if (auto error = message_member(parsed, "error")) return *error;
  if (!body.empty()) return body;
  return "HTTP " + std::to_string(status);
}

GatewayClient::GatewayClient(EventLoop& loop, HttpClient& http, Random& random, std::string defaultUrl)
    : loop_(loop), http_(http), random_(random), defaultUrl_(std::move(defaultUrl)) {}

std::string GatewayClient::chatBaseAddress(LocalStore& store) const {
  // An address set in the store always replaces the built-in default, and is normalized on every
  // read.
  return normalize_gateway_url(store.getItem(kGatewayUrlKey).value_or(defaultUrl_));
}

std::optional<std::string> GatewayClient::accessToken(LocalStore& store, SecretStore& secrets) {
  return read_secret_item(store, secrets, kGatewayAccessTokenKey);
}

FetchFn GatewayClient::fetch() {
  HttpClient* http = &http_;
  // Requests go straight to the HTTP client and skip the checked fetch the DeepSeek client uses.
  return [http](HttpRequest request) { return http->send(std::move(request)); };
}

Task<Json> GatewayClient::jsonRequest(std::string method, std::string url, std::optional<Json> body,
                                      HeaderList extraHeaders, int64_t timeoutMs) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : extraHeaders) request.headers.push_back(std::move(h));
  if (body) request.body = body->dump();
  try {
    // Account and health answers are small.
    BodyLimits limits{size_t{1} << 20, 0, kGatewayJsonBodyDeadlineMs};
    HttpResponse response = co_await fetch_with_header_limit(loop_, fetch(), std::move(request), timeoutMs, limits);
    std::string text = co_await read_all(response);
    if (!is_success_status(response.status)) {
      // The code names the status, for example "HTTP_401", and the status is kept so callers can
      // tell an auth failure apart.
      throw GatewayApiError(gateway_error_message(response.status, text), "HTTP_" + std::to_string(response.status),
                            response.status);
    }
    Json parsed = parse_json(text).value_or(Json(Json::value_t::discarded));
    if (parsed.is_discarded()) throw Error("响应不是有效的 JSON");
    co_return parsed;
  } catch (const GatewayApiError&) {
    throw;
  } catch (const RequestTimeoutError&) {
    // Timeouts and network failures carry status 0, so callers tell them from HTTP errors by the
    // code.
    throw GatewayApiError(kTimeoutMessage, "TIMEOUT", 0);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw GatewayApiError(network_error_message(e.what()), "NETWORK_ERROR", 0);
  }
}

Task<Json> GatewayClient::health(std::string base) {
  return jsonRequest("GET", base + "/health", std::nullopt, {}, kGatewayHealthTimeoutMs);
}

Task<Json> GatewayClient::registerUser(std::string base, std::string username, std::string email,
                                       std::string password, std::string displayName) {
  Json body{{"username", username}, {"email", email}, {"password", password}};
  // An empty display name is left out of the body rather than sent as "".
  if (!displayName.empty()) body["display_name"] = displayName;
  return jsonRequest("POST", base + "/api/v1/auth/register", body, {}, kGatewayJsonTimeoutMs);
}

Task<Json> GatewayClient::login(std::string base, std::string email, std::string password) {
  Json body{{"email", email}, {"password", password}};
  return jsonRequest("POST", base + "/api/v1/auth/login", body, {}, kGatewayJsonTimeoutMs);
}

Task<Json> GatewayClient::usage(std::string base, std::optional<std::string> token) {
  HeaderList headers;
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  // Without a token the request goes out with no Authorization header.
  return jsonRequest("GET", base + "/api/v1/users/me/usage", std::nullopt, std::move(headers), kGatewayJsonTimeoutMs);
}

Task<std::string> GatewayClient::chat(std::string base, std::optional<std::string> token,
                                      std::vector<ChatMessage> messages, std::string model,
                                      GatewayChatOptions options) {
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/v1/chat/completions";
  request.headers.emplace_back("Content-Type", "application/json");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  Json body{{"messages", to_wire(messages)},
            {"model", model},
            {"provider", "deepseek"},
            {"stream", false},
            {"idempotency_key", make_idempotency_key(loop_.now(), random_)}};
  if (options.temperature) body["temperature"] = *options.temperature;
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  request.body = body.dump();
  BodyLimits limits = reply_body_limits();
  if (options.max_body_bytes) limits.maxBytes = *options.max_body_bytes;
  try {
    HttpResponse response = co_await fetch_with_header_limit(
        loop_, fetch(), std::move(request), options.timeout.value_or(kModelRequestTimeoutMs), limits);
    std::string text = co_await read_all(response);
    // Error replies become a plain `Error` with the gateway's message, not a `GatewayApiError`.
    if (!is_success_status(response.status)) throw Error(gateway_error_message(response.status, text));
    Json reply = parse_json(text).value_or(Json(Json::value_t::discarded));
    if (reply.is_discarded()) throw Error("解析响应失败: 响应不是有效的 JSON");
    co_return gateway_reply_text(reply);
  } catch (const RequestTimeoutError&) {
    throw Error(kTimeoutMessage);
  }
}

ChatStream GatewayClient::streamChat(std::string base, std::optional<std::string> token,
                                     std::vector<ChatMessage> messages, ChatCallbacks callbacks, int64_t timeoutMs) {
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/v1/chat/completions";
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "text/event-stream");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  // The streamed body carries no model, temperature or token limit.
  Json body{{"messages", to_wire(messages)},
            {"provider", "deepseek"},
            {"stream", true},
            {"idempotency_key", make_idempotency_key(loop_.now(), random_)}};
  request.body = body.dump();
  ChatStreamFlavor flavor;
  flavor.statusError = [](int status, const std::string& text) {
    return std::make_exception_ptr(Error(gateway_error_message(status, text)));
  };
  flavor.replyText = gateway_reply_text;
  flavor.parseErrorPrefix = "解析响应失败: ";
  // Error members inside events end the stream as failures here, unlike the DeepSeek stream
  // flavor, which does not set this.
  flavor.honourEventErrors = true;
  return start_chat_stream(loop_, fetch(), std::move(request), timeoutMs, std::move(flavor), std::move(callbacks));
}

}  // namespace orlinde
