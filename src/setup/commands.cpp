#include "setup/commands.hpp"

#include "bridge/bridge.hpp"
#include "setup/detector.hpp"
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

}  // namespace orlinde
