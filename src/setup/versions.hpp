// Version texts of the tools: finding a version in a program's output and
// comparing two versions. Hand-written matchers stand in for the patterns
// "Python (\d+\.\d+\.\d+)", "v(\d+\.\d+\.\d+)", "(\d+\.\d+\.\d+)" and
// "(\d+\.\d+\.\d+(?:-\S+)?)": linear in the text (only the first 64 KiB of
// output is searched), leftmost match as a regular expression would find it.
// Thread: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlinde {

enum class VersionPattern {
  Python,          // "Python 3.12.4"
  VPrefixed,       // "v22.12.0"
  Plain,           // "1.0.3"
  PlainWithSuffix  // "1.0.3-beta.2"
};

std::optional<std::string> match_version(std::string_view text, VersionPattern pattern);

// -1, 0 or 1 by major, minor and patch; a text that does not start with three
// dot-separated numbers counts as 0.0.0.
int compare_versions(std::string_view a, std::string_view b);

// "not-installed" for an empty value or "0.0.0", "installed" when not below
// the target, else "low-version".
std::string version_status(std::string_view detected, std::string_view target);

}  // namespace orlinde
