/*
 * Builds the settings subsystem from the application context and the models, knowledge and chat
 * modules. Each settings service gets its dependencies plus callbacks that send its view to the
 * bridge under its own event name. Commands are registered only after all three services exist.
 * Detached tasks started through `keep` are cancelled when the module is destroyed.
 */
#include "settings/module.hpp"

#include "agents/chat_commands.hpp"
#include "agents/chat_module.hpp"
#include "agents/knowledge_switch.hpp"
#include "bridge/bridge.hpp"
#include "knowledge/module.hpp"
#include "models/model_config.hpp"
#include "models/module.hpp"
#include "settings/api_key_settings.hpp"
#include "settings/commands.hpp"
#include "settings/container_status.hpp"
#include "settings/knowledge_settings.hpp"
#include "settings/update_settings.hpp"

namespace orlinde {

SettingsModule::SettingsModule(AppContext& rt, ModelsModule& models, KnowledgeModule& knowledge, ChatModule& chat,
                               Hooks hooks)
    : containers_(hooks.containers) {
  // The callbacks below capture plain pointers to the bridge, the chat switch and the model
  // configuration, so those must outlive the services holding the callbacks.
  Bridge* bridge = &rt.bridge;
  KnowledgeSwitch* knowledgeSwitch = &chat.knowledgeSwitch();
  // The braced list follows the member order of `KnowledgeSettings::Deps`. The second callback
  // re-emits the chat switch's view, while the first carries the tab's own view.
  knowledge_ = std::make_unique<KnowledgeSettings>(KnowledgeSettings::Deps{
      rt.loop, rt.store, knowledge.vault(), knowledge.index(), knowledge.binding(), knowledge.polling(),
      std::move(hooks.locale), [bridge](const Json& view) { bridge->emit("settings.vaultChanged", view); },
      // The chats' switch follows a connect or disconnect at once.
      [bridge, knowledgeSwitch] { bridge->emit(kKnowledgeSwitchEvent, knowledgeSwitch->view()); }});
  ModelConfigService* modelConfig = &models.modelConfig();
  apiKey_ = std::make_unique<ApiKeySettings>(ApiKeySettings::Deps{
      rt.loop, rt.store, rt.secrets, models.deepseek(),
      [bridge](const Json& view) { bridge->emit("settings.apiKeyChanged", view); },
      // The model page and the status bar read the same secret: they follow
      // through the model configuration's change event.
      [modelConfig] { modelConfig->load_model_config(); }});
  update_ = std::make_unique<UpdateSettings>(UpdateSettings::Deps{
      rt.loop, rt.store, rt.host, [bridge](const Json& view) { bridge->emit("settings.updateChanged", view); }});
  // Runs last, because the commands reach the services through `knowledge()`, `apiKey()` and
  // `update()`, which dereference the pointers set above.
  register_settings_commands(rt, *this);
}

SettingsModule::~SettingsModule() {
  // The body runs before any member is destroyed, so the tasks are cancelled while the services
  // they use still exist.
  for (auto& t : tasks_) t.cancel();
}

void SettingsModule::keep(TaskHandle task) {
  // Finished handles are pruned only here, on each new task, so the list holds at most the live
  // tasks plus the new one.
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.done(); });
  tasks_.push_back(std::move(task));
}

}  // namespace orlinde
