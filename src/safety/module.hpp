// The safety subsystem's services for the program: the policy
// (`SafetyService`, set as ctx.safety) and the level holder (`SafetyStore`,
// ctx.safetyStore), with the store's bridge commands registered.
// Thread: loop thread only.
#pragma once

#include <memory>

#include "app/app_context.hpp"

namespace orlinde {

std::unique_ptr<Module> make_safety_module(AppContext& ctx);

}  // namespace orlinde
