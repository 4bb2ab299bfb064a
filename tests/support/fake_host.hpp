// A `HostServices` for tests. Files are real, under a temporary directory the
// test owns; every operation completes inline (no threads), so tests on a
// `ManualLoop` stay deterministic. Calls are counted per operation, so a test
// can prove that a refused request touched nothing. `execute` and `fetch` are
// scripted; watches are driven by `emitWatch`.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host_services.hpp"
#include "platform/manual_loop.hpp"

namespace orlinde::testing {

// A fresh directory under the system temp folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `bytes` to `rel`, creating parent folders.
  std::string write(const std::string& rel, const std::string& bytes) const;

 private:
  std::string path_;
};

class FakeHostServices : public HostServices {
 public:
  explicit FakeHostServices(EventLoop& loop, std::string appDataDir = {});

  EventLoop& loop() override { return loop_; }
  std::string resolve_directory(BaseDirectory kind) override;

  Task<std::string> read_file(std::string path) override;
  Task<std::string> read_text_file(std::string path) override;
  Task<std::string> read_text_prefix(std::string path, size_t maxBytes) override;
  Task<void> replace_file(std::string path, std::string bytes) override;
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
  void restart() override {
    ++calls["restart"];
    if (onRestart) onRestart();
  }

  // Scripting.
  using ExecHandler = std::function<ExecResult(const std::string& program, const std::vector<std::string>& args)>;
  ExecHandler onExecute;  // unset: every program "cannot be started"
  std::function<HttpResponse(const HttpRequest&)> onFetch;  // unset: network error
  bool failWatch = false;
  std::optional<UpdateInfo> availableUpdate;  // what `check` finds
  // Runs inside `download_and_install` (after a progress report); may throw.
  std::function<void(const UpdateInfo&)> onInstall;
  std::function<void()> onRestart;  // may throw, as a failed relaunch does  // make `watch` throw, as a platform without notifications would

  // Delivers `event` to every open watch whose paths cover one of the event's paths.
  void emitWatch(const WatchEvent& event);
  size_t openWatches() const;

  std::map<std::string, int> calls;  // operation name -> number of calls
  int callCount(const std::string& op) const {
    auto it = calls.find(op);
    return it == calls.end() ? 0 : it->second;
  }
  int totalCalls() const;

 private:
  struct Watch {
    std::vector<std::string> paths;
    std::function<void(const WatchEvent&)> receiver;
    bool open = true;
  };
  EventLoop& loop_;
  std::string appData_;
  std::vector<std::shared_ptr<Watch>> watches_;
};

// An in-memory HTTP body made of fixed chunks.
std::shared_ptr<HttpBody> make_chunked_body(std::vector<std::string> chunks);

}  // namespace orlinde::testing
