#include "host/application.hpp"

#include <cstdlib>

#include "app/first_run.hpp"
#include "app/store_json.hpp"
#include "host/app_identity.hpp"
#include "logging/logger.hpp"
#include "platform/fs_ops.hpp"
#include "platform/real_host.hpp"
#include "safety/endpoints.hpp"

#if __has_include("safety/module.hpp")
#include "safety/module.hpp"
#include "safety/safety_service.hpp"
#include "safety/safety_store.hpp"
#define ORLINDE_HAVE_SAFETY 1
#endif
#if __has_include("models/module.hpp")
#include "models/module.hpp"
#define ORLINDE_HAVE_MODELS 1
#endif
#if __has_include("knowledge/module.hpp")
#include "knowledge/module.hpp"
#define ORLINDE_HAVE_KNOWLEDGE 1
#endif
#if __has_include("agents/module.hpp")
#include "agents/module.hpp"
#define ORLINDE_HAVE_AGENTS 1
#endif
#if __has_include("i18n/module.hpp")
#include "i18n/module.hpp"
#define ORLINDE_HAVE_I18N 1
#endif

namespace orlinde {

std::string default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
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
  fs::make_dir(dataDir_, true);
  logSink_ = std::make_shared<LogSink>(dataDir_ + "/logs");
  LogSink::setGlobal(logSink_);
  Logger log("app");

  workers_ = std::make_unique<WorkerPool>(loop_, 2);
  http_ = make_curl_http_client(loop_);
  UpdateConfig update{app_identity::kVersion, app_identity::kUpdateEndpoint, app_identity::kUpdatePublicKey,
                      "linux-x86_64"};
  host_ = std::make_unique<RealHostServices>(loop_, *workers_, *http_, dataDir_, AllowList(host_allow_patterns()),
                                             update, opts.argv);

  auto opened = LocalStore::open(dataDir_ + "/localstore.sqlite3");
  if (opened.movedAsideTo) {
    log.error("The local store could not be opened; the damaged file was kept at " + *opened.movedAsideTo +
              " and a fresh store was started.");
  }
  store_ = std::move(opened.store);
  secrets_ = make_platform_secret_store(dataDir_ + "/secrets.json");
  bridge_ = std::make_unique<Bridge>(make_invoke_key());
  ctx_ = std::unique_ptr<AppContext>(
      new AppContext{loop_, *workers_, *host_, *http_, *store_, *secrets_, *bridge_, random_});

  std::string platform = opts.platformText.empty() ? local_platform_text() : opts.platformText;
  device_ = std::make_unique<DeviceIdentityService>(*store_, [this] { return loop_.now(); }, platform);
  registerAppCommands();
#ifdef ORLINDE_HAVE_I18N
  modules_.push_back(make_i18n_module(*ctx_));
#endif
#ifdef ORLINDE_HAVE_SAFETY
  modules_.push_back(make_safety_module(*ctx_));
#endif
#ifdef ORLINDE_HAVE_MODELS
  modules_.push_back(make_models_module(*ctx_));
#endif
#ifdef ORLINDE_HAVE_KNOWLEDGE
  modules_.push_back(make_knowledge_module(*ctx_));
#endif
#ifdef ORLINDE_HAVE_AGENTS
  modules_.push_back(make_agents_module(*ctx_));
#endif
}

Application::~Application() {
  modules_.clear();
  if (logSink_) logSink_->flush();
}

void Application::registerAppCommands() {
  bridge_->add("app.bootstrap", [this](Json) -> Task<Json> {
    Json out = Json::object();
    auto marker = store_->getItem(kOnboardingCompletedKey);
    out["onboardingMarker"] = marker ? Json(*marker) : Json(nullptr);
    out["locale"] = "zh-CN";
    out["deviceId"] = device_->init_device_identity();
    out["version"] = app_identity::kVersion;
    co_return out;
  });
  bridge_->add("onboarding.skipAll", [this](Json) -> Task<Json> {
    skip_all(*store_);
#ifdef ORLINDE_HAVE_SAFETY
    // The seeded record must take effect at the next check.
    if (ctx_->safetyStore) ctx_->safetyStore->reload();
    if (ctx_->safety) ctx_->safety->invalidate_safety_config();
#endif
    auto marker = store_->getItem(kOnboardingCompletedKey);
    co_return Json{{"onboardingMarker", marker ? Json(*marker) : Json(nullptr)}};
  });
  bridge_->add("device.get", [this](Json) -> Task<Json> { co_return device_->get_device_identity(); });
  bridge_->add("device.rename", [this](Json args) -> Task<Json> {
    std::string name = arg_string(args, "name");
    // Callers trim; an empty name is never stored.
    auto b = name.find_first_not_of(" \t\r\n");
    auto e = name.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) device_->rename_device(name.substr(b, e - b + 1));
    co_return device_->get_device_identity();
  });
}

}  // namespace orlinde
