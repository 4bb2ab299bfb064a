// The production `HostServices`: file operations and program execution on
// the worker pool, HTTP through `HttpClient` behind the allow list, recursive
// file watches with GIO monitors on the loop's GLib context, updates verified
// with Ed25519 (libsodium) before they are installed.
// Thread: loop thread only; requires a GLib-backed loop for `watch`.
#pragma once

#include <string>
#include <vector>

#include "platform/allow_list.hpp"
#include "platform/host_services.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {

struct UpdateConfig {
  std::string currentVersion;
  std::string endpoint;        // manifest address
  std::string publicKeyBase64; // Ed25519 public key; empty: nothing verifies
  std::string platformKey;     // e.g. "linux-x86_64"
};

class RealHostServices : public HostServices {
 public:
  RealHostServices(EventLoop& loop, WorkerPool& workers, HttpClient& http, std::string appDataDir,
                   AllowList allowList, UpdateConfig update, std::vector<std::string> argv);

  EventLoop& loop() override { return loop_; }
  std::string resolve_directory(BaseDirectory kind) override;

  Task<std::string> read_file(std::string path) override;
  Task<std::string> read_text_file(std::string path) override;
  Task<void> write_text_file(std::string path, std::string text, bool append) override;
  Task<void> write_file(std::string path, std::string bytes) override;
  Task<std::vector<DirEntry>> read_dir(std::string path) override;
  Task<void> mkdir(std::string path, bool recursive) override;
  Task<bool> exists(std::string path) override;
  Task<FileStat> stat(std::string path) override;
  Task<std::string> real_path(std::string path) override;
  Task<std::unique_ptr<WatchHandle>> watch(std::vector<std::string> paths, bool recursive, int64_t debounceMs,
                                           std::function<void(const WatchEvent&)> receiver) override;
  Task<ExecResult> execute(std::string program, std::vector<std::string> args) override;
  Task<HttpResponse> fetch(HttpRequest request) override;
  Task<std::optional<UpdateInfo>> check() override;
  Task<void> download_and_install(UpdateInfo update, std::function<void(const Json&)> progress) override;
  void restart() override;

 private:
  EventLoop& loop_;
  WorkerPool& workers_;
  HttpClient& http_;
  std::string appData_;
  AllowList allow_;
  UpdateConfig update_;
  std::vector<std::string> argv_;
  std::string self_;  // this program's file
};

// Runs a program to completion (blocking). Throws HostError when it cannot start.
ExecResult run_program(const std::string& program, const std::vector<std::string>& args);
// True when `candidate` is a newer dotted version than `current`.
bool version_newer(const std::string& candidate, const std::string& current);
// Ed25519 detached signature check; false for any malformed input.
bool verify_signature(const std::string& data, const std::string& signatureBase64, const std::string& publicKeyBase64);

}  // namespace orlinde
