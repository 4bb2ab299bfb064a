/*
 * Gives tests a host whose files are real and whose other services are scripted. TempDir creates a
 * unique scratch directory and deletes it on destruction. FakeHostServices runs each file
 * operation synchronously through the fs helpers inside its coroutine and first bumps a per-name
 * counter in `calls`. Watches are stored as shared records: emitWatch delivers events to them by
 * path prefix, and closing a handle only marks its record closed. execute, fetch and the update
 * calls defer to the scripted members, and execute and fetch throw when their handler is unset.
 */
#include "support/fake_host.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs_ops.hpp"

namespace orlinde::testing {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer
  // ending in exactly those six characters.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orlinde-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& bytes) const {
  std::string full = file(rel);
  // Parent folders are created first, so writing "a/b.txt" makes path_/a before the file is
  // written.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  fs::write_file(full, bytes);
  return full;
}

FakeHostServices::FakeHostServices(EventLoop& loop, std::string appDataDir)
    : loop_(loop), appData_(appDataDir.empty() ? "/tmp/orlinde-fake-appdata" : std::move(appDataDir)) {}

// Every BaseDirectory kind maps to the same folder. These calls are counted but left out of
// totalCalls.
std::string FakeHostServices::resolve_directory(BaseDirectory) {
  ++calls["resolve_directory"];
  return appData_;
}

Task<std::string> FakeHostServices::read_file(std::string path) {
  ++calls["read_file"];
  // The counter is bumped before the read, so a read that throws is still counted.
  co_return fs::read_file(path);
}

// This reads exactly as read_file does, with no text handling of its own.
Task<std::string> FakeHostServices::read_text_file(std::string path) {
  ++calls["read_text_file"];
  co_return fs::read_file(path);
}

Task<std::string> FakeHostServices::read_text_prefix(std::string path, size_t maxBytes) {
  ++calls["read_text_prefix"];
  co_return fs::read_text_prefix(path, maxBytes);
}

Task<void> FakeHostServices::replace_file(std::string path, std::string bytes) {
  ++calls["replace_file"];
  fs::write_file_atomic(path, bytes);
  co_return;
}

Task<void> FakeHostServices::write_text_file(std::string path, std::string text, bool append) {
  ++calls["write_text_file"];
  fs::write_file(path, text, append);
  co_return;
}

Task<void> FakeHostServices::write_file(std::string path, std::string bytes) {
  ++calls["write_file"];
  fs::write_file(path, bytes);
  co_return;
}

Task<std::vector<DirEntry>> FakeHostServices::read_dir(std::string path) {
  ++calls["read_dir"];
  co_return fs::read_dir(path);
}

Task<void> FakeHostServices::mkdir(std::string path, bool recursive) {
  ++calls["mkdir"];
  fs::make_dir(path, recursive);
  co_return;
}

Task<bool> FakeHostServices::exists(std::string path) {
  ++calls["exists"];
  co_return fs::exists(path);
}

Task<FileStat> FakeHostServices::stat(std::string path) {
  ++calls["stat"];
  co_return fs::stat(path);
}

Task<std::string> FakeHostServices::real_path(std::string path) {
  ++calls["real_path"];
  co_return fs::real_path(path);
}

namespace {
class FakeWatchHandle : public WatchHandle {
 public:
  explicit FakeWatchHandle(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  ~FakeWatchHandle() override { close(); }
  void close() override {
    // std::exchange clears the callback before running it, so an explicit close followed by
    // destruction fires it only once.
    if (auto fn = std::exchange(onClose_, nullptr)) fn();
  }

 private:
  std::function<void()> onClose_;
};
}  // namespace

Task<std::unique_ptr<WatchHandle>> FakeHostServices::watch(std::vector<std::string> paths, bool, int64_t,
                                                           std::function<void(const WatchEvent&)> receiver) {
  ++calls["watch"];
  // The call is counted before the throw, so a refused watch still shows up in `calls`.
  if (failWatch) throw HostError("watch not supported on this platform");
  auto w = std::make_shared<Watch>();
  w->paths = std::move(paths);
  w->receiver = std::move(receiver);
  watches_.push_back(w);
  // The handle's callback shares the record and only clears `open`. The record stays in watches_,
  // and openWatches counts it by that flag.
  co_return std::make_unique<FakeWatchHandle>([w] { w->open = false; });
}

void FakeHostServices::emitWatch(const WatchEvent& event) {
  // Iterating over a copy lets a receiver add watches without invalidating this loop.
  auto snapshot = watches_;
  for (auto& w : snapshot) {
    if (!w->open) continue;
    bool covered = false;
    for (const auto& root : w->paths)
      for (const auto& p : event.paths)
        if (p.rfind(root, 0) == 0) covered = true;
    if (covered) w->receiver(event);
  }
}

size_t FakeHostServices::openWatches() const {
  size_t n = 0;
  for (auto& w : watches_) n += w->open ? 1 : 0;
  return n;
}

Task<ExecResult> FakeHostServices::execute(std::string program, std::vector<std::string> args) {
  ++calls["execute"];
  if (!onExecute) throw HostError("failed to start program '" + program + "': No such file or directory");
  co_return onExecute(program, args);
}

Task<HttpResponse> FakeHostServices::fetch(HttpRequest request) {
  ++calls["fetch"];
  if (!onFetch) throw HttpError("error sending request for url (" + request.url + ")");
  co_return onFetch(request);
}

Task<std::optional<UpdateInfo>> FakeHostServices::check() {
  ++calls["check"];
  co_return availableUpdate;
}

Task<void> FakeHostServices::download_and_install(UpdateInfo update, std::function<void(const Json&)> progress) {
  ++calls["download_and_install"];
  // Progress is reported once, at 50 percent, before onInstall runs, so it has already been sent
  // even if onInstall throws.
  if (progress) progress(Json{{"phase", "downloading"}, {"percent", 50}});
  if (onInstall) onInstall(update);
  co_return;
}

int FakeHostServices::totalCalls() const {
  int n = 0;
  // For example, calls {resolve_directory: 3, read_file: 1} gives a total of 1.
  for (auto& [op, c] : calls) n += op == "resolve_directory" ? 0 : c;
  return n;
}

namespace {
class ChunkedBody : public HttpBody {
 public:
  explicit ChunkedBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  Task<std::optional<std::string>> read() override {
    // Chunks come out in order, once each. After cancel, read returns nullopt even if chunks
    // remain.
    if (cancelled_ || next_ >= chunks_.size()) co_return std::nullopt;
    co_return chunks_[next_++];
  }
  void cancel() override { cancelled_ = true; }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  bool cancelled_ = false;
};
}  // namespace

std::shared_ptr<HttpBody> make_chunked_body(std::vector<std::string> chunks) {
  return std::make_shared<ChunkedBody>(std::move(chunks));
}

}  // namespace orlinde::testing
