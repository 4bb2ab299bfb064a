#include "setup/commands.hpp"

#include "bridge/bridge.hpp"
#include "setup/detector.hpp"
#include "setup/docker_guide.hpp"
#include "setup/setup_service.hpp"

namespace orlinde {

void register_setup_commands(Bridge& bridge, SetupService& service) {
  service.onChange([&bridge](const Json& view) { bridge.emit("setup.progressChanged", view); });
  SetupService* s = &service;
  bridge.add("setup.progress", [s](Json) -> Task<Json> { co_return s->view(); });
  bridge.add("setup.install", [s](Json) -> Task<Json> {
    s->start();
    co_return s->view();
  });
  bridge.add("setup.retry", [s](Json args) -> Task<Json> {
    // The row runs on; its progress arrives through the change event.
    s->startRetry(arg_string(args, "component"));
    co_return s->view();
  });
  bridge.add("setup.dismissNotification", [s](Json args) -> Task<Json> {
    if (args.is_object() && args.contains("timestamp") && args["timestamp"].is_number_integer())
      s->dismiss_notification(args["timestamp"].get<int64_t>());
    co_return s->view();
  });
  bridge.add("setup.detect", [s](Json) -> Task<Json> { co_return to_json(co_await s->detect()); });
  bridge.add("setup.plan", [s](Json) -> Task<Json> { co_return co_await s->plan(); });
}

void register_docker_commands(Bridge& bridge, DockerEngine& engine, DockerGuide& guide) {
  DockerEngine* e = &engine;
  DockerGuide* g = &guide;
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
  bridge.add("docker.skip", [g](Json) -> Task<Json> { co_return Json{{"navigate", g->skip()}}; });
  bridge.add("docker.startUsing", [g](Json) -> Task<Json> { co_return Json{{"navigate", g->startUsing()}}; });
}

}  // namespace orlinde
