/*
 * Holds the app's gateway state: connect mode, gateway address, login tokens, user record, usage
 * figures, the auto-downgrade flag and two on-screen flow messages, one for the connection test
 * and one for sign-in. Setters write to the local or secret store first, then update memory and
 * call `onChange_`, so listeners always read stored values; `hydrate` loads everything back at
 * construction. The async flows (test, login, register, usage) call the gateway client, report
 * progress through `showTest`/`showAuth` and turn failures into messages, while letting
 * cancellation through. `view` packs the whole state into one JSON object for display.
 */
#include "models/gateway_store.hpp"

#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "app/store_json.hpp"
#include "logging/logger.hpp"
#include "platform/text.hpp"

namespace orlinde {
namespace {

std::string trim(const std::string& s) { return std::string(trim_js(s)); }

// Missing or non-numeric members read as 0, so a `total_cost` sent as the string "1.5" shows as 0.
double number_member(const Json& j, const char* name) {
  if (!j.is_object()) return 0;
  auto it = j.find(name);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

std::optional<std::string> string_member(const Json& j, const char* name) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json flow_json(const FlowMessage& m) {
  return Json{{"status", m.status}, {"messageKey", m.messageKey}, {"suffix", m.suffix}, {"message", m.message}};
}

// Only called with pointers caught from failed awaits; the text is the exception's `what()`.
std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  }
}

}  // namespace

GatewayStore::GatewayStore(EventLoop& loop, LocalStore& store, SecretStore& secrets, GatewayClient& client,
                           std::function<void()> onChange)
    : loop_(loop),
      store_(store),
      secrets_(secrets),
      client_(client),
      onChange_(std::move(onChange)),
      gatewayUrl_(client.defaultUrl()) {
  // Runs last so every member already has its default when stored values are laid over them.
  hydrate();
}

GatewayStore::~GatewayStore() {
  // Pending idle timers hold `this` and references to members, so both must be cancelled before
  // the store goes away.
  loop_.clearTimeout(testTimer_);
  loop_.clearTimeout(authTimer_);
}

void GatewayStore::changed() {
  if (onChange_) onChange_();
}

void GatewayStore::setMode(const std::string& mode) {
  // Any value other than "gateway" is stored as "local"; because the store is written first, a
  // failed write leaves memory unchanged.
  std::string next = mode == "gateway" ? "gateway" : "local";
  set_item(store_, kConnectModeKey, next);
  mode_ = next;
  if (mode_ == "local") {
    // Choosing local by hand clears any earlier automatic downgrade.
    isAutoDowngraded_ = false;
    lastDowngradeReason_.clear();
  }
  changed();
}

void GatewayStore::setGatewayUrl(const std::string& address) {
  std::string next = normalize_gateway_url(address);
  set_item(store_, kGatewayUrlKey, next);
  gatewayUrl_ = next;
  changed();
}

void GatewayStore::setTokens(const std::string& access, const std::string& refresh) {
  write_secret_item(store_, secrets_, kGatewayAccessTokenKey, access);
  write_secret_item(store_, secrets_, kGatewayRefreshTokenKey, refresh);
  accessToken_ = access;
  refreshToken_ = refresh;
  changed();
}

void GatewayStore::setUser(const std::optional<Json>& user) {
  if (user) {
    write_json(store_, kGatewayUserKey, *user);
  } else {
    store_.removeItem(kGatewayUserKey);
  }
  user_ = user;
  changed();
}

// Returns a message key when the reply is not a usable login and nothing on success; store
// failures propagate after clearing whatever was written.
std::optional<std::string> GatewayStore::acceptLogin(const Json& reply) {
  auto access = string_member(reply, "access_token");
  auto user = reply.is_object() ? reply.find("user") : reply.end();
  // Without a token (or with one that is empty) and a user record there is
  // no login: storing it would send "Bearer " with nothing after it.
  if (!access || trim_js(*access).empty() || user == reply.end() || !user->is_object()) {
    return std::string("gateway.invalidAuthReply");
  }
  try {
    // A missing refresh token is stored as an empty string.
    setTokens(*access, string_member(reply, "refresh_token").value_or(""));
    setUser(*user);
  } catch (...) {
    // Half a login (tokens without their user) is no login either.
    try {
      logout();
    } catch (...) {
    }
    throw;
  }
  return std::nullopt;
}

