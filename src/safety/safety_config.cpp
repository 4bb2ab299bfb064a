/*
 * Converts the safety record between its struct and its stored JSON, and supplies the defaults,
 * folder canonicalisation, level presets and the value vocabularies. Reading runs store text →
 * parse_json → safety_config_from_json, which lays the known members over the defaults and
 * collects every other key into extra. to_json writes the known members and then extra, so unknown
 * members survive a read, change and write. The is_known_* predicates are what the commands
 * validate against.
 */
#include "safety/safety_config.hpp"

#include "app/local_store.hpp"
#include "safety/normalize_path.hpp"

namespace orlinde {

namespace {

// Keys listed here are read into fields; every other stored key is copied into extra.
constexpr const char* kKnownMembers[] = {"level", "fileAccess", "networkAccess", "configured",
                                         "projectDirectory"};

bool is_known_member(const std::string& key) {
  for (const char* k : kKnownMembers)
    if (key == k) return true;
  return false;
}

// A value of the wrong type is kept as its JSON text: it matches no known
// level, which is what the checks would make of the raw value anyway.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// extra is compared too, so a reload that changes only an unknown member still counts as a change.
bool SafetyConfig::operator==(const SafetyConfig& o) const {
  return level == o.level && fileAccess == o.fileAccess && networkAccess == o.networkAccess &&
         configured == o.configured && projectDirectory == o.projectDirectory && extra == o.extra;
}

// Example: "/home/u/proj//" gives "/home/u/proj/"; an empty or "/" input gives "/", which callers
// refuse.
std::string canonical_folder(std::string_view dir) {
  return normalize_path(dir) + "/";
}

std::string default_project_directory(std::string_view homeDir) {
  // The home folder is normalised first, so a trailing "/" on it does not double the separator
  // before the fixed subfolder.
  std::string home = normalize_path(homeDir);
  return home + "/Company/project/";
}

SafetyConfig default_safety_config(std::string_view homeDir) {
  SafetyConfig c;
  c.projectDirectory = default_project_directory(homeDir);
  return c;
}

Json to_json(const SafetyConfig& c) {
  Json out = Json::object();
  out["level"] = c.level;
  out["fileAccess"] = c.fileAccess;
  out["networkAccess"] = c.networkAccess;
  out["configured"] = c.configured;
  out["projectDirectory"] = c.projectDirectory;
  // Written after the known members. A known name never reaches extra, because
  // safety_config_from_json filters those keys out.
  for (auto it = c.extra.begin(); it != c.extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

SafetyConfig safety_config_from_json(const Json& stored, const SafetyConfig& defaults) {
  SafetyConfig c = defaults;
  if (!stored.is_object()) return c;
  if (auto it = stored.find("level"); it != stored.end()) c.level = as_text(*it);
  if (auto it = stored.find("fileAccess"); it != stored.end()) c.fileAccess = as_text(*it);
  if (auto it = stored.find("networkAccess"); it != stored.end()) c.networkAccess = as_text(*it);
  // Only a JSON true sets configured; false, the string "true" or a number all read as false.
  if (auto it = stored.find("configured"); it != stored.end()) c.configured = it->is_boolean() && it->get<bool>();
  // An empty folder would make the prefix "/", admitting the whole disk, and
  // a relative one depends on where the program runs: keep the default.
  if (auto it = stored.find("projectDirectory"); it != stored.end() && it->is_string()) {
    std::string dir = canonical_folder(it->get<std::string>());
    // canonical_folder always ends in "/", so dir is never empty. A relative "a/b" becomes "a/b/"
    // and is dropped in favour of the default.
    if (dir != "/" && dir.front() == '/') c.projectDirectory = std::move(dir);
  }
  // extra is replaced rather than merged with the defaults' extra, so only the stored record's
  // unknown members are kept.
  c.extra = Json::object();
  for (auto it = stored.begin(); it != stored.end(); ++it)
    if (!is_known_member(it.key())) c.extra[it.key()] = it.value();
  return c;
}

std::optional<SafetyConfig> read_stored_safety_config(LocalStore& store, const SafetyConfig& defaults) {
  std::optional<std::string> text = store.getItem(kSafetyConfigKey);
  if (!text) return std::nullopt;
  std::optional<Json> parsed = parse_json(*text);
  // A parse failure or a non-object reads as absent, so callers fall back to the defaults. An
  // object with no known members still yields a record: the defaults plus extra.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return safety_config_from_json(*parsed, defaults);
}

// For "custom" the record's current access values are left in place; callers use the false return
// to supply their own.
bool apply_level_preset(SafetyConfig& c, std::string_view level) {
  if (level == "basic") {
    c.fileAccess = "all";
    c.networkAccess = "all";
  } else if (level == "standard") {
    c.fileAccess = "project";
    c.networkAccess = "api";
  } else if (level == "strict") {
    c.fileAccess = "app";
    c.networkAccess = "local";
  } else {
    return false;
  }
  return true;
}

bool is_known_level(std::string_view v) {
  return v == "basic" || v == "standard" || v == "strict" || v == "custom";
}
bool is_known_file_access(std::string_view v) { return v == "all" || v == "project" || v == "app"; }
bool is_known_network_access(std::string_view v) { return v == "all" || v == "api" || v == "local"; }

}  // namespace orlinde
