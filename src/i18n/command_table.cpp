// The command handlers, kept apart from the Bridge registration so that they
// can be exercised without the bridge library.
#include <utility>

#include "i18n/commands.hpp"

namespace orlinde {
namespace {

Json locale_payload(const Catalog& catalog) { return Json{{"locale", catalog.current_locale()}}; }

// Handlers are plain functions of their arguments: the coroutine frame owns
// copies, so nothing dangles if the bridge replaces its handler meanwhile.
Task<Json> get_locale(Catalog* catalog) { co_return locale_payload(*catalog); }

Task<Json> set_locale(Catalog* catalog, Json args) {
  const Json* locale = args.is_object() && args.contains("locale") ? &args.at("locale") : nullptr;
  if (!locale || !locale->is_string()) {
    throw UnsupportedLocaleError(locale ? locale->dump() : std::string());
  }
  catalog->set_locale(locale->get<std::string>());
  co_return locale_payload(*catalog);
}

Task<Json> catalogs(Catalog* catalog) {
  co_return Json{{std::string(kLocaleZhCN), catalog->tree(kLocaleZhCN)},
                 {std::string(kLocaleEn), catalog->tree(kLocaleEn)}};
}

}  // namespace

std::vector<I18nCommand> i18n_commands(Catalog& catalog) {
  Catalog* c = &catalog;
  return {
      {"i18n.getLocale", [c](Json) { return get_locale(c); }},
      {"i18n.setLocale", [c](Json args) { return set_locale(c, std::move(args)); }},
      {"i18n.catalogs", [c](Json) { return catalogs(c); }},
  };
}

size_t forward_locale_changes(Catalog& catalog,
                              std::function<void(const std::string&, const Json&)> emit) {
  return catalog.addListener([emit = std::move(emit)](const std::string& locale) {
    emit("i18n.localeChanged", Json{{"locale", locale}});
  });
}

}  // namespace orlinde
