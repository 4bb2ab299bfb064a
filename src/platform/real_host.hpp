// The production `HostServices`: file operations and program execution on
// the worker pool, HTTP through `HttpClient` behind the allow list (every
// redirect hop included), recursive file watches with GIO monitors created
// and served on a thread of their own (events are delivered on the loop),
// signed updates (platform/updates.hpp).
// Thread: loop thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/allow_list.hpp"
#include "platform/host_services.hpp"
#include "platform/updates.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {

class WatchThread;
class ProcessRunner;

class RealHostServices : public HostServices {
 public:
  RealHostServices(EventLoop& loop, WorkerPool& workers, HttpClient& http, std::string appDataDir,
                   AllowList allowList, UpdateConfig update, std::vector<std::string> argv);
  ~RealHostServices() override;
  // Variables added to the environment of the program `restart` starts.
  void setRestartEnvironment(std::vector<std::pair<std::string, std::string>> vars) {
    restartEnvironment_ = std::move(vars);
  }

  EventLoop& loop() override { return loop_; }
  std::string resolve_directory(BaseDirectory kind) override;

  Task<std::string> read_file(std::string path) override;
  Task<std::string> read_text_file(std::string path) override;
  Task<std::string> read_text_prefix(std::string path, size_t maxBytes) override;
  Task<std::vector<std::optional<std::string>>> read_text_prefixes(std::vector<std::string> paths,
                                                                   size_t maxBytes) override;
  Task<void> replace_file(std::string path, std::string bytes) override;
  Task<void> write_text_file(std::string path, std::string text, bool append) override;
  Task<void> write_file(std::string path, std::string bytes) override;
  Task<std::vector<DirEntry>> read_dir(std::string path) override;
  Task<void> mkdir(std::string path, bool recursive) override;
  Task<bool> exists(std::string path) override;
  Task<FileStat> stat(std::string path) override;
  Task<std::string> real_path(std::string path) override;
  Task<std::vector<std::optional<std::vector<DirEntry>>>> read_dirs(std::vector<std::string> paths) override;
  Task<std::vector<std::optional<std::string>>> real_paths(std::vector<std::string> paths) override;
  Task<std::unique_ptr<WatchHandle>> watch(std::vector<std::string> paths, bool recursive, int64_t debounceMs,
                                           std::function<void(const WatchEvent&)> receiver) override;
  Task<ExecResult> execute(std::string program, std::vector<std::string> args) override;
  Task<ExecResult> execute(std::string program, std::vector<std::string> args, ExecOptions options) override;
  Task<HttpResponse> fetch(HttpRequest request) override;
  Task<std::optional<UpdateInfo>> check() override;
  Task<void> download_and_install(UpdateInfo update, std::function<void(const Json&)> progress) override;
  // Does not return; throws HostError when the program cannot be started.
  void restart() override;

 private:
  EventLoop& loop_;
  WorkerPool& workers_;
  HttpClient& http_;
  std::string appData_;
  AllowList allow_;
  Updater updater_;
  std::vector<std::string> argv_;
  std::vector<std::pair<std::string, std::string>> restartEnvironment_;
  std::unique_ptr<WatchThread> watchThread_;  // started by the first watch
  std::unique_ptr<ProcessRunner> processes_;
};

// Runs a program to completion (blocking). Throws HostError when it cannot start.
ExecResult run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace orlinde
