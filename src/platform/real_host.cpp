/*
 * Carries out host services on this machine. File calls run fs operations on the worker pool.
 * execute spawns through GLib on a worker, or hands off to the ProcessRunner when options are
 * given. fetch checks the allow list on the first URL and on every redirect. Watches share one
 * watch thread, started when first needed, and update calls go to the updater. restart replaces
 * the process image with the program at the configured path, first marking inherited descriptors
 * close-on-exec.
 */
#include "platform/real_host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs_ops.hpp"
#include "platform/gio_watch.hpp"
#include "platform/process_runner.hpp"
#include "platform/redirects.hpp"

namespace orlinde {

namespace {
// Applied by fetch when a request gives no positive stall timeout.
constexpr long kDownloadStallTimeoutMs = 30000;

// Nothing this run holds open may pass into the program it restarts: its
// listening socket and the data folder's lock would keep the port and the
// folder busy for the new run. Marked rather than closed, so a failed exec
// leaves this run whole.
void close_descriptors_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Descriptors 0 to 2 stay inherited, and the directory's own descriptor is skipped because
    // closedir closes it next.
    if (end != e->d_name && *end == '\0' && fd > 2 && fd != ::dirfd(dir)) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}
}  // namespace

// The updater stages its files under tmp/update inside the app data folder.
RealHostServices::RealHostServices(EventLoop& loop, WorkerPool& workers, HttpClient& http, std::string appDataDir,
                                   AllowList allowList, UpdateConfig update, std::vector<std::string> argv)
    : loop_(loop),
      workers_(workers),
      http_(http),
      appData_(std::move(appDataDir)),
      allow_(std::move(allowList)),
      updater_(workers, http, std::move(update), appData_ + "/tmp/update"),
      argv_(std::move(argv)),
      processes_(std::make_unique<ProcessRunner>(loop)) {}

// Destroying processes_ runs ProcessRunner's destructor, which cancels any running children and
// joins their watcher threads.
RealHostServices::~RealHostServices() = default;

namespace {

// A batch run on one worker: `call` for each path, a failure giving nullopt.
template <typename Call>
auto each_path(const std::vector<std::string>& paths, Call call)
    -> std::vector<std::optional<std::decay_t<decltype(call(paths.front()))>>> {
  // One optional per path, in input order. A path whose call throws a std::exception leaves
  // nullopt, so one bad path does not fail the batch.
  std::vector<std::optional<std::decay_t<decltype(call(paths.front()))>>> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      out[i] = call(paths[i]);
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace

// Every base directory resolves to the app data folder; the argument is ignored.
std::string RealHostServices::resolve_directory(BaseDirectory) { return appData_; }

Task<std::string> RealHostServices::read_file(std::string path) {
  // The path is copied into the lambda because the job runs on a worker thread.
  co_return co_await workers_.run([path] { return fs::read_file(path); });
}
Task<std::string> RealHostServices::read_text_file(std::string path) {
  co_return co_await workers_.run([path] { return fs::read_file(path); });
}
Task<void> RealHostServices::write_text_file(std::string path, std::string text, bool append) {
  co_await workers_.run([path, text = std::move(text), append] { fs::write_file(path, text, append); });
}
Task<void> RealHostServices::write_file(std::string path, std::string bytes) {
  co_await workers_.run([path, bytes = std::move(bytes)] { fs::write_file(path, bytes); });
}
// The bounded read and the whole-file replacement, for samples and settings files.
Task<std::string> RealHostServices::read_text_prefix(std::string path, size_t maxBytes) {
  co_return co_await workers_.run([path, maxBytes] { return fs::read_text_prefix(path, maxBytes); });
}
Task<std::vector<std::optional<std::string>>> RealHostServices::read_text_prefixes(std::vector<std::string> paths,
                                                                                   size_t maxBytes) {
  co_return co_await workers_.run([paths = std::move(paths), maxBytes] {
    return each_path(paths, [maxBytes](const std::string& p) { return fs::read_text_prefix(p, maxBytes); });
  });
}
Task<void> RealHostServices::replace_file(std::string path, std::string bytes) {
  co_await workers_.run([path, bytes = std::move(bytes)] { fs::write_file_atomic(path, bytes); });
}

Task<std::vector<DirEntry>> RealHostServices::read_dir(std::string path) {
  co_return co_await workers_.run([path] { return fs::read_dir(path); });
}
Task<void> RealHostServices::mkdir(std::string path, bool recursive) {
  co_await workers_.run([path, recursive] { fs::make_dir(path, recursive); });
}
Task<bool> RealHostServices::exists(std::string path) {
  co_return co_await workers_.run([path] { return fs::exists(path); });
}
Task<FileStat> RealHostServices::stat(std::string path) {
  co_return co_await workers_.run([path] { return fs::stat(path); });
}
Task<std::string> RealHostServices::real_path(std::string path) {
  co_return co_await workers_.run([path] { return fs::real_path(path); });
}
Task<std::vector<std::optional<std::string>>> RealHostServices::real_paths(std::vector<std::string> paths) {
  // fs::real_path is passed as the call itself, so each path resolves on its own and failures
  // become nullopt.
  co_return co_await workers_.run([paths = std::move(paths)] { return each_path(paths, fs::real_path); });
}
Task<std::vector<std::optional<std::vector<DirEntry>>>> RealHostServices::read_dirs(std::vector<std::string> paths) {
  co_return co_await workers_.run([paths = std::move(paths)] { return each_path(paths, fs::read_dir); });
}

// ---- programs

ExecResult run_program(const std::string& program, const std::vector<std::string>& args) {
  // argv borrows the buffers of the caller's strings, which outlive the blocking spawn below.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // g_spawn_sync with G_SPAWN_SEARCH_PATH searches PATH and blocks until the program exits,
  // filling out and err with all of its output and applying no time limit, so execute runs it on a
  // worker.
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // The argument list goes to the program as is: no shell ever sees it.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                    &error)) {
    // The message is copied before the GError is freed.
    std::string msg = error ? error->message : "failed to start program";
    g_clear_error(&error);
    throw HostError("failed to start program '" + program + "': " + msg, "SPAWN_FAILED");
  }
  ExecResult r;
  r.stdoutText = out ? out : "";
  r.stderrText = err ? err : "";
  g_free(out);
  g_free(err);
  if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    const char* abbrev = sigabbrev_np(WTERMSIG(status));
    // Signals are named as in the process runner: "SIG" plus the abbreviation, or the bare number
    // when no abbreviation is known.
    r.signal = abbrev ? std::string("SIG") + abbrev : std::to_string(WTERMSIG(status));
  }
  return r;
}

