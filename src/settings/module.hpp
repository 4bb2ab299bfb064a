// The settings subsystem for the program: the settings page's services (the
// knowledge base tab over the program's one vault and index, the DeepSeek
// key, the two-step update, the container and provider lines), with their
// bridge commands ("settings.*"). The other tabs call the services that own
// their settings (device identity, connection mode and gateway, safety,
// agent roles) through those subsystems' own commands.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "platform/task.hpp"
#include "settings/container_status.hpp"

namespace orlinde {

class ApiKeySettings;
class ChatModule;
class KnowledgeModule;
class KnowledgeSettings;
class ModelsModule;
class UpdateSettings;

class SettingsModule : public Module {
 public:
  struct Hooks {
    // The interface language.
    std::function<std::string()> locale;
    // The container service (outlives this module).
    ContainerStatusSource& containers;
  };
  SettingsModule(AppContext& rt, ModelsModule& models, KnowledgeModule& knowledge, ChatModule& chat, Hooks hooks);
  ~SettingsModule() override;

  KnowledgeSettings& knowledge() { return *knowledge_; }
  ApiKeySettings& apiKey() { return *apiKey_; }
  UpdateSettings& update() { return *update_; }
  ContainerStatusSource& containers() { return containers_; }

  // Runs `task` detached, cancelled if the module goes away first.
  void keep(TaskHandle task);

 private:
  ContainerStatusSource& containers_;
  std::unique_ptr<KnowledgeSettings> knowledge_;
  std::unique_ptr<ApiKeySettings> apiKey_;
  std::unique_ptr<UpdateSettings> update_;
  std::vector<TaskHandle> tasks_;
};

}  // namespace orlinde
