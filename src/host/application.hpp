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
#include "platform/instance_lock.hpp"
#include "platform/random.hpp"
#include "platform/worker_pool.hpp"
#include "setup/downloads.hpp"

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
class SetupModule;
class SettingsModule;

class Application {
 public:
  struct Options {
    std::string dataDir;  // empty: the per-user application data directory
    std::vector<std::string> argv;  // for relaunch
    std::string platformText;       // empty: this machine's OS description
    // The data folder's instance lock when the host took it already (the
    // desktop does, to raise a running window instead); else taken here.
    std::shared_ptr<InstanceLock> instanceLock;
    std::vector<PinnedDownload> setupPins;  // empty: the built-in table
    std::string invokeKey;  // the pages' bridge key; empty: a new one
    // Where updates come from and what they replace; empty: the built-in
    // release settings and this program. A loopback http endpoint is taken
    // only when it is given here (a local update server).
    std::string updateEndpoint;
    std::string updatePublicKey;
    std::string updateProgramPath;
    // Set in the environment of the program an update restarts, and of
    // nothing else this program starts.
    std::vector<std::pair<std::string, std::string>> restartEnvironment;
  };

  // Throws InstanceRunningError when another instance uses the data folder.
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
  SetupModule& setup() { return *setup_; }
  SettingsModule& settings() { return *settings_; }
  const std::string& dataDir() const { return dataDir_; }

 private:
  EventLoop& loop_;
  std::string dataDir_;
  // Released last: nothing of this instance may still write once another starts.
  std::shared_ptr<InstanceLock> lock_;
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
  std::unique_ptr<SetupModule> setup_;
  std::unique_ptr<SettingsModule> settings_;
};

// $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier.
std::string default_data_dir();
// The host's HTTP allow list, in the order the host names its services.
std::vector<std::string> host_allow_patterns();

}  // namespace orlinde
