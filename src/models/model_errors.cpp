/*
 * Maps an HTTP error status to one message and code table shared by the chat services. The result
 * is wrapped as DeepSeekApiError for "DeepSeek" and as ProviderApiError for any other service
 * name.
 */
#include "models/model_errors.hpp"

namespace orlinde {
namespace {

struct StatusText {
  std::string message;
  const char* code;
};

// Checked in order: 401/403 and 429 have fixed texts, and 500, 502 and 503 name the service. Any
// other 4xx is CLIENT_ERROR, e.g. 404 gives "请求错误 (HTTP 404)". Anything else, e.g. 504, is
// SERVER_ERROR.
StatusText status_text(int status, const std::string& service) {
  if (status == 401 || status == 403) return {"API Key 无效或权限不足", "INVALID_API_KEY"};
  if (status == 429) return {"请求过于频繁，请稍后重试", "RATE_LIMITED"};
  if (status == 500 || status == 502 || status == 503) return {service + " 服务暂时不可用", "SERVER_ERROR"};
  if (status >= 400 && status <= 499) return {"请求错误 (HTTP " + std::to_string(status) + ")", "CLIENT_ERROR"};
  return {"服务错误 (HTTP " + std::to_string(status) + ")", "SERVER_ERROR"};
}

}  // namespace

DeepSeekApiError deepseek_error_for_status(int status) {
  StatusText t = status_text(status, "DeepSeek");
  return {t.message, t.code, status};
}

std::exception_ptr chat_service_error_for_status(int status, const std::string& service) {
  if (service == "DeepSeek") return std::make_exception_ptr(deepseek_error_for_status(status));
  StatusText t = status_text(status, service);
  return std::make_exception_ptr(ProviderApiError(t.message, t.code, status));
}

}  // namespace orlinde
