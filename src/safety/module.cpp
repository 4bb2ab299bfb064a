#include "safety/module.hpp"

#include <glib.h>

#include "platform/host_services.hpp"
#include "safety/commands.hpp"
#include "safety/safety_service.hpp"
#include "safety/safety_store.hpp"

namespace orlinde {

namespace {

struct SafetyModule : Module {
  std::unique_ptr<SafetyService> policy;
  std::unique_ptr<SafetyStore> store;
};

}  // namespace

std::unique_ptr<Module> make_safety_module(AppContext& ctx) {
  auto m = std::make_unique<SafetyModule>();
  m->policy = std::make_unique<SafetyService>(ctx.store, ctx.host.resolve_directory(BaseDirectory::AppData),
                                              g_get_home_dir());
  m->store = std::make_unique<SafetyStore>(ctx.store, *m->policy);
  ctx.safety = m->policy.get();
  ctx.safetyStore = m->store.get();
  register_safety_commands(ctx.bridge, *m->store);
  return m;
}

}  // namespace orlinde
