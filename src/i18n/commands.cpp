/*
 * Adds each i18n command to the bridge, then a catalog listener that emits every locale change as
 * a bridge event.
 */
#include "i18n/commands.hpp"

namespace orlinde {

void register_i18n_commands(Bridge& bridge, Catalog& catalog) {
  for (auto& command : i18n_commands(catalog)) bridge.add(command.name, std::move(command.handler));
  forward_locale_changes(catalog, [&bridge](const std::string& event, const Json& payload) {
    bridge.emit(event, payload);
  });
}

}  // namespace orlinde
