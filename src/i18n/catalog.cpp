/*
 * Holds the catalog lookups and the Catalog service. The two embedded JSON catalogs are parsed
 * once into function-local statics, and each Catalog copies them into its own zhCN_ and en_ trees.
 * translate walks a dotted key through the current locale's tree with find_text, falls back to the
 * English tree and then to the key itself, and fills placeholders with interpolate. set_locale
 * checks and records the locale, then calls the listeners added through addListener in ascending
 * id order.
 */
#include "i18n/catalog.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "i18n/catalog_data.hpp"

namespace orlinde {
namespace {

// Placeholder names are ASCII letters, digits and underscore only; a '{' followed by anything else
// is copied through as text.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string plain_decimal(double v) {
  // NaN and infinities give an empty string, so such a value fills its placeholder with nothing.
  if (!std::isfinite(v)) return "";
  // Shortest round-trip digits in fixed notation: 1e21 reads as digits, not
  // as an exponent, and 0.1 stays "0.1".
  char buf[400];
  // 400 bytes hold the longest fixed forms: about 309 integer digits for the largest doubles, or
  // some 326 characters for the smallest subnormals.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "";
  return std::string(buf, res.ptr);
}

std::string value_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return plain_decimal(v.get<double>());
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "";
    // Arrays and objects reach the default and are inserted as their JSON dump.
    default: return v.dump();
  }
}

// Depth-first in the tree's own iteration order. Number, boolean, array and null leaves are
// skipped, so only texts are listed; e.g. {"a":{"b":"x","c":1}} gives just "a.b".
void collect_keys(const Json& node, const std::string& prefix, std::vector<std::string>& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object()) {
      collect_keys(*it, path, out);
    } else if (it->is_string()) {
      out.push_back(std::move(path));
    }
  }
}

Json parse_builtin(std::string_view locale) {
  auto parsed = parse_json(builtin_catalog_text(locale));
  // The embedded text is checked by the tests; a broken build still runs,
  // showing keys instead of texts.
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

}  // namespace

std::string_view builtin_catalog_text(std::string_view locale) {
  if (locale == kLocaleZhCN) return catalog_data::kZhCN;
  if (locale == kLocaleEn) return catalog_data::kEn;
  return {};
}

// Each built-in catalog is parsed on the first call only; later calls return references to the
// same immutable trees.
const Json& builtin_catalog(std::string_view locale) {
  static const Json zh = parse_builtin(kLocaleZhCN);
  static const Json en = parse_builtin(kLocaleEn);
  static const Json none;
  if (locale == kLocaleZhCN) return zh;
  if (locale == kLocaleEn) return en;
  return none;
}

std::vector<std::string> catalog_keys(const Json& tree) {
  std::vector<std::string> out;
  if (tree.is_object()) collect_keys(tree, "", out);
  return out;
}

// Looks up one segment per loop in the current object; a non-object on the way or a missing member
// gives nullptr. Example: "a.b" in {"a":{"b":"x"}} finds "a", then "b", and returns a pointer into
// the tree, valid while the tree lives; "a" alone gives nullptr because its node is an object.
const std::string* find_text(const Json& tree, std::string_view key) {
  const Json* node = &tree;
  size_t start = 0;
  while (true) {
    if (!node->is_object()) return nullptr;
    size_t dot = key.find('.', start);
    std::string_view seg = key.substr(start, dot == std::string_view::npos ? key.npos : dot - start);
    auto it = node->find(std::string(seg));
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return node->is_string() ? &node->get_ref<const std::string&>() : nullptr;
}

std::string interpolate(std::string_view text, const Json& values) {
  // Without values to insert, or without any '{', the text comes back unchanged.
  if (!values.is_object() || values.empty() || text.find('{') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      size_t j = i + 1;
      while (j < text.size() && is_name_char(text[j])) ++j;
      // A placeholder needs at least one name character and a '}' right after the name; "{}" or
      // "{a b}" is copied character by character.
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        auto it = values.find(std::string(text.substr(i + 1, j - i - 1)));
        if (it != values.end()) {
          out += value_text(*it);
          // Scanning resumes in the source text after the '}', so the inserted value is never
          // scanned for placeholders.
          i = j + 1;
          continue;
        }
      }
    }
    // Unknown or malformed placeholders land here and copy only the '{', so the scan continues
    // inside the name; "{x}" without a member x comes out unchanged.
    out += text[i++];
  }
  return out;
}

Catalog::Catalog() : Catalog(builtin_catalog(kLocaleZhCN), builtin_catalog(kLocaleEn)) {}

Catalog::Catalog(Json zhCN, Json en) : zhCN_(std::move(zhCN)), en_(std::move(en)) {}

std::string Catalog::translate(std::string_view key, const Json& values) const {
  // locale_ is always "zh-CN" or "en": it starts as "zh-CN" and set_locale rejects anything else.
  const std::string* text = find_text(tree(locale_), key);
  if (!text) text = find_text(en_, key);
  if (!text) return std::string(key);
  return interpolate(*text, values);
}

void Catalog::set_locale(std::string_view locale) {
  if (locale != kLocaleZhCN && locale != kLocaleEn) throw UnsupportedLocaleError(std::string(locale));
  // Setting the current locale again calls no listener.
  if (locale == locale_) return;
  locale_ = std::string(locale);
  // A copy, so that a listener may add or remove listeners while it runs.
  auto listeners = listeners_;
  for (auto& [id, listener] : listeners) {
    // A listener removed by an earlier one in this round is skipped; one added during the round is
    // first called on the next change.
    if (listeners_.count(id)) listener(locale_);
  }
}

size_t Catalog::addListener(Listener listener) {
  // Ids start at 1 and only grow, so std::map order is the order of adding and a removed id is not
  // reused.
  size_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// An unknown id is ignored.
void Catalog::removeListener(size_t id) { listeners_.erase(id); }

const Json& Catalog::tree(std::string_view locale) const {
  static const Json none;
  if (locale == kLocaleZhCN) return zhCN_;
  if (locale == kLocaleEn) return en_;
  return none;
}

}  // namespace orlinde
