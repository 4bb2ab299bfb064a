// The gateway store: the address, tokens, user and usage of the gateway the
// user works with, plus the flows of the settings page's gateway section
// (connection test, login, register, usage refresh, logout) and their
// passing messages. It hydrates itself from `LocalStore` when created; the
// tokens live in the secret store under their usual key names. Every change
// is announced through `onChange` with the page's view (never the tokens).
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "models/connect_mode.hpp"
#include "models/gateway_client.hpp"

namespace orlinde {

class LocalStore;
class SecretStore;

struct GatewayUsage {
  double total_tokens_in = 0;
  double total_tokens_out = 0;
  double total_cost = 0;
  double total_requests = 0;
};

// A passing message of a settings flow. `messageKey` is a catalog key the page
// translates, followed by `suffix`; `message` is a text shown as it is.
struct FlowMessage {
  std::string status = "idle";  // "idle", "busy", "success", "failed"
  std::string messageKey;
  std::string suffix;
  std::string message;
};

class GatewayStore {
 public:
  GatewayStore(EventLoop& loop, LocalStore& store, SecretStore& secrets, GatewayClient& client,
               std::function<void()> onChange = {});
  ~GatewayStore();

  // State.
  const std::string& mode() const { return mode_; }
  const std::string& gatewayUrl() const { return gatewayUrl_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& refreshToken() const { return refreshToken_; }
  const std::optional<Json>& user() const { return user_; }
  const GatewayUsage& usage() const { return usage_; }
  const std::string& lastDowngradeReason() const { return lastDowngradeReason_; }
  bool isAutoDowngraded() const { return isAutoDowngraded_; }
  bool isGatewayMode() const { return mode_ == "gateway"; }
  bool isLoggedIn() const { return accessToken_.has_value() && user_.has_value(); }

  // Operations. Those that store something raise the store's (or the secret
  // store's) error and change nothing in memory when the store refused.
  void setMode(const std::string& mode);
  void setGatewayUrl(const std::string& address);
  void setTokens(const std::string& access, const std::string& refresh);
  void setUser(const std::optional<Json>& user);
  void setUsage(const GatewayUsage& usage);
  void logout();
  void hydrate();
  bool autoDowngrade(const std::string& reason);
  void clearDowngradeFlag();

  // The settings page's flows. They never raise: the outcome is in the flow
  // messages. A result returns to idle after 5 s (test) or 3 s (success).
  Task<void> testConnection(std::string address);
  Task<void> login(std::string email, std::string password);
  Task<void> registerUser(std::string username, std::string email, std::string password, std::string displayName);
  Task<void> refreshUsage();
  void logoutFlow();

  const FlowMessage& testMessage() const { return test_; }
  const FlowMessage& authMessage() const { return auth_; }

  // What the page shows: everything but the tokens.
  Json view() const;

 private:
  void changed();
  // Stores the tokens and user of a login or register reply; a catalog key
  // when the reply carries no usable login. Raises when storing failed.
  std::optional<std::string> acceptLogin(const Json& reply);
  // acceptLogin with its failure shown as the flow's message; true on success.
  bool storeLogin(const Json& reply);
  void showTest(FlowMessage m, int64_t idleAfterMs);
  void showAuth(FlowMessage m, int64_t idleAfterMs);
  void show(FlowMessage& slot, TimerId& timer, FlowMessage m, int64_t idleAfterMs);

  EventLoop& loop_;
  LocalStore& store_;
  SecretStore& secrets_;
  GatewayClient& client_;
  std::function<void()> onChange_;

  std::string mode_ = "local";
  std::string gatewayUrl_;
  std::optional<std::string> accessToken_, refreshToken_;
  std::optional<Json> user_;
  GatewayUsage usage_;
  std::string lastDowngradeReason_;
  bool isAutoDowngraded_ = false;

  FlowMessage test_, auth_;
  TimerId testTimer_ = 0, authTimer_ = 0;
};

}  // namespace orlinde
