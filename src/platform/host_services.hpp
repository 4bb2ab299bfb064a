// The host's operations on the outside world: paths, files, programs, HTTP
// downloads (behind the allow list), file watches, updates and relaunch.
// Services receive a `HostServices&` and reach the outside world no other way
// (the model clients use `HttpClient` directly, after the safety policy).
// Every operation completes on the loop. Failures throw `HostError` with the
// system's error text.
// Thread: loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"

namespace orlinde {

class HostError : public Error {
 public:
  explicit HostError(const std::string& message, std::string code = "HOST_ERROR")
      : Error(message, std::move(code)) {}
  std::string name() const override { return "HostError"; }
};

enum class BaseDirectory { AppData };

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  bool isFile = false;
  bool isSymlink = false;
};

struct FileStat {
  bool isFile = false;
  bool isDirectory = false;
  bool isSymlink = false;
  uint64_t size = 0;
  std::optional<int64_t> mtime, atime, birthtime;  // ms since the epoch
  bool readonly = false;
  std::optional<uint32_t> fileAttributes;  // Windows only
  uint64_t dev = 0, ino = 0, mode = 0, nlink = 0, uid = 0, gid = 0, rdev = 0, blksize = 0, blocks = 0;
  Json toJson() const;
};

struct ExecResult {
  std::optional<int> code;  // nullopt when ended by a signal
  std::optional<std::string> signal;
  std::string stdoutText;
  std::string stderrText;
};

struct WatchEvent {
  std::string type;  // "create", "modify", "remove", "rename", "any"
  std::vector<std::string> paths;
};

class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
  virtual void close() = 0;  // idempotent; also done by the destructor
};

struct UpdateInfo {
  std::string currentVersion, version, date, body;
  Json rawJson;
};

class HostServices {
 public:
  virtual ~HostServices() = default;

  virtual EventLoop& loop() = 0;

  // Paths.
  virtual std::string resolve_directory(BaseDirectory kind) = 0;
  static std::string join(const std::vector<std::string>& segments);

  // Files. Text is raw bytes; callers decode UTF-8. The reads take regular
  // files only, opened without blocking: a FIFO, device or socket throws at
  // once ("NOT_A_REGULAR_FILE"), and so does a file larger than
  // `fs::kMaxReadBytes` or one that grows past it while read ("FILE_TOO_LARGE").
  virtual Task<std::string> read_file(std::string path) = 0;
  virtual Task<std::string> read_text_file(std::string path) = 0;
  // At most `maxBytes` from the start of a regular file, cut back to the end of
  // the last whole UTF-8 character. The file is opened without blocking and
  // anything but a regular file (a FIFO, a device, a folder) throws, so a
  // sample of a huge or never-ending file costs no more than its prefix.
  virtual Task<std::string> read_text_prefix(std::string path, size_t maxBytes) = 0;
  // read_text_prefix for many files in one trip to the workers; nullopt for a
  // file that cannot be read. (One trip per file costs two thread switches,
  // which dominate when thousands of small notes are sampled.)
  virtual Task<std::vector<std::optional<std::string>>> read_text_prefixes(std::vector<std::string> paths,
                                                                           size_t maxBytes);
  virtual Task<void> write_text_file(std::string path, std::string text, bool append = false) = 0;
  virtual Task<void> write_file(std::string path, std::string bytes) = 0;
  // Replaces the file as a whole: written to a new sibling, flushed, then
  // renamed over `path`, so a reader sees the old or the new text, never a part.
  virtual Task<void> replace_file(std::string path, std::string bytes) = 0;
  virtual Task<std::vector<DirEntry>> read_dir(std::string path) = 0;
  // read_dir for many folders in one trip; nullopt for one that cannot be read.
  virtual Task<std::vector<std::optional<std::vector<DirEntry>>>> read_dirs(std::vector<std::string> paths);
  virtual Task<void> mkdir(std::string path, bool recursive = true) = 0;
  virtual Task<bool> exists(std::string path) = 0;
  virtual Task<FileStat> stat(std::string path) = 0;
  // The path with every symbolic link resolved (the file must exist).
  virtual Task<std::string> real_path(std::string path) = 0;
  // real_path for many paths in one trip; nullopt where it would throw.
  virtual Task<std::vector<std::optional<std::string>>> real_paths(std::vector<std::string> paths);
  // Delivers debounced change events on the loop until the handle is closed.
  virtual Task<std::unique_ptr<WatchHandle>> watch(std::vector<std::string> paths, bool recursive,
                                                   int64_t debounceMs,
                                                   std::function<void(const WatchEvent&)> receiver) = 0;

  // Programs. A program that cannot be started throws; a non-zero exit does not.
  virtual Task<ExecResult> execute(std::string program, std::vector<std::string> args) = 0;

  // HTTP through the allow list: a URL outside it throws
  // "url not allowed on the configured scope: <url>" before anything is sent.
  virtual Task<HttpResponse> fetch(HttpRequest request) = 0;

  // Updates and relaunch.
  virtual Task<std::optional<UpdateInfo>> check() = 0;
  virtual Task<void> download_and_install(UpdateInfo update,
                                          std::function<void(const Json&)> progress = {}) = 0;
  // Does not return in production; throws HostError when the program cannot
  // be started again, and the running one goes on.
  virtual void restart() = 0;
};

}  // namespace orlinde
