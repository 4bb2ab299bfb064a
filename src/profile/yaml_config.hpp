// YAML for the application configuration file: reading a document into JSON
// and writing JSON as YAML the way the file is kept (indentation 2, lines of
// at most 120 characters where a string can be broken, keys sorted at every
// level, no anchors or aliases).
//
// Reading refuses anchors and aliases (an alias bomb expands a few lines into
// gigabytes once turned into plain data) and nesting deeper than
// `kMaxYamlDepth`. Plain scalars are typed by the YAML 1.2 core schema;
// quoted ones stay strings. Writing quotes every string that a reader could
// take for another type ("true", "null", "1.0", "2024-01-01", "yes").
// Thread: any (pure functions).
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace orlinde {

inline constexpr int kMaxYamlDepth = 64;
inline constexpr int kYamlIndent = 2;
inline constexpr size_t kYamlLineWidth = 120;

class YamlParseError : public Error {
 public:
  explicit YamlParseError(const std::string& message) : Error(message, "CONFIG_PARSE_ERROR") {}
  std::string name() const override { return "YamlParseError"; }
};

// The first document of `text` (null for an empty one); throws YamlParseError
// for a syntax error, an anchor or alias, nesting too deep, a key that is not
// a scalar, or a second document.
Json parse_yaml(std::string_view text);

// `value` as a YAML document ending in a newline.
std::string emit_yaml(const Json& value);

}  // namespace orlinde
