// Verified downloads: the built-in table of pinned files with their SHA-256,
// and `download_verified`, which streams a body to "<file>.part" while
// hashing it (never the whole body in memory), compares the digest with the
// pinned one and only then renames the file into place. A mismatch, a
// failed transfer or a cancel removes the partial file; nothing that did not
// verify is ever left under the target name, so nothing unverified is
// unpacked or run. The download site (a mirror the user sets) changes
// nothing about the check.
// Downloads go through the HTTP client directly: libcurl honours the
// system's proxy variables (https_proxy, no_proxy) by itself.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

class HttpClient;
class Logger;
class WorkerPool;

struct PinnedDownload {
  std::string component;  // "node", "python"
  std::string version;    // "22.12.0"
  std::string platform;   // SetupPlatform::key(): "linux-x64", "mac-arm64", ...
  std::string file;       // "node-v22.12.0-linux-x64.tar.xz"
  std::string sha256;     // lower-case hex
};

// The downloads this build trusts, with digests from the publishers' SHASUMS256.txt.
const std::vector<PinnedDownload>& builtin_pins();
const PinnedDownload* find_pin(const std::vector<PinnedDownload>& pins, const std::string& component,
                               const std::string& version, const std::string& platform);
// A table in the same shape from JSON ([{component, version, platform, file, sha256}]);
// rows that are not complete are dropped.
std::vector<PinnedDownload> pins_from_json(const Json& rows);

// A failed download; `step` is "download" (transfer, HTTP status, disk) or
// "verification" (digest mismatch).
class DownloadError : public Error {
 public:
  DownloadError(const std::string& message, std::string step)
      : Error(message, step == "verification" ? "CHECKSUM_MISMATCH" : "DOWNLOAD_FAILED"), step_(std::move(step)) {}
  std::string name() const override { return "DownloadError"; }
  const std::string& step() const { return step_; }

 private:
  std::string step_;
};

struct DownloadOutcome {
  uint64_t bytes = 0;
  std::string sha256;
};

// Downloads `url` to `target` and verifies it against `expectedSha256`.
// Logs "Downloading <url>" and "Downloaded <n> bytes to <path>" at INFO;
// failures at ERROR as "Download failed: <message>" and rethrown (as
// DownloadError; CancelledError when cancelled). `progress` gets whole
// percentages when the size is known, always 0 first and 100 last.
Task<DownloadOutcome> download_verified(HttpClient& http, WorkerPool& workers, std::string url, std::string target,
                                        std::string expectedSha256, std::function<void(int)> progress,
                                        Logger& log);

// Just the size of `url` (a HEAD request), nullopt when the server does not say.
Task<std::optional<uint64_t>> remote_size(HttpClient& http, std::string url);

}  // namespace orlinde
