// The typed failures of the model clients. `DeepSeekApiError` is an HTTP
// error status of the DeepSeek API, `ProviderApiError` one of another
// chat-completions service (Qwen, OpenAI, a local server) with the same
// messages and codes; `GatewayApiError` any failure of a gateway JSON request. Every other failure of a chat request is a plain
// `Error` carrying only a message ("请求超时", "网络错误: ...").
// Thread: any.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace orlinde {

class DeepSeekApiError : public Error {
 public:
  DeepSeekApiError(const std::string& message, std::string code, int httpStatus)
      : Error(message, std::move(code)), httpStatus_(httpStatus) {}
  std::string name() const override { return "DeepSeekApiError"; }
  void addFields(Json& out) const override { out["httpStatus"] = httpStatus_; }
  int httpStatus() const { return httpStatus_; }

 private:
  int httpStatus_;
};

// The error for an HTTP status outside 200..299.
DeepSeekApiError deepseek_error_for_status(int status);

class ProviderApiError : public Error {
 public:
  ProviderApiError(const std::string& message, std::string code, int httpStatus)
      : Error(message, std::move(code)), httpStatus_(httpStatus) {}
  std::string name() const override { return "ProviderApiError"; }
  void addFields(Json& out) const override { out["httpStatus"] = httpStatus_; }
  int httpStatus() const { return httpStatus_; }

 private:
  int httpStatus_;
};

// The failure for an error status of the chat-completions service called
// `service` ("DeepSeek" gives `DeepSeekApiError`): the DeepSeek table, with
// the service's own name where the message names it.
std::exception_ptr chat_service_error_for_status(int status, const std::string& service);

class GatewayApiError : public Error {
 public:
  GatewayApiError(const std::string& message, std::string code, int httpStatus)
      : Error(message, std::move(code)), httpStatus_(httpStatus) {}
  std::string name() const override { return "GatewayApiError"; }
  void addFields(Json& out) const override { out["httpStatus"] = httpStatus_; }
  int httpStatus() const { return httpStatus_; }

 private:
  int httpStatus_;
};

// A plain failure: a message for the user and nothing else.
inline Error plain_error(const std::string& message) { return Error(message); }

inline constexpr const char* kTimeoutMessage = "请求超时";
inline std::string network_error_message(const std::string& cause) { return "网络错误: " + cause; }

}  // namespace orlinde
