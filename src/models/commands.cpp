/*
 * Registers each "models.*" bridge command as a coroutine over the parts of ModelsModule. Nearly
 * every command calls one service method and then answers with that service's current view, so the
 * page gets the new state in the same reply. Malformed arguments throw InvalidModelArgumentError
 * with code "INVALID_ARGUMENT". Failures from the services propagate out of the handlers, except
 * in configFinish, which catches them and still answers.
 */
#include "models/commands.hpp"

#include "bridge/bridge.hpp"
#include "models/connect_mode.hpp"
#include "models/deepseek_client.hpp"
#include "models/gateway_store.hpp"
#include "models/local_models.hpp"
#include "models/model_choice.hpp"
#include "models/model_config.hpp"
#include "models/module.hpp"

namespace orlinde {
namespace {

// An Error with code "INVALID_ARGUMENT" whose name() reports "InvalidArgumentError".
class InvalidModelArgumentError : public Error {
 public:
  explicit InvalidModelArgumentError(const std::string& message) : Error(message, "INVALID_ARGUMENT") {}
  std::string name() const override { return "InvalidArgumentError"; }
};

// Returns nullopt when args is not an object, or when the key is missing or null. Any other
// non-string value throws; for example, {"model": 3} throws naming "model".
std::optional<std::string> optional_string(const Json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw InvalidModelArgumentError(std::string("参数必须是文本: ") + name);
  return it->get<std::string>();
}

// Only "local" and "gateway" pass; anything else throws with the given value in the message.
// ConnectMode itself would quietly turn an unknown value into "local".
std::string mode_arg(const Json& args) {
  std::string mode = arg_string(args, "mode");
  if (mode != "local" && mode != "gateway") throw InvalidModelArgumentError("无效的连接模式: " + mode);
  return mode;
}

}  // namespace

// Every handler captures `m` by reference, so the module must stay alive for as long as the bridge
// can call them.
void register_models_commands(Bridge& bridge, ModelsModule& m) {
  // Connection mode and client settings.
  bridge.add("models.connectMode", [&m](Json) -> Task<Json> { co_return m.connectModeView(); });
  // Through the gateway store, which keeps the mode the clients read in step.
  bridge.add("models.setConnectMode", [&m](Json args) -> Task<Json> {
    // setConnectMode and gatewaySetMode make the same call; they differ only in which view they
    // return.
    m.gateway().setMode(mode_arg(args));
    co_return m.connectModeView();
  });
  bridge.add("models.modelChoice", [&m](Json) -> Task<Json> { co_return m.modelChoice().view(); });
  bridge.add("models.selectModel", [&m](Json args) -> Task<Json> {
    m.modelChoice().select(arg_string(args, "model"));
    co_return m.modelChoice().view();
  });
  // Looks for the local model server again (the drop-down asks when opened).
  bridge.add("models.checkLocalModels", [&m](Json) -> Task<Json> {
    co_await m.localModels().check();
    co_return m.modelChoice().view();
  });
  bridge.add("models.localModels", [&m](Json) -> Task<Json> { co_return m.localModels().view(); });
  bridge.add("models.setLocalServer", [&m](Json args) -> Task<Json> {
    m.localModels().setAddress(arg_string(args, "address"));
    co_return m.localModels().view();
  });
  bridge.add("models.currentModel", [&m](Json) -> Task<Json> { co_return Json{{"model", m.deepseek().current_model()}}; });
  bridge.add("models.updateClientConfig", [&m](Json args) -> Task<Json> {
    ClientConfigUpdate update;
    update.endpoint = optional_string(args, "endpoint");
    update.model = optional_string(args, "model");
    // timeout is taken only when it is an integer. A float or string timeout is ignored without
    // error, whereas a non-text endpoint or model throws.
    if (args.is_object() && args.contains("timeout") && args["timeout"].is_number_integer()) {
      update.timeout = args["timeout"].get<int64_t>();
    }
    m.deepseek().update_client_config(update);
    // The reply reads the config back after the update, so it shows the values
    // update_client_config actually kept.
    const auto& c = m.deepseek().config();
    co_return Json{{"endpoint", c.endpoint}, {"model", c.model}, {"timeout", c.timeout}};
  });
  bridge.add("models.isPlausibleApiKey", [](Json args) -> Task<Json> {
    // Uses no module state and answers with a bare boolean.
    co_return Json(is_plausible_api_key(arg_string(args, "value")));
  });

  // Gateway store and the settings page's flows.
  bridge.add("models.gatewayState", [&m](Json) -> Task<Json> { co_return m.gateway().view(); });
  bridge.add("models.gatewaySetMode", [&m](Json args) -> Task<Json> {
    m.gateway().setMode(mode_arg(args));
    co_return m.gateway().view();
  });
  bridge.add("models.gatewaySetUrl", [&m](Json args) -> Task<Json> {
    m.gateway().setGatewayUrl(arg_string(args, "url"));
    co_return m.gateway().view();
  });
  bridge.add("models.gatewayTest", [&m](Json args) -> Task<Json> {
    co_await m.gateway().testConnection(arg_string(args, "url"));
    co_return m.gateway().view();
  });
  bridge.add("models.gatewayLogin", [&m](Json args) -> Task<Json> {
    co_await m.gateway().login(arg_string(args, "email"), arg_string(args, "password"));
    co_return m.gateway().view();
  });
  bridge.add("models.gatewayRegister", [&m](Json args) -> Task<Json> {
    co_await m.gateway().registerUser(arg_string(args, "username"), arg_string(args, "email"),
                                      arg_string(args, "password"), arg_string(args, "displayName"));
    co_return m.gateway().view();
  });
  bridge.add("models.gatewayRefreshUsage", [&m](Json) -> Task<Json> {
    co_await m.gateway().refreshUsage();
    co_return m.gateway().view();
  });
  bridge.add("models.gatewayLogout", [&m](Json) -> Task<Json> {
    m.gateway().logoutFlow();
    co_return m.gateway().view();
  });
  bridge.add("models.gatewayClearDowngrade", [&m](Json) -> Task<Json> {
    m.gateway().clearDowngradeFlag();
    co_return m.gateway().view();
  });

  // The model configuration page.
  bridge.add("models.configLoad", [&m](Json) -> Task<Json> {
    m.modelConfig().load_model_config();
    co_return m.modelConfig().view();
  });
  bridge.add("models.configUpdate", [&m](Json args) -> Task<Json> {
    m.modelConfig().updateProvider(arg_string(args, "provider"), optional_string(args, "apiKey"),
                                   optional_string(args, "apiEndpoint"), optional_string(args, "model"));
    co_return m.modelConfig().view();
  });
  bridge.add("models.configTest", [&m](Json args) -> Task<Json> {
    // Answers at once; the outcome arrives with "models.configChanged".
    m.keep(spawn(m.modelConfig().test_provider_connection(arg_string(args, "provider"))));
    co_return m.modelConfig().view();
  });
  bridge.add("models.configFinish", [&m](Json) -> Task<Json> {
    // route stays nullopt when finishing throws, so the reply carries "navigate": null together
    // with the current view.
    std::optional<std::string> route;
    try {
      route = m.modelConfig().finish_model_config();
    } catch (const std::exception&) {
      // Not saved: the page stays and shows the view's saveError.
    }
    co_return Json{{"navigate", route ? Json(*route) : Json(nullptr)}, {"view", m.modelConfig().view()}};
  });
  bridge.add("models.configAckNotice", [&m](Json) -> Task<Json> {
    m.modelConfig().acknowledgeUnprotectedNotice();
    co_return m.modelConfig().view();
  });
}

}  // namespace orlinde