void GatewayStore::setUsage(const GatewayUsage& usage) {
  usage_ = usage;
  changed();
}

void GatewayStore::logout() {
  // Memory is cleared and listeners told before storage, so a failure removing the stored items
  // still leaves this run logged out.
  accessToken_.reset();
  refreshToken_.reset();
  user_.reset();
  usage_ = {};
  changed();
  remove_secret_item(store_, secrets_, kGatewayAccessTokenKey);
  remove_secret_item(store_, secrets_, kGatewayRefreshTokenKey);
  store_.removeItem(kGatewayUserKey);
}

void GatewayStore::hydrate() {
  auto mode = store_.getItem(kConnectModeKey);
  // Unknown stored modes are ignored and the default mode stays.
  if (mode && (*mode == "local" || *mode == "gateway")) mode_ = *mode;
  if (auto url = store_.getItem(kGatewayUrlKey)) gatewayUrl_ = normalize_gateway_url(*url);
  try {
    auto access = read_secret_item(store_, secrets_, kGatewayAccessTokenKey);
    auto refresh = read_secret_item(store_, secrets_, kGatewayRefreshTokenKey);
    // Tokens are only taken as a pair; one without the other leaves the store logged out.
    if (access && refresh) {
      accessToken_ = access;
      refreshToken_ = refresh;
    }
  } catch (const std::exception& e) {
    // Not logged in for this run; the tokens stay where they are.
    Logger("Gateway").warn("[Gateway] 无法读取登录凭据: " + std::string(e.what()));
  }
  if (auto text = store_.getItem(kGatewayUserKey)) {
    auto parsed = parse_json(*text);
    if (parsed) {
      user_ = *parsed;
    } else {
      // An unparsable user record is deleted so it is not retried on every start.
      store_.removeItem(kGatewayUserKey);
    }
  }
  changed();
}

bool GatewayStore::autoDowngrade(const std::string& reason) {
  // Returns true only when the mode actually switched from gateway to local.
  if (mode_ == "local") return false;
  mode_ = "local";
  isAutoDowngraded_ = true;
  lastDowngradeReason_ = reason;
  // The switch holds for this run even when the store refuses to keep it.
  try_set_item(store_, kConnectModeKey, "local");
  Logger("Gateway").warn("[Gateway] 自动降级到本地模式: " + reason);
  changed();
  return true;
}

void GatewayStore::clearDowngradeFlag() {
  isAutoDowngraded_ = false;
  lastDowngradeReason_.clear();
  changed();
}

void GatewayStore::showTest(FlowMessage m, int64_t idleAfterMs) { show(test_, testTimer_, std::move(m), idleAfterMs); }

void GatewayStore::showAuth(FlowMessage m, int64_t idleAfterMs) { show(auth_, authTimer_, std::move(m), idleAfterMs); }

// Shows a flow's message; with `idleAfterMs`, the flow goes back to idle
// that long after (a newer message cancels the return).
void GatewayStore::show(FlowMessage& slot, TimerId& timer, FlowMessage m, int64_t idleAfterMs) {
  // `std::exchange` cancels the old return timer and zeroes its id in one step, so a newer message
  // always wins over an older timer.
  loop_.clearTimeout(std::exchange(timer, 0));
  slot = std::move(m);
  if (idleAfterMs > 0) {
    // A zero or negative delay leaves the message up until the next call replaces it.
    timer = loop_.setTimeout(idleAfterMs, [this, &slot, &timer] {
      timer = 0;
      slot = {};
      changed();
    });
  }
  changed();
}

