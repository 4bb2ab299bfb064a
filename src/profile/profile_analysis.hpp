// The profile scanner's inference: from the collected files of a working
// folder (names, extensions, short text samples) to a `UserProfile` — file
// type statistics, industry rules with weights, tools, industry and role,
// problems found, and the skills, agents and tools to recommend. Pure: no
// file access, no clock (the caller passes the folder and the time).
// Thread: any.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/user_profile.hpp"

namespace orlinde {

struct ScannedFile {
  std::string path;       // absolute
  std::string extension;  // lower-cased, from the last "." of the name; empty without one
  int64_t size = 0;       // characters of the sampled text; 0 when not sampled
  std::optional<std::string> sample;
};

// The scanner's tables.
const std::vector<std::string>& default_skip_extensions();
bool is_skipped_folder(std::string_view name);
bool is_sampled_extension(std::string_view extension);
// Whether an entry of this name marks a tool (".git", ".vscode", ".idea").
bool is_tool_marker(std::string_view name);
// "document", "code", "spreadsheet", "presentation", "cad", "data", "config" or "other".
const char* file_category(std::string_view extension);
// The lower-cased extension of a file name ("" without a ".").
std::string extension_of(std::string_view fileName);

// Called before each analysis step with its percent, phase and message.
using AnalysisStep = std::function<void(int percent, const char* phase, const char* message)>;

// Everything of the profile but `scannedDir`, `scannedAt` and `confirmed`,
// which the caller sets. `files` must not be empty.
// `markers` are the tool folders the walk saw (".git", ".vscode", ".idea"),
// hidden or not.
UserProfile analyze_files(const std::vector<ScannedFile>& files, const AnalysisStep& step = {},
                          const std::vector<std::string>& markers = {});

}  // namespace orlinde
