// `UserProfile`: who the user is professionally, as the profile scanner infers
// it from a working folder, with the records it is made of. The page stores
// it as JSON under "orlinde-profile" and copies it into the configuration
// file; members this version does not know survive a round trip.
// Thread: any (plain data).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/iso_time.hpp"
#include "platform/json.hpp"

namespace orlinde {

inline constexpr const char* kProfileKey = "orlinde-profile";

struct FileTypeStat {
  std::string extension;  // "(no-ext)" for files without one
  int64_t count = 0;
  std::string category;
};

struct ProjectType {
  std::string type;  // an industry key
  double confidence = 0;
  std::vector<std::string> indicators;
};

struct DetectedTool {
  std::string name;
  bool detected = false;
  std::string category;
};

struct RecommendedSkill {
  std::string id, name, description, reason, priority;
};

struct UserProfile {
  std::string industry;
  std::string role;
  std::vector<std::string> techStack;
  std::vector<std::string> bottlenecks;
  std::vector<std::string> repetitiveWork;
  std::vector<std::string> gaps;
  std::vector<RecommendedSkill> recommendedSkills;
  std::vector<std::string> recommendedAgents;
  std::vector<std::string> recommendedTools;
  std::string scannedDir;
  int64_t totalFiles = 0;
  std::vector<FileTypeStat> fileTypeStats;
  std::vector<ProjectType> projectTypes;
  std::vector<DetectedTool> detectedTools;
  std::string scannedAt;
  bool confirmed = false;
  std::optional<Json> userEdits;  // {industry?, role?, techStack?}
  Json extra = Json::object();    // members this version does not know
};

Json to_json(const UserProfile& profile);
// Members of the wrong type keep their default; unknown members go to `extra`.
UserProfile user_profile_from_json(const Json& stored);


}  // namespace orlinde
