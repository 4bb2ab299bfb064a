// `SafetyDeniedError`: an access refused by the safety policy. `reason` is the
// machine code (also the error's `code`), `resource` the path or URL exactly
// as the caller passed it; the message is the detailed text, and
// `toUserMessage` gives the short text shown to the user.
// Thread: any.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orlinde {

namespace safety_reason {
inline constexpr const char* kPathOutsideProject = "PATH_OUTSIDE_PROJECT";
inline constexpr const char* kPathOutsideApp = "PATH_OUTSIDE_APP";
inline constexpr const char* kNetworkDomainNotAllowed = "NETWORK_DOMAIN_NOT_ALLOWED";
inline constexpr const char* kNetworkNotLocal = "NETWORK_NOT_LOCAL";
inline constexpr const char* kInvalidUrl = "INVALID_URL";
}  // namespace safety_reason

class SafetyDeniedError : public Error {
 public:
  SafetyDeniedError(std::string message, std::string reason, std::string resource);

  // The denial for `reason` with its detailed message about `resource`.
  static SafetyDeniedError forReason(std::string_view reason, std::string_view resource);

  std::string name() const override { return "SafetyDeniedError"; }
  void addFields(Json& out) const override;

  const std::string& reason() const { return code(); }
  const std::string& resource() const { return resource_; }
  std::string toUserMessage() const;

 private:
  std::string resource_;
};

// The short user text for a reason ("安全策略拒绝: X" for one it does not know).
std::string safety_user_message(std::string_view reason);

}  // namespace orlinde
