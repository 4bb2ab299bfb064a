// Bridge commands of the catalog service:
//   "i18n.getLocale"  {}                 → {"locale": "zh-CN"|"en"}
//   "i18n.setLocale"  {"locale": "en"}   → {"locale": ...}; UnsupportedLocaleError otherwise
//   "i18n.catalogs"   {}                 → {"zh-CN": tree, "en": tree}
// and the event "i18n.localeChanged" {"locale": ...}, sent on every change of
// the locale, whoever made it.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "i18n/catalog.hpp"

namespace orlinde {

struct I18nCommand {
  std::string name;
  Bridge::Handler handler;
};

// The commands above, bound to `catalog` (which must outlive them).
std::vector<I18nCommand> i18n_commands(Catalog& catalog);

// Calls `emit("i18n.localeChanged", {"locale": ...})` on every locale change.
// Returns the catalog listener id.
size_t forward_locale_changes(Catalog& catalog,
                              std::function<void(const std::string&, const Json&)> emit);

// Adds the commands to the bridge and forwards locale changes as events.
void register_i18n_commands(Bridge& bridge, Catalog& catalog);

}  // namespace orlinde
