/*
 * Builds the program at startup: it settles the data directory, takes or is given the
 * single-instance lock, starts logging, then creates the worker pool, HTTP client, host services,
 * local store, secret store and bridge. These are gathered into one AppContext that every feature
 * module receives, and each module is built after the modules it takes. The destructor tears
 * modules down in reverse and flushes the log last.
 */
#include "host/application.hpp"

#include <cstdlib>

#include "agents/chat_module.hpp"
#include "agents/group_chat_module.hpp"
#include "agents/module.hpp"
#include "app/app_module.hpp"
#include "host/app_identity.hpp"
#include "i18n/module.hpp"
#include "knowledge/module.hpp"
#include "logging/logger.hpp"
#include "models/module.hpp"
#include "platform/fs_ops.hpp"
#include "platform/real_host.hpp"
#include "profile/module.hpp"
#include "safety/endpoints.hpp"
#include "safety/module.hpp"
#include "safety/safety_service.hpp"
#include "safety/safety_store.hpp"
#include "setup/docker_container_service.hpp"
#include "setup/module.hpp"
#include "settings/module.hpp"

namespace orlinde {

std::string default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  // XDG_DATA_HOME counts only when absolute; a relative value such as "data" falls back to
  // $HOME/.local/share, and an unset or empty HOME to /tmp/.local/share.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share";
  }
  return base + "/" + app_identity::kIdentifier;
}

std::vector<std::string> host_allow_patterns() {
  auto s = [](std::string_view v) { return std::string(v); };
  return {
      s(endpoints::kDeepSeekBase),
      s(endpoints::kDeepSeekBase) + "/**",
      s(endpoints::kGatewayBase),
      s(endpoints::kGatewayBase) + "/**",
      "http://localhost:8000",
      "http://localhost:8000/**",
      "http://127.0.0.1:8000",
      "http://127.0.0.1:8000/**",
      s(endpoints::kDashScopeBase) + "/**",
      s(endpoints::kOpenAiBase) + "/**",
      s(endpoints::kAnthropicBase) + "/**",
      s(endpoints::kGoogleGenerativeLanguageBase) + "/**",
      std::string(app_identity::kPythonDistributionSite) + "/**",
      std::string(app_identity::kNodeDistributionSite) + "/**",
  };
}

Application::Application(EventLoop& loop, Options opts) : loop_(loop) {
  dataDir_ = opts.dataDir.empty() ? default_data_dir() : opts.dataDir;
  // Created first because the lock, logs, store and secrets file all live inside it.
  fs::make_dir(dataDir_, true);
  lock_ = opts.instanceLock;
  if (!lock_) lock_ = InstanceLock::acquire(dataDir_);
  logSink_ = std::make_shared<LogSink>(dataDir_ + "/logs");
  LogSink::setGlobal(logSink_);
  Logger log("app");

  workers_ = std::make_unique<WorkerPool>(loop_, 2);
  http_ = make_curl_http_client(loop_);
  // The platform key is left empty: the updater takes this machine's.
  UpdateConfig update{app_identity::kVersion, app_identity::kUpdateEndpoint, app_identity::kUpdatePublicKey};
  // A custom update endpoint also turns on allowLoopbackHttp; the public key and program path are
  // overridden independently.
  if (!opts.updateEndpoint.empty()) {
    update.endpoint = opts.updateEndpoint;
    update.allowLoopbackHttp = true;
  }
  if (!opts.updatePublicKey.empty()) update.publicKeyBase64 = opts.updatePublicKey;
  if (!opts.updateProgramPath.empty()) update.programPath = opts.updateProgramPath;
  auto host = std::make_unique<RealHostServices>(loop_, *workers_, *http_, dataDir_, AllowList(host_allow_patterns()),
                                                update, opts.argv);
  host->setRestartEnvironment(std::move(opts.restartEnvironment));
  host_ = std::move(host);

  auto opened = LocalStore::open(dataDir_ + "/localstore.sqlite3");
  // A store that could not be opened is not fatal: it was moved aside, a fresh one is used, and
  // the move is logged.
  if (opened.movedAsideTo) {
    log.error("The local store could not be opened; the damaged file was kept at " + *opened.movedAsideTo +
              " and a fresh store was started.");
  }
  store_ = std::move(opened.store);
  secrets_ = make_platform_secret_store(dataDir_ + "/secrets.json");
  // A supplied invoke key is used as is; otherwise a fresh random one is made each run.
  bridge_ = std::make_unique<Bridge>(opts.invokeKey.empty() ? make_invoke_key() : opts.invokeKey);
  // AppContext holds references to the services above, so they must exist first and outlive every
  // module.
  ctx_ = std::unique_ptr<AppContext>(
      new AppContext{loop_, *workers_, *host_, *http_, *store_, *secrets_, *bridge_, random_});

  std::string platform = opts.platformText.empty() ? local_platform_text() : opts.platformText;
  i18n_ = std::make_unique<I18nModule>(*ctx_);
  safety_ = std::make_unique<SafetyModule>(*ctx_);
  // The hook captures the raw I18nModule pointer; the destructor resets i18n_ after app_ and
  // settings_, so the pointer outlives both.
  AppModule::Hooks hooks{[i18n = i18n_.get()] { return i18n->catalog().current_locale(); }};
  app_ = std::make_unique<AppModule>(*ctx_, std::move(hooks), platform);
  models_ = std::make_unique<ModelsModule>(*ctx_, *safety_);
  knowledge_ = std::make_unique<KnowledgeModule>(*ctx_, *safety_);
  agents_ = std::make_unique<AgentsModule>(*ctx_);
  chat_ = std::make_unique<ChatModule>(*ctx_, *models_, *knowledge_);
  // Needs the models module's deepseek() and the chat module's knowledge switch, so both are built
  // before it.
  groupChat_ = std::make_unique<GroupChatModule>(*ctx_, models_->deepseek(), chat_->knowledgeSwitch());
  profile_ = std::make_unique<ProfileModule>(*ctx_, *safety_, *knowledge_, *agents_);
  setup_ = std::make_unique<SetupModule>(*ctx_, *safety_, SetupModule::Options{dataDir_, std::move(opts.setupPins)});
  SettingsModule::Hooks settingsHooks{[i18n = i18n_.get()] { return i18n->catalog().current_locale(); },
                                      setup_->containers()};
  settings_ = std::make_unique<SettingsModule>(*ctx_, *models_, *knowledge_, *chat_, std::move(settingsHooks));
}

Application::~Application() {
  // Reverse order of creation: a module goes before the services it uses.
  settings_.reset();
  setup_.reset();
  profile_.reset();
  groupChat_.reset();
  chat_.reset();
  agents_.reset();
  knowledge_.reset();
  models_.reset();
  app_.reset();
  safety_.reset();
  i18n_.reset();
  // Flushed after every module is gone, so messages logged during teardown are written too.
  if (logSink_) logSink_->flush();
}

}  // namespace orlinde
