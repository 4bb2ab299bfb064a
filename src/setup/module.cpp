/*
 * Builds the setup subsystem's services in dependency order, each taking references to objects
 * made before it, and registers their bridge commands as it goes. One `SetupPlatform`, read from
 * the local system, is shared by the detector and the default Docker endpoints. The onboarding
 * flow gets its detection, plan, install and view steps as lambdas that capture raw pointers to
 * this module's own services, so they stay valid only while the module lives. The destructor tears
 * everything down in reverse order of construction.
 */
#include "setup/module.hpp"

#include "app/local_store.hpp"
#include "bridge/bridge.hpp"
#include "platform/worker_pool.hpp"
#include "safety/module.hpp"
#include "safety/safety_service.hpp"
#include "safety/safety_store.hpp"
#include "setup/auto_tasks.hpp"
#include "setup/commands.hpp"
#include "setup/detector.hpp"
#include "setup/docker_container_service.hpp"
#include "setup/docker_guide.hpp"
#include "setup/install_queue.hpp"
#include "setup/installers.hpp"
#include "setup/manifest.hpp"
#include "setup/onboarding.hpp"
#include "setup/setup_service.hpp"

namespace orlinde {

SetupModule::SetupModule(AppContext& rt, SafetyModule& safety, Options options) {
  SetupPlatform platform = local_setup_platform();
  detector_ = std::make_unique<SystemDetector>(SystemDetector::Deps{rt.host, platform, options.appDataDir});
  manifest_ = std::make_unique<InstallerManifest>(rt.loop, rt.workers, options.appDataDir);
  LocalStore* store = &rt.store;
  ToolInstallers::Deps deps{rt.loop, rt.workers, rt.host, rt.http, *manifest_, *detector_, options.appDataDir};
  // Only a non-empty list replaces `deps.pins`; an empty one leaves the value `Deps` already
  // holds.
  if (!options.pins.empty()) deps.pins = options.pins;
  // The sources are read from the store on every call, not once here, so a mirror the user sets
  // later applies at the next download. A missing key or text that does not parse falls back to
  // `setup_sources_from_json` of an empty `Json`.
  deps.sources = [store] {
    auto text = store->getItem(kSetupSourcesKey);
    auto parsed = text ? parse_json(*text) : std::nullopt;
    return setup_sources_from_json(parsed ? *parsed : Json());
  };
  installers_ = std::make_unique<ToolInstallers>(std::move(deps));
  // Order matters: the queue needs the installers and the manifest, and the service needs the
  // queue.
  queue_ = std::make_unique<InstallQueue>(rt.loop, *installers_, *manifest_);
  service_ = std::make_unique<SetupService>(rt.loop, *detector_, *installers_, *queue_);
  register_setup_commands(rt.bridge, *service_);

  SystemDetector* detector = detector_.get();
  SetupService* service = service_.get();
  ToolInstallers* installers = installers_.get();
  SafetyModule* safetyModule = &safety;
  onboarding_ = std::make_unique<OnboardingService>(OnboardingService::Deps{
      rt.loop,
      rt.store,
      safety.policy(),
      rt.host,
      [detector]() -> Task<HardwareInfo> { co_return co_await detector->detect_hardware(); },
      [detector]() -> Task<std::vector<SoftwareStatus>> { co_return co_await detector->detect_software(); },
      [detector]() -> Task<SystemReport> { co_return co_await detector->detect_system(); },
      [installers]() -> Task<Json> { co_return co_await installers->plan(); },
      [service]() -> Task<QueueSummary> { co_return co_await service->install(); },
      [service] { return service->view(); },
      [safetyModule] {
        // The seeded safety record must take effect at the next check.
        safetyModule->store().reload();
        safetyModule->policy().invalidate_safety_config();
      },
  });
  OnboardingService* onboarding = onboarding_.get();
  // The onboarding view embeds the setup service's install state, so every change there bumps the
  // onboarding revision and re-announces it.
  service_->addChangeListener([onboarding](const Json&) { onboarding->installChanged(); });
  register_onboarding_commands(rt.bridge, *onboarding_, rt.store);

  autoTasks_ = std::make_unique<AutoTaskService>(
      AutoTaskService::Deps{rt.loop, rt.store, safety.policy(), rt.host, rt.http, rt.random});
  register_auto_task_commands(rt.bridge, *autoTasks_);

  dockerProbes_ = std::make_unique<WorkerPool>(rt.loop, 1);
  docker_ = std::make_unique<DockerEngine>(DockerEngine::Deps{
      rt.loop, *dockerProbes_, rt.http, options.dockerEndpoints.value_or(default_docker_endpoints(platform))});
  containers_ = std::make_unique<DockerContainerService>(*docker_, rt.store);
  Bridge* bridge = &rt.bridge;
  dockerGuide_ = std::make_unique<DockerGuide>(DockerGuide::Deps{
      rt.loop, *docker_, *containers_, platform.os,
      [bridge](const Json& view) { bridge->emit("docker.guideChanged", view); }});
  register_docker_commands(rt.bridge, *docker_, *dockerGuide_);
}

// Each service is reset before the objects it was handed references to, for example `queue_`
// before `installers_` and `manifest_`. Spelling the order out keeps teardown correct even if the
// member declarations are reordered.
SetupModule::~SetupModule() {
  dockerGuide_.reset();
  containers_.reset();
  docker_.reset();
  dockerProbes_.reset();
  autoTasks_.reset();
  onboarding_.reset();
  service_.reset();
  queue_.reset();
  installers_.reset();
  manifest_.reset();
  detector_.reset();
}

}  // namespace orlinde
