// The model-access subsystem for the program: the connection mode, the
// gateway client and store, the DeepSeek client, the local model server, the
// router and model choice of the top bar, and the model configuration, with
// their bridge commands registered. Other subsystems reach these
// services through `ModelsModule`.
// Thread: loop thread only.
#pragma once

#include <memory>
#include <vector>

#include "app/app_context.hpp"
#include "models/models_config.hpp"
#include "platform/task.hpp"

namespace orlinde {

class ConnectMode;
class GatewayClient;
class GatewayStore;
class DeepSeekClient;
class ModelConfigService;
class LocalModels;
class ModelRouter;
class ModelChoice;
class SafetyModule;
class LocalStore;

class ModelsModule : public Module {
 public:
  // Addresses default to the real services; tests pass fake peers.
  ModelsModule(AppContext& rt, SafetyModule& safety, ModelEndpoints endpoints = {});
  ~ModelsModule() override;

  ConnectMode& connectMode() { return *mode_; }
  GatewayClient& gatewayClient() { return *gatewayClient_; }
  GatewayStore& gateway() { return *gateway_; }
  DeepSeekClient& deepseek() { return *deepseek_; }
  ModelConfigService& modelConfig() { return *config_; }
  LocalModels& localModels() { return *local_; }
  ModelRouter& router() { return *router_; }
  ModelChoice& modelChoice() { return *choice_; }
  LocalStore& store() { return store_; }

  // {revision, mode}: what the top bar's connection button draws.
  Json connectModeView() const;

  // Runs `task` detached, cancelled if the module goes away first.
  void keep(TaskHandle task);

 private:
  LocalStore& store_;
  std::unique_ptr<ConnectMode> mode_;
  std::unique_ptr<GatewayClient> gatewayClient_;
  std::unique_ptr<DeepSeekClient> deepseek_;
  std::unique_ptr<LocalModels> local_;
  std::unique_ptr<ModelRouter> router_;
  std::unique_ptr<ModelChoice> choice_;
  std::unique_ptr<GatewayStore> gateway_;
  std::unique_ptr<ModelConfigService> config_;
  std::vector<TaskHandle> tasks_;
  uint64_t modeRevision_ = 1;
};

}  // namespace orlinde
