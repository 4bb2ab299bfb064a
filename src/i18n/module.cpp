/*
 * Builds the built-in catalog and wires its commands into the bridge.
 */
#include "i18n/module.hpp"

#include "i18n/commands.hpp"

namespace orlinde {

I18nModule::I18nModule(AppContext& ctx) { register_i18n_commands(ctx.bridge, catalog_); }

}  // namespace orlinde
