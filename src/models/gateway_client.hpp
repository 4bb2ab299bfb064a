// The gateway's HTTP interface as this program uses it: four JSON operations
// (health, register, login, usage) that fail with `GatewayApiError`, and the
// one-shot and streamed chat that the DeepSeek client hands over to in
// gateway mode. None of these requests passes the safety policy: the gateway
// address is the user's own choice.
// Thread: loop thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/chat_message.hpp"
#include "models/chat_stream.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"
#include "platform/random.hpp"

namespace orlinde {

class LocalStore;
class SecretStore;

inline constexpr const char* kGatewayUrlKey = "orlinde_gateway_url";
inline constexpr const char* kGatewayAccessTokenKey = "orlinde_gateway_access_token";
inline constexpr const char* kGatewayRefreshTokenKey = "orlinde_gateway_refresh_token";
inline constexpr const char* kGatewayUserKey = "orlinde_gateway_user";

// `address` without its trailing "/" characters.
std::string normalize_gateway_url(std::string address);

// "web_", the time in milliseconds in base 36, "_", eight of 0-9a-z.
std::string make_idempotency_key(int64_t nowMs, Random& random);

struct GatewayChatOptions {
  std::optional<int64_t> timeout;
  std::optional<double> temperature;
  std::optional<int64_t> max_tokens;
  // A reply body larger than this fails while it arrives (BodyTooLargeError).
  std::optional<size_t> max_body_bytes;
};

class GatewayClient {
 public:
  GatewayClient(EventLoop& loop, HttpClient& http, Random& random, std::string defaultUrl);

  // Values chat requests read afresh every time.
  std::string chatBaseAddress(LocalStore& store) const;
  static std::optional<std::string> accessToken(LocalStore& store, SecretStore& secrets);

  Task<Json> health(std::string base);
  Task<Json> registerUser(std::string base, std::string username, std::string email, std::string password,
                          std::string displayName);
  Task<Json> login(std::string base, std::string email, std::string password);
  Task<Json> usage(std::string base, std::optional<std::string> token);

  Task<std::string> chat(std::string base, std::optional<std::string> token, std::vector<ChatMessage> messages,
                         std::string model, GatewayChatOptions options);
  ChatStream streamChat(std::string base, std::optional<std::string> token, std::vector<ChatMessage> messages,
                        ChatCallbacks callbacks, int64_t timeoutMs);

  const std::string& defaultUrl() const { return defaultUrl_; }

 private:
  Task<Json> jsonRequest(std::string method, std::string url, std::optional<Json> body, HeaderList extraHeaders,
                         int64_t timeoutMs);
  FetchFn fetch();

  EventLoop& loop_;
  HttpClient& http_;
  Random& random_;
  std::string defaultUrl_;
};

// The message of a gateway error reply: its `detail`, else its `error`, else
// the body text, else "HTTP {status}".
std::string gateway_error_message(int status, const std::string& body);

}  // namespace orlinde
