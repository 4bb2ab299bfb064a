// `ProfileScanner`: looks at one of the user's working folders — file names,
// folder names and short text samples, no model service — and infers the
// `UserProfile` (profile_analysis.hpp). Every file access goes through the
// safety policy's checked wrappers, so the file access level limits which
// folders can be scanned. Progress is reported at fixed points in six phases.
//
// Only regular files are collected (a FIFO would block a read, a link to a
// folder is no file) and a sample reads a bounded prefix of the file.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/task.hpp"
#include "profile/profile_analysis.hpp"
#include "profile/user_profile.hpp"

namespace orlinde {

class HostServices;
class SafetyService;

class ProfileScanError : public Error {
 public:
  // `params`: what the page's catalog text for the code is filled with.
  ProfileScanError(const std::string& message, std::string code, Json params = Json::object())
      : Error(message, std::move(code)), params_(std::move(params)) {}
  std::string name() const override { return "ProfileScanError"; }
  void addFields(Json& out) const override {
    if (!params_.empty()) out["params"] = params_;
  }
  const Json& params() const { return params_; }

 private:
  Json params_;
};

struct ProfileScanConfig {
  int64_t maxFiles = 500;
  int64_t maxDepth = 8;
  bool includeHidden = false;
  std::vector<std::string> skipExtensions = default_skip_extensions();
  int64_t contentSampleSize = 2000;  // code points kept per sample
};
// Lays the members present in `subset` over `config`; members of the wrong type are ignored.
void overlay_scan_config(ProfileScanConfig& config, const Json& subset);

struct ScanProgress {
  std::string phase;  // "scanning-dir", "reading-files", "analyzing-structure",
                      // "detecting-tools", "inferring-profile", "complete"
  int percent = 0;
  std::string message;
  int64_t filesProcessed = 0;
  int64_t filesFound = 0;
};
Json to_json(const ScanProgress& progress);

// Bytes read from a file for its sample: enough for 2,000 characters of four bytes.
inline constexpr size_t kSampleReadBytes = 8192;

class ProfileScanner {
 public:
  using ProgressListener = std::function<void(const ScanProgress&)>;

  // `now` gives milliseconds since the epoch for `scannedAt`.
  ProfileScanner(SafetyService& safety, HostServices& host, std::function<int64_t()> now,
                 ProgressListener listener = {});

  // Walks `folder` and samples texts. Throws ProfileScanError "DIR_NOT_FOUND"
  // for a missing folder and SafetyDeniedError for one the policy refuses.
  Task<void> scan(std::string folder, Json configOverlay = Json::object());
  // The profile of the last scan; throws ProfileScanError "NOT_SCANNED"
  // before any scan and "EMPTY_FOLDER" when the scan collected no file.
  UserProfile analyze();

  const std::vector<ScannedFile>& files() const { return files_; }
  const std::optional<UserProfile>& profile() const { return profile_; }

 private:
  Task<void> walk(std::string dir, int64_t level);
  Task<void> readSamples();
  void report(const char* phase, int percent, std::string message, int64_t processed, int64_t found);

  SafetyService& safety_;
  HostServices& host_;
  std::function<int64_t()> now_;
  ProgressListener listener_;
  ProfileScanConfig config_;
  std::string folder_;
  std::vector<ScannedFile> files_;
  std::vector<std::string> markers_;  // tool folders seen (".git", ...), each once
  bool scanned_ = false;
  std::optional<UserProfile> profile_;
};

}  // namespace orlinde
