// The message catalogs and the catalog service. Every page text is looked up
// by a dotted key ("groupChat.title") in the Simplified Chinese ("zh-CN") or
// English ("en") catalog, with named "{placeholders}" filled from a JSON object.
// A key missing in the current locale falls back to English, then to the key
// itself, so a gap in a catalog shows up on screen instead of as a blank.
// The locale lives in memory only: every run starts in "zh-CN".
// Thread: loop thread only (the built-in trees are immutable and safe anywhere).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace orlinde {

inline constexpr std::string_view kLocaleZhCN = "zh-CN";
inline constexpr std::string_view kLocaleEn = "en";

// Raised by `set_locale` for anything but "zh-CN" or "en".
class UnsupportedLocaleError : public Error {
 public:
  explicit UnsupportedLocaleError(const std::string& locale)
      : Error("不支持的语言: " + locale, "UNSUPPORTED_LOCALE"), locale_(locale) {}
  std::string name() const override { return "UnsupportedLocaleError"; }
  void addFields(Json& out) const override { out["locale"] = locale_; }

 private:
  std::string locale_;
};

// The embedded catalogs: raw JSON text exactly as in src/i18n/<locale>.json,
// and the parsed tree (parsed once). Unknown locales give an empty text / null.
std::string_view builtin_catalog_text(std::string_view locale);
const Json& builtin_catalog(std::string_view locale);

// Dotted paths of every text (string leaf) of a catalog tree, in tree order.
std::vector<std::string> catalog_keys(const Json& tree);

// The text at a dotted path, or nullptr when the path does not end at a string.
const std::string* find_text(const Json& tree, std::string_view key);

// Replaces each "{name}" whose name is a member of `values` by that value as
// text (strings as they are, numbers in plain decimal, booleans "true"/"false",
// null as nothing). Unknown or malformed placeholders stay as written, and
// inserted values are not scanned again.
std::string interpolate(std::string_view text, const Json& values);

class Catalog {
 public:
  using Listener = std::function<void(const std::string& locale)>;

  // The built-in catalogs.
  Catalog();
  // Given trees, for callers that bring their own (tests, previews).
  Catalog(Json zhCN, Json en);

  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The text for the current locale with its placeholders filled.
  std::string translate(std::string_view key, const Json& values = Json::object()) const;

  // Switches the locale; listeners hear of an actual change only.
  // Throws UnsupportedLocaleError for anything but "zh-CN" or "en".
  void set_locale(std::string_view locale);
  const std::string& current_locale() const { return locale_; }

  // Listeners are called after the switch, in the order they were added.
  // The returned id removes the listener again.
  size_t addListener(Listener listener);
  void removeListener(size_t id);

  // The tree of a locale ("zh-CN" or "en"); null for any other.
  const Json& tree(std::string_view locale) const;

 private:
  Json zhCN_;
  Json en_;
  std::string locale_{kLocaleZhCN};
  std::map<size_t, Listener> listeners_;
  size_t nextListener_ = 1;
};

}  // namespace orlinde
