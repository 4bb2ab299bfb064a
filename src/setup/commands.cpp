/*
 * Connects the setup, onboarding, first-run task and container guide services to the bridge. Each
 * register function first forwards the service's change notifications as a named bridge event,
 * then adds one command per action. Handlers hold raw pointers to the services, and some lambdas
 * hold the bridge by reference, so the services and the bridge must outlive the registered
 * handlers. Many commands act and then answer with the service's current view, so the page gets a
 * fresh state whether or not the event reaches it first.
 */
#include "setup/commands.hpp"

#include <algorithm>

#include "app/first_run.hpp"
#include "app/local_store.hpp"
#include "bridge/bridge.hpp"
#include "setup/auto_tasks.hpp"
#include "setup/detector.hpp"
#include "setup/onboarding.hpp"
#include "setup/docker_guide.hpp"
#include "setup/setup_service.hpp"

namespace orlinde {

void register_setup_commands(Bridge& bridge, SetupService& service) {
  // The listener keeps a reference to the bridge, so the bridge must outlive the service's
  // listener.
  service.addChangeListener([&bridge](const Json& view) { bridge.emit("setup.progressChanged", view); });
  // Each handler copies only this pointer, so the service must outlive every handler the bridge
  // keeps.
  SetupService* s = &service;
  bridge.add("setup.progress", [s](Json) -> Task<Json> { co_return s->view(); });
  bridge.add("setup.install", [s](Json) -> Task<Json> {
    // The answer is the view read right after start() returns, so whatever start set up already
    // shows in the reply.
    s->start();
    co_return s->view();
  });
  bridge.add("setup.retry", [s](Json args) -> Task<Json> {
    // The row runs on; its progress arrives through the change event.
    s->startRetry(arg_string(args, "component"));
    co_return s->view();
  });
  bridge.add("setup.dismissNotification", [s](Json args) -> Task<Json> {
    // Only an integer timestamp is acted on; a missing, string or fractional one skips the
    // dismissal and still answers with the view.
    if (args.is_object() && args.contains("timestamp") && args["timestamp"].is_number_integer())
      s->dismiss_notification(args["timestamp"].get<int64_t>());
    co_return s->view();
  });
  // detect's result goes through to_json, while plan's Json is passed on as it is.
  bridge.add("setup.detect", [s](Json) -> Task<Json> { co_return to_json(co_await s->detect()); });
  bridge.add("setup.plan", [s](Json) -> Task<Json> { co_return co_await s->plan(); });
}

void register_onboarding_commands(Bridge& bridge, OnboardingService& onboarding, LocalStore& store) {
  onboarding.onChange([&bridge](const Json& view) { bridge.emit("onboarding.changed", view); });
  OnboardingService* o = &onboarding;
  LocalStore* st = &store;
  // The frame's gate reads the marker; the page takes it from the answer.
  auto withMarker = [st](Json view) {
    auto m = st->getItem(kOnboardingCompletedKey);
    // A missing marker becomes JSON null, so onboardingMarker is present in every complete and
    // skipAll answer.
    view["onboardingMarker"] = m ? Json(*m) : Json(nullptr);
    return view;
  };
  bridge.add("onboarding.state", [o](Json) -> Task<Json> { co_return o->view(); });
  bridge.add("onboarding.open", [o](Json) -> Task<Json> { co_return o->open(); });
  bridge.add("onboarding.start", [o](Json) -> Task<Json> { co_return o->start(); });
  bridge.add("onboarding.retryDetection", [o](Json) -> Task<Json> { co_return o->retryDetection(); });
  bridge.add("onboarding.skipDetection", [o](Json) -> Task<Json> { co_return o->skipDetection(); });
  bridge.add("onboarding.authorizeScan",
             [o](Json args) -> Task<Json> { co_return o->authorizeScan(arg_string(args, "folder")); });
  bridge.add("onboarding.skipProfile", [o](Json) -> Task<Json> { co_return o->skipProfile(); });
  bridge.add("onboarding.install", [o](Json) -> Task<Json> { co_return o->install(); });
  bridge.add("onboarding.skipInstallation", [o](Json) -> Task<Json> { co_return o->skipInstallation(); });
  // The marker is read after completeOnboarding returns, so the answer shows the stored value as
  // that call left it.
  bridge.add("onboarding.complete",
             [o, withMarker](Json) -> Task<Json> { co_return withMarker(o->completeOnboarding()); });
  bridge.add("onboarding.skipAll", [o, withMarker](Json) -> Task<Json> { co_return withMarker(o->skipAll()); });
}

void register_auto_task_commands(Bridge& bridge, AutoTaskService& tasks) {
  tasks.onChange([&bridge](const Json& view) { bridge.emit("autoTasks.changed", view); });
  AutoTaskService* t = &tasks;
  bridge.add("autoTasks.state", [t](Json) -> Task<Json> { co_return t->view(); });
  bridge.add("autoTasks.open", [t](Json args) -> Task<Json> {
    AutoTaskService::Environment env;
    // A non-object argument keeps the default environment: not desktop, 0 by 0.
    if (args.is_object()) {
      auto d = args.find("desktop");
      // Only a JSON boolean true sets desktop; "true" as a string or 1 as a number leaves it
      // false.
      env.desktop = d != args.end() && d->is_boolean() && d->get<bool>();
      // The screen's size as the page reports it; only shown, never used.
      auto dim = [&args](const char* name) {
        auto it = args.find(name);
        // Integers are clamped in 64 bits before the cast, so -5 gives 0 and 250000 gives 100000;
        // a missing, fractional or non-numeric value gives 0.
        return it != args.end() && it->is_number_integer()
                   ? static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, 100000))
                   : 0;
      };
      env.width = dim("width");
      env.height = dim("height");
    }
    co_return t->open(env);
  });
}

void register_docker_commands(Bridge& bridge, DockerEngine& engine, DockerGuide& guide) {
  DockerEngine* e = &engine;
  DockerGuide* g = &guide;
  // The engine's detection result is converted with to_json and not wrapped in a view.
  bridge.add("docker.detect", [e](Json) -> Task<Json> { co_return to_json(co_await e->detect_docker()); });
  bridge.add("docker.guideOpen", [g](Json) -> Task<Json> {
    g->open();
    co_return g->view();
  });
  bridge.add("docker.guideView", [g](Json) -> Task<Json> { co_return g->view(); });
  bridge.add("docker.guideClose", [g](Json) -> Task<Json> {
    g->close();
    co_return g->view();
  });
  // Registers a command that calls a no-argument guide member through the member pointer and
  // answers with the view; the bridge reference is used only while registering.
  auto action = [&bridge, g](const char* name, void (DockerGuide::*fn)()) {
    bridge.add(name, [g, fn](Json) -> Task<Json> {
      (g->*fn)();
      co_return g->view();
    });
  };
  action("docker.containerize", &DockerGuide::containerize);
  action("docker.showInstall", &DockerGuide::showInstall);
  action("docker.recheck", &DockerGuide::recheck);
  action("docker.build", &DockerGuide::build);
  action("docker.toggleCommands", &DockerGuide::toggleCommands);
  // skip and startUsing answer with where the page goes next, wrapped as navigate, instead of the
  // guide's view.
  bridge.add("docker.skip", [g](Json) -> Task<Json> { co_return Json{{"navigate", g->skip()}}; });
  bridge.add("docker.startUsing", [g](Json) -> Task<Json> { co_return Json{{"navigate", g->startUsing()}}; });
}

}  // namespace orlinde
