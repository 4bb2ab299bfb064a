#include "models/module.hpp"

#include "app/local_store.hpp"
#include "bridge/bridge.hpp"
#include "models/commands.hpp"
#include "models/connect_mode.hpp"
#include "models/deepseek_client.hpp"
#include "models/gateway_client.hpp"
#include "models/gateway_store.hpp"
#include "models/local_models.hpp"
#include "models/model_choice.hpp"
#include "models/model_config.hpp"
#include "models/model_router.hpp"
#include "safety/checked_ops.hpp"
#include "safety/module.hpp"
#include "safety/safety_service.hpp"

namespace orlinde {

ModelsModule::ModelsModule(AppContext& ctx, SafetyModule& safetyModule, ModelEndpoints endpoints)
    : store_(ctx.store) {
  SafetyService* safety = &safetyModule.policy();
  HttpClient* http = &ctx.http;
  FetchFn checkedFetch = [safety, http](HttpRequest request) { return checked_fetch(*safety, *http, std::move(request)); };
  Bridge* bridge = &ctx.bridge;

  mode_ = std::make_unique<ConnectMode>(ctx.store);
  gatewayClient_ = std::make_unique<GatewayClient>(ctx.loop, ctx.http, ctx.random, endpoints.gatewayDefault);
  deepseek_ = std::make_unique<DeepSeekClient>(
      DeepSeekClient::Deps{ctx.loop, checkedFetch, *mode_, *gatewayClient_, ctx.store, ctx.secrets},
      endpoints.deepseekChatUrl());
  local_ = std::make_unique<LocalModels>(LocalModels::Deps{
      ctx.loop, checkedFetch, ctx.store, endpoints.localModelServer,
      [safety](const std::string& base) { safety->admitLocalModelServer(base); },
      [this, bridge] {
        if (!local_) return;
        bridge->emit("models.localModelsChanged", local_->view());
        if (choice_) choice_->changed();
      }});
  router_ = std::make_unique<ModelRouter>(
      ModelRouter::Deps{ctx.store, ctx.secrets, *deepseek_, *mode_, *local_, endpoints});
  deepseek_->setConfigListener([this] {
    if (choice_) choice_->changed();
  });
  gateway_ = std::make_unique<GatewayStore>(ctx.loop, ctx.store, ctx.secrets, *gatewayClient_, [this, bridge] {
    if (!gateway_) return;
    // The gateway store and the mode the clients read are one setting: a change
    // made through either (top bar, settings, automatic downgrade) reaches both.
    if (mode_->get_connect_mode() != gateway_->mode()) {
      mode_->set_connect_mode(gateway_->mode());
      ++modeRevision_;
      bridge->emit("models.connectModeChanged", connectModeView());
      if (choice_) choice_->changed();
    }
    bridge->emit("models.gatewayChanged", gateway_->view());
  });
  config_ = std::make_unique<ModelConfigService>(ModelConfigService::Deps{
      ctx.loop, ctx.http, ctx.store, ctx.secrets, *deepseek_, endpoints, [this, bridge] {
        if (!config_) return;
        bridge->emit("models.configChanged", config_->view());
        // A provider tested or cleared changes the drop-down's marks.
        if (choice_) choice_->refresh();
      }});
  // A restart straight into a chat must already send to the endpoint the
  // user configured (with their key: never to the default host instead),
  // with the model picked last time in the top bar, else the configured one.
  const ProviderConfig& stored = config_->state("deepseek").config;
  if (stored.configured) {
    const ProviderInfo& info = config_->providers()[0];
    ClientConfigUpdate update;
    update.endpoint = stored.apiEndpoint.empty() ? info.defaultEndpoint : stored.apiEndpoint;
    update.model = stored.model.empty() ? info.defaultModel : stored.model;
    deepseek_->update_client_config(update);
  }
  // The model picked last time in the top bar goes on top of the configured one.
  choice_ = std::make_unique<ModelChoice>(ModelChoice::Deps{ctx.store, *deepseek_, *router_, *local_, [this, bridge] {
    if (choice_) bridge->emit("models.clientChanged", choice_->view());
  }});
  register_models_commands(ctx.bridge, *this);
  // Never before the loop runs: start-up does not wait for a local server.
  local_->start();
}

ModelsModule::~ModelsModule() {
  // Running flows still refer to the services: end them first.
  for (auto& t : tasks_) t.cancel();
}

Json ModelsModule::connectModeView() const {
  return Json{{"revision", modeRevision_}, {"mode", mode_->get_connect_mode()}};
}

void ModelsModule::keep(TaskHandle task) {
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
  tasks_.push_back(std::move(task));
}

}  // namespace orlinde