Task<void> GatewayStore::testConnection(std::string address) {
  showTest({"busy", "", "", ""}, 0);
  std::exception_ptr failure;
  Json reply;
  try {
    // The health check hits the normalized address; the address is saved only after that check
    // succeeds.
    reply = co_await client_.health(normalize_gateway_url(address));
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    showTest({"failed", "gateway.connectionFailed", ": " + error_text(failure), ""}, 5000);
    co_return;
  }
  // A string version is used as it stands, other JSON values as their text (2 gives "2"), and a
  // missing one as "undefined", giving " (vundefined)".
  std::string version = string_member(reply, "version").value_or(reply.is_object() && reply.contains("version")
                                                                      ? reply["version"].dump()
                                                                      : "undefined");
  try {
    setGatewayUrl(address);
  } catch (const std::exception& e) {
    showTest({"failed", "gateway.connectionFailed", std::string(": ") + e.what(), ""}, 5000);
    co_return;
  }
  showTest({"success", "gateway.connectionSuccess", " (v" + version + ")", ""}, 5000);
}

Task<void> GatewayStore::login(std::string email, std::string password) {
  // Blank input returns silently, with no status shown; the email is trimmed before sending but
  // the password is sent exactly as typed.
  if (trim(email).empty() || trim(password).empty()) co_return;
  showAuth({"busy", "", "", ""}, 0);
  std::exception_ptr failure;
  Json reply;
  try {
    reply = co_await client_.login(gatewayUrl_, trim(email), password);
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Failure messages carry the error text and stay on screen, since no idle delay is given.
    showAuth({"failed", "", "", error_text(failure)}, 0);
    co_return;
  }
  if (!storeLogin(reply)) co_return;
  // Success clears itself after 3 seconds; usage is then fetched with the new token.
  showAuth({"success", "gateway.loginSuccess", "", ""}, 3000);
  co_await refreshUsage();
}

Task<void> GatewayStore::registerUser(std::string username, std::string email, std::string password,
                                      std::string displayName) {
  if (trim(username).empty() || trim(email).empty() || trim(password).empty()) co_return;
  showAuth({"busy", "", "", ""}, 0);
  std::exception_ptr failure;
  Json reply;
  try {
    // Username, email and display name are trimmed, and a display name that trims to nothing is
    // left out of the request.
    reply = co_await client_.registerUser(gatewayUrl_, trim(username), trim(email), password, trim(displayName));
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    showAuth({"failed", "", "", error_text(failure)}, 0);
    co_return;
  }
  if (!storeLogin(reply)) co_return;
  showAuth({"success", "gateway.registerSuccess", "", ""}, 3000);
}

// True once the tokens and user are stored; on false the auth flow already shows why.
bool GatewayStore::storeLogin(const Json& reply) {
  try {
    if (auto invalid = acceptLogin(reply)) {
      showAuth({"failed", *invalid, "", ""}, 0);
      return false;
    }
  } catch (const std::exception& e) {
    showAuth({"failed", "", "", e.what()}, 0);
    return false;
  }
  return true;
}

Task<void> GatewayStore::refreshUsage() {
  // Without an access token there is nothing to ask the gateway for, so the figures are left as
  // they are.
  if (!accessToken_) co_return;
  try {
    Json reply = co_await client_.usage(gatewayUrl_, accessToken_);
    setUsage({number_member(reply, "total_tokens_in"), number_member(reply, "total_tokens_out"),
              number_member(reply, "total_cost"), number_member(reply, "total_requests")});
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    // The figures simply stay as they were.
  }
}

void GatewayStore::logoutFlow() {
  logout();
  // An empty message returns the sign-in flow to idle at once.
  showAuth({}, 0);
}

// The user is null when absent, and the two `is...` flags come from the accessors rather than
// stored fields.
Json GatewayStore::view() const {
  return Json{{"mode", mode_},
              {"gatewayUrl", gatewayUrl_},
              {"user", user_ ? *user_ : Json(nullptr)},
              {"usage",
               {{"total_tokens_in", usage_.total_tokens_in},
                {"total_tokens_out", usage_.total_tokens_out},
                {"total_cost", usage_.total_cost},
                {"total_requests", usage_.total_requests}}},
              {"lastDowngradeReason", lastDowngradeReason_},
              {"isAutoDowngraded", isAutoDowngraded_},
              {"isGatewayMode", isGatewayMode()},
              {"isLoggedIn", isLoggedIn()},
              {"test", flow_json(test_)},
              {"auth", flow_json(auth_)}};
}

}  // namespace orlinde
