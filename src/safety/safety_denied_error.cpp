/*
 * Builds safety denials. forReason maps each reason code to a detailed message that names the
 * refused resource. The error serialises its reason, its resource and the short user text, which
 * safety_user_message derives from the reason alone. In both functions an unknown code falls
 * through to a generic message that carries the code.
 */
#include "safety/safety_denied_error.hpp"

#include "safety/endpoints.hpp"

namespace orlinde {

SafetyDeniedError::SafetyDeniedError(std::string message, std::string reason, std::string resource)
    : Error(std::move(message), std::move(reason)), resource_(std::move(resource)) {}

SafetyDeniedError SafetyDeniedError::forReason(std::string_view reason, std::string_view resource) {
  using namespace safety_reason;
  std::string r(resource);
  std::string message;
  if (reason == kPathOutsideProject) {
    message = "路径被安全策略拒绝: " + r + " (仅允许项目目录)";
  } else if (reason == kPathOutsideApp) {
    message = "路径被安全策略拒绝: " + r + " (仅允许应用目录)";
  } else if (reason == kInvalidUrl) {
    message = "无效的 URL: " + r;
  } else if (reason == kNetworkDomainNotAllowed) {
    message = "网络请求被安全策略拒绝: " + r + " (仅允许 " + std::string(endpoints::kDeepSeekHost) + ")";
  } else if (reason == kNetworkNotLocal) {
    message = "网络请求被安全策略拒绝: " + r + " (仅允许本地地址)";
  } else {
    message = "安全策略拒绝: " + std::string(reason);
  }
  // The reason becomes the error's code, which reason() returns; the resource is kept exactly as
  // passed, not normalised.
  return SafetyDeniedError(std::move(message), std::string(reason), std::move(r));
}

void SafetyDeniedError::addFields(Json& out) const {
  out["reason"] = reason();
  out["resource"] = resource_;
  // These fields let the page show the short text and the refused path or URL without parsing the
  // message.
  out["userMessage"] = toUserMessage();
}

std::string SafetyDeniedError::toUserMessage() const { return safety_user_message(reason()); }

std::string safety_user_message(std::string_view reason) {
  using namespace safety_reason;
  if (reason == kPathOutsideProject) return "文件路径不在项目目录范围内（安全等级：project）";
  if (reason == kPathOutsideApp) return "文件路径不在应用目录范围内（安全等级：app）";
  if (reason == kNetworkDomainNotAllowed) return "网络请求域名不在允许列表中（安全等级：api）";
  if (reason == kNetworkNotLocal) return "网络请求目标不是本地地址（安全等级：local）";
  if (reason == kInvalidUrl) return "URL 格式无效";
  return "安全策略拒绝: " + std::string(reason);
}

}  // namespace orlinde
