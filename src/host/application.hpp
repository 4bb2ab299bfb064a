// The composition root shared by the desktop and server hosts: opens the
// store and the log, creates the runtime and every subsystem's services in
// dependency order, and registers their bridge commands.
// Thread: loop thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/local_store.hpp"
#include "app/secret_store.hpp"
#include "bridge/bridge.hpp"
#include "platform/allow_list.hpp"
#include "platform/glib_loop.hpp"
#include "platform/host_services.hpp"
#include "platform/random.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {

class LogSink;
class AppModule;
class I18nModule;
class SafetyModule;
class ModelsModule;
class KnowledgeModule;
class AgentsModule;
class ChatModule;
class GroupChatModule;
class ProfileModule;
class SettingsModule;

class Application {
 public:
  struct Options {
    std::string dataDir;  // empty: the per-user application data directory
    std::vector<std::string> argv;  // for relaunch
    std::string platformText;       // empty: this machine's OS description
  };

  Application(EventLoop& loop, Options opts);
  ~Application();

  Bridge& bridge() { return *bridge_; }
  HostServices& host() { return *host_; }
  LocalStore& store() { return *store_; }
  AppContext& context() { return *ctx_; }
  SafetyModule& safety() { return *safety_; }
  ModelsModule& models() { return *models_; }
  KnowledgeModule& knowledge() { return *knowledge_; }
  AgentsModule& agents() { return *agents_; }
  ChatModule& chat() { return *chat_; }
  ProfileModule& profile() { return *profile_; }
  SettingsModule& settings() { return *settings_; }
  const std::string& dataDir() const { return dataDir_; }

 private:
  EventLoop& loop_;
  std::string dataDir_;
  std::shared_ptr<LogSink> logSink_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<HostServices> host_;
  std::unique_ptr<LocalStore> store_;
  std::unique_ptr<SecretStore> secrets_;
  std::unique_ptr<Bridge> bridge_;
  SystemRandom random_;
  std::unique_ptr<AppContext> ctx_;
  // In order of creation, which is the order of dependency; the destructor
  // releases them in reverse.
  std::unique_ptr<I18nModule> i18n_;
  std::unique_ptr<SafetyModule> safety_;
  std::unique_ptr<AppModule> app_;
  std::unique_ptr<ModelsModule> models_;
  std::unique_ptr<KnowledgeModule> knowledge_;
  std::unique_ptr<AgentsModule> agents_;
  std::unique_ptr<ChatModule> chat_;
  std::unique_ptr<GroupChatModule> groupChat_;
  std::unique_ptr<ProfileModule> profile_;
  std::unique_ptr<SettingsModule> settings_;
};

// $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier.
std::string default_data_dir();
// The host's HTTP allow list, in the order the host names its services.
std::vector<std::string> host_allow_patterns();

}  // namespace orlinde
