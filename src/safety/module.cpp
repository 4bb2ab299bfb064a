/*
 * Builds the safety subsystem in dependency order: first the policy, from the app data folder and
 * the home folder, then the store that wraps it, then the store's commands. The store holds a
 * reference to the policy, and store_ is declared after policy_, so the store is destroyed first.
 */
#include "safety/module.hpp"

#include <glib.h>

#include "platform/host_services.hpp"
#include "safety/commands.hpp"
#include "safety/safety_service.hpp"
#include "safety/safety_store.hpp"

namespace orlinde {

SafetyModule::SafetyModule(AppContext& rt) {
  policy_ = std::make_unique<SafetyService>(rt.store, rt.host.resolve_directory(BaseDirectory::AppData),
                                            g_get_home_dir());
  store_ = std::make_unique<SafetyStore>(rt.store, *policy_);
  register_safety_commands(rt.bridge, *store_);
}

SafetyModule::~SafetyModule() = default;

}  // namespace orlinde
