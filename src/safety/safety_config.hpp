// `SafetyConfig`: the access level the user chose, as stored under
// "orlinde-safety-config". A stored record is laid over the defaults (missing
// members take their default, unknown members are carried along), so records
// written by older versions or by onboarding's seed read the same way.
// Thread: any (plain data).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace orlinde {

class LocalStore;

inline constexpr const char* kSafetyConfigKey = "orlinde-safety-config";

struct SafetyConfig {
  std::string level = "standard";         // "basic", "standard", "strict", "custom"
  std::string fileAccess = "project";     // "all", "project", "app"
  std::string networkAccess = "api";      // "all", "api", "local"
  bool configured = false;
  // The folder that file level "project" admits; always ends in exactly one "/".
  std::string projectDirectory;
  // Members this version does not know, kept for the next write.
  Json extra = Json::object();

  bool operator==(const SafetyConfig& o) const;
};

// The defaults, with the project folder "Company/project/" below `homeDir`.
SafetyConfig default_safety_config(std::string_view homeDir);
std::string default_project_directory(std::string_view homeDir);

// `dir` lexically normalised, ending in exactly one "/".
std::string canonical_folder(std::string_view dir);

// The stored form, members in the record's order, unknown members last.
Json to_json(const SafetyConfig& config);
// `stored` laid over `defaults`. Members of the wrong type count as present:
// an access value that is not a string becomes a value no level knows.
SafetyConfig safety_config_from_json(const Json& stored, const SafetyConfig& defaults);

// The stored record merged over `defaults`; nullopt when the key is absent or
// does not hold a JSON object.
std::optional<SafetyConfig> read_stored_safety_config(LocalStore& store, const SafetyConfig& defaults);

// The level presets: true (and both access fields set) for "basic",
// "standard" and "strict"; false for "custom" and anything else.
bool apply_level_preset(SafetyConfig& config, std::string_view level);

bool is_known_level(std::string_view level);
bool is_known_file_access(std::string_view value);
bool is_known_network_access(std::string_view value);

}  // namespace orlinde
