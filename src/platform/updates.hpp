// Signed updates. The manifest (JSON: "version", "notes", "pub_date",
// "platforms" mapping a platform key to {"url", "signature"}) is not trusted
// by itself: the signature of a platform's entry is an Ed25519 signature, by
// the maker's release key, over a short statement binding the version, the
// platform key and the SHA-256 of the package (`update_statement`). A package
// installs only when the statement built from the manifest's version, this
// machine's platform key and the downloaded bytes verifies, and only when
// that version is newer than the running one, so a manifest can neither swap
// packages nor roll back to an older signed one.
//
// Manifest and package come over https only; the package (at most
// `maxPackageBytes`) is streamed to a file below the data directory and
// hashed on the way; the running program is replaced by a rename only after
// the package verified, so a failed download or check leaves it untouched.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/host_services.hpp"
#include "platform/http_client.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {

struct UpdateConfig {
  std::string currentVersion;
  std::string endpoint;         // manifest address (https)
  std::string publicKeyBase64;  // Ed25519 public key; empty: nothing verifies
  std::string platformKey;      // empty: this machine's (`running_platform_key`)
  std::string programPath;      // the file an update replaces; empty: this program
  uint64_t maxPackageBytes = 512ull << 20;
  // The whole check (connection, redirects, manifest) must be done by then:
  // a peer trickling a byte a second passes any stall limit.
  int64_t checkDeadlineMs = 60000;
  // Tests only: admits plain http to 127.0.0.1 and localhost.
  bool allowLoopbackHttp = false;
};

class Updater {
 public:
  // `workDir` receives the download (a folder below the data directory).
  Updater(WorkerPool& workers, HttpClient& http, UpdateConfig config, std::string workDir);

  // The manifest's version when it is newer than the running one.
  Task<std::optional<UpdateInfo>> check();
  // Downloads, verifies and installs; the old program stays in place on any
  // failure. One install at a time.
  Task<void> downloadAndInstall(UpdateInfo update, std::function<void(const Json&)> progress);

  const UpdateConfig& config() const { return config_; }

 private:
  void requireSecure(const std::string& url, const char* what) const;
  Task<std::optional<UpdateInfo>> fetchManifest();

  WorkerPool& workers_;
  HttpClient& http_;
  UpdateConfig config_;
  std::string workDir_;
  bool installing_ = false;
};

// "<os>-<arch>" of the running machine, e.g. "linux-x86_64", "linux-aarch64".
std::string running_platform_key();

// The text an update signature covers.
std::string update_statement(const std::string& version, const std::string& platform, const std::string& sha256Hex);

// Ordering of dotted versions ("1.10.2", optional leading "v", optional
// "-pre.release" below the release itself, "+build" ignored). False when
// either is malformed or when they are equal.
bool version_newer(const std::string& candidate, const std::string& current);

// Ed25519 detached signature check; false for any malformed input.
bool verify_signature(const std::string& data, const std::string& signatureBase64,
                      const std::string& publicKeyBase64);

}  // namespace orlinde