Task<ExecResult> RealHostServices::execute(std::string program, std::vector<std::string> args) {
  co_return co_await workers_.run([program, args] { return run_program(program, args); });
}

Task<ExecResult> RealHostServices::execute(std::string program, std::vector<std::string> args, ExecOptions options) {
  // With options, the process runner adds the timeout, the output bound, cancellation and the
  // working directory.
  co_return co_await processes_->run(std::move(program), std::move(args), std::move(options));
}

// ---- HTTP

Task<HttpResponse> RealHostServices::fetch(HttpRequest request) {
  auto refuse = [](const std::string& url) {
    return HostError("url not allowed on the configured scope: " + url, "URL_NOT_ALLOWED");
  };
  // The first URL is checked before any request is made, and the callback below checks each
  // redirect target the same way.
  if (!allow_.allows(request.url)) throw refuse(request.url);
  // A stalled download must end some time.
  if (request.stallTimeoutMs <= 0) request.stallTimeoutMs = kDownloadStallTimeoutMs;
  const AllowList* allow = &allow_;
  co_return co_await follow_redirects(http_, std::move(request), [allow, refuse](const std::string& url) {
    if (!allow->allows(url)) throw refuse(url);
  });
}

// ---- watches

Task<std::unique_ptr<WatchHandle>> RealHostServices::watch(std::vector<std::string> paths, bool recursive,
                                                           int64_t debounceMs,
                                                           std::function<void(const WatchEvent&)> receiver) {
  // The watch thread starts on the first watch and is kept for later ones.
  if (!watchThread_) watchThread_ = std::make_unique<WatchThread>(loop_);
  co_return co_await watchThread_->watch(std::move(paths), recursive, debounceMs, std::move(receiver));
}

// ---- updates and relaunch

Task<std::optional<UpdateInfo>> RealHostServices::check() { co_return co_await updater_.check(); }

Task<void> RealHostServices::download_and_install(UpdateInfo update, std::function<void(const Json&)> progress) {
  co_await updater_.downloadAndInstall(std::move(update), std::move(progress));
}

void RealHostServices::restart() {
  std::vector<char*> argv;
  // The argv_ strings are reused in place; when there are none, the program path alone becomes
  // argv[0].
  for (auto& a : argv_) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(const_cast<char*>(updater_.config().programPath.c_str()));
  argv.push_back(nullptr);
  // The restart variables are set in this process's environment because execv hands the current
  // environ to the new image.
  for (auto& [name, value] : restartEnvironment_) ::setenv(name.c_str(), value.c_str(), 1);
  close_descriptors_on_exec();
  // By path, so an installed update is what starts.
  ::execv(updater_.config().programPath.c_str(), argv.data());
  // Still here: the caller hears why and the running program goes on.
  int err = errno;
  // The variables set for the new run are removed again once execv has returned.
  for (auto& [name, value] : restartEnvironment_) ::unsetenv(name.c_str());
  throw HostError("failed to restart " + updater_.config().programPath + ": " + std::strerror(err),
                  "RESTART_FAILED");
}

}  // namespace orlinde
