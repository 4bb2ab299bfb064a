// The model-access bridge commands ("models.*") and events
// ("models.gatewayChanged", "models.configChanged", "models.connectModeChanged",
// "models.clientChanged", "models.localModelsChanged").
// Thread: loop thread only.
#pragma once

namespace orlinde {

class Bridge;
class ModelsModule;

void register_models_commands(Bridge& bridge, ModelsModule& models);

}  // namespace orlinde
