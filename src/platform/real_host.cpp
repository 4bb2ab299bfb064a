#include "platform/real_host.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include "platform/fs_ops.hpp"

namespace orlinde {

RealHostServices::RealHostServices(EventLoop& loop, WorkerPool& workers, HttpClient& http, std::string appDataDir,
                                   AllowList allowList, UpdateConfig update, std::vector<std::string> argv)
    : loop_(loop),
      workers_(workers),
      http_(http),
      appData_(std::move(appDataDir)),
      allow_(std::move(allowList)),
      update_(std::move(update)),
      argv_(std::move(argv)) {
  // Kept from the start: once an update has replaced the file,
  // /proc/self/exe still names the old one.
  try {
    self_ = fs::real_path("/proc/self/exe");
  } catch (...) {
    self_ = "/proc/self/exe";
  }
}

std::string RealHostServices::resolve_directory(BaseDirectory) { return appData_; }

Task<std::string> RealHostServices::read_file(std::string path) {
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

// ---- programs

ExecResult run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // The argument list goes to the program as is: no shell ever sees it.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                    &error)) {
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
    r.signal = abbrev ? std::string("SIG") + abbrev : std::to_string(WTERMSIG(status));
  }
  return r;
}

Task<ExecResult> RealHostServices::execute(std::string program, std::vector<std::string> args) {
  co_return co_await workers_.run([program, args] { return run_program(program, args); });
}

// ---- HTTP

Task<HttpResponse> RealHostServices::fetch(HttpRequest request) {
  if (!allow_.allows(request.url)) throw HostError("url not allowed on the configured scope: " + request.url, "URL_NOT_ALLOWED");
  co_return co_await http_.send(std::move(request));
}

// ---- watches

namespace {

class GioWatch : public WatchHandle {
 public:
  GioWatch(EventLoop& loop, int64_t debounceMs, bool recursive, std::function<void(const WatchEvent&)> receiver)
      : loop_(loop), debounceMs_(debounceMs), recursive_(recursive), receiver_(std::move(receiver)) {}
  ~GioWatch() override { close(); }

  void close() override {
    for (auto& [path, mon] : monitors_) {
      g_signal_handlers_disconnect_by_data(mon, this);
      g_file_monitor_cancel(mon);
      g_object_unref(mon);
    }
    monitors_.clear();
    if (timer_) loop_.clearTimeout(std::exchange(timer_, 0));
  }

  void add(const std::string& path) {
    if (monitors_.count(path)) return;
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    GFileMonitor* mon = g_file_monitor(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
    g_object_unref(file);
    if (!mon) {
      std::string msg = error ? error->message : "cannot watch";
      g_clear_error(&error);
      throw HostError("failed to watch '" + path + "': " + msg);
    }
    g_signal_connect(mon, "changed", G_CALLBACK(&GioWatch::onChanged), this);
    monitors_[path] = mon;
    if (!recursive_) return;
    std::vector<DirEntry> entries;
    try {
      entries = fs::read_dir(path);
    } catch (...) {
      return;  // a file, or a folder we may not read
    }
    for (const auto& e : entries) {
      if (e.isDirectory && !e.isSymlink) {
        try {
          add(path + "/" + e.name);
        } catch (...) {
          // One unwatchable folder does not stop the rest.
        }
      }
    }
  }

 private:
  static void onChanged(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent kind, gpointer self) {
    auto* w = static_cast<GioWatch*>(self);
    try {
      w->record(file, other, kind);
    } catch (...) {
    }
  }

  void record(GFile* file, GFile* other, GFileMonitorEvent kind) {
    char* p = g_file_get_path(file);
    if (!p) return;
    std::string path = p;
    g_free(p);
    switch (kind) {
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_MOVED_IN:
        pending_[path] = "create";
        if (recursive_ && fs::exists(path) && fs::stat(path).isDirectory) {
          try {
            add(path);
          } catch (...) {
          }
        }
        break;
      case G_FILE_MONITOR_EVENT_DELETED:
      case G_FILE_MONITOR_EVENT_MOVED_OUT:
        pending_[path] = "remove";
        break;
      case G_FILE_MONITOR_EVENT_RENAMED:
        pending_[path] = "remove";
        if (other) {
          char* q = g_file_get_path(other);
          if (q) pending_[q] = "create";
          g_free(q);
        }
        break;
      case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
      case G_FILE_MONITOR_EVENT_CHANGED:
      case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
        if (!pending_.count(path)) pending_[path] = "modify";
        break;
      default:
        return;
    }
    if (!timer_) timer_ = loop_.setTimeout(debounceMs_, [this] { deliver(); });
  }

  void deliver() {
    timer_ = 0;
    std::map<std::string, std::vector<std::string>> byType;
    for (auto& [path, type] : pending_) byType[type].push_back(path);
    pending_.clear();
    for (auto& [type, paths] : byType) receiver_(WatchEvent{type, paths});
  }

  EventLoop& loop_;
  int64_t debounceMs_;
  bool recursive_;
  std::function<void(const WatchEvent&)> receiver_;
  std::map<std::string, GFileMonitor*> monitors_;
  std::map<std::string, std::string> pending_;
  TimerId timer_ = 0;
};

}  // namespace

Task<std::unique_ptr<WatchHandle>> RealHostServices::watch(std::vector<std::string> paths, bool recursive,
                                                           int64_t debounceMs,
                                                           std::function<void(const WatchEvent&)> receiver) {
  auto w = std::make_unique<GioWatch>(loop_, debounceMs, recursive, std::move(receiver));
  for (const auto& p : paths) {
    if (!fs::exists(p)) throw HostError("failed to watch '" + p + "': No such file or directory", "ENOENT");
    w->add(p);
  }
  co_return std::unique_ptr<WatchHandle>(std::move(w));
}

// ---- updates

bool version_newer(const std::string& candidate, const std::string& current) {
  auto parts = [](const std::string& v) {
    std::vector<long> out;
    size_t i = v.empty() || v[0] != 'v' ? 0 : 1;
    while (i < v.size()) {
      size_t j = v.find_first_not_of("0123456789", i);
      out.push_back(std::atol(v.substr(i, j - i).c_str()));
      if (j == std::string::npos || v[j] != '.') break;
      i = j + 1;
    }
    return out;
  };
  auto a = parts(candidate), b = parts(current);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    long x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool verify_signature(const std::string& data, const std::string& signatureBase64, const std::string& publicKeyBase64) {
  if (sodium_init() < 0 || publicKeyBase64.empty() || signatureBase64.empty()) return false;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sig[crypto_sign_BYTES];
  size_t pkLen = 0, sigLen = 0;
  if (sodium_base642bin(pk, sizeof pk, publicKeyBase64.data(), publicKeyBase64.size(), " \n", &pkLen, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      pkLen != sizeof pk)
    return false;
  if (sodium_base642bin(sig, sizeof sig, signatureBase64.data(), signatureBase64.size(), " \n", &sigLen, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      sigLen != sizeof sig)
    return false;
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk) == 0;
}

Task<std::optional<UpdateInfo>> RealHostServices::check() {
  HttpRequest req;
  req.url = update_.endpoint;
  req.headers = {{"Accept", "application/json"}};
  HttpResponse res = co_await http_.send(req);
  std::string body = co_await read_all(res);
  if (res.status < 200 || res.status >= 300) throw HostError("update check failed: HTTP " + std::to_string(res.status));
  auto manifest = parse_json(body);
  if (!manifest || !manifest->is_object() || !(*manifest)["version"].is_string())
    throw HostError("update check failed: the manifest is not valid");
  std::string version = (*manifest)["version"].get<std::string>();
  if (!version_newer(version, update_.currentVersion)) co_return std::nullopt;
  UpdateInfo info;
  info.currentVersion = update_.currentVersion;
  info.version = version;
  info.date = manifest->value("pub_date", "");
  info.body = manifest->value("notes", "");
  info.rawJson = *manifest;
  co_return info;
}

Task<void> RealHostServices::download_and_install(UpdateInfo update, std::function<void(const Json&)> progress) {
  const Json& platforms = update.rawJson.contains("platforms") ? update.rawJson["platforms"] : Json();
  Json entry = platforms.is_object() && platforms.contains(update_.platformKey) ? platforms[update_.platformKey] : Json();
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string())
    throw HostError("the `url` field was not set on the updater response");
  if (!entry.contains("signature") || !entry["signature"].is_string())
    throw HostError("the `signature` field was not set on the updater response");
  HttpRequest req;
  req.url = entry["url"].get<std::string>();
  HttpResponse res = co_await http_.send(req);
  if (res.status < 200 || res.status >= 300) throw HostError("update download failed: HTTP " + std::to_string(res.status));
  std::string length = res.header("content-length");
  if (progress) progress(Json{{"event", "Started"}, {"data", {{"contentLength", length.empty() ? Json() : Json(std::stoll(length))}}}});
  std::string package;
  if (res.body) {
    while (auto chunk = co_await res.body->read()) {
      package += *chunk;
      if (progress) progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk->size()}}}});
    }
  }
  if (progress) progress(Json{{"event", "Finished"}});
  // Downloaded code never runs unverified.
  if (!verify_signature(package, entry["signature"].get<std::string>(), update_.publicKeyBase64))
    throw HostError("the update package signature could not be verified", "SIGNATURE_INVALID");
  const std::string self = self_;
  co_await workers_.run([self, package] {
    fs::write_file_atomic(self + ".update", package);
    ::chmod((self + ".update").c_str(), 0755);
    if (::rename((self + ".update").c_str(), self.c_str()) != 0) throw HostError("failed to install the update");
  });
}

void RealHostServices::restart() {
  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  // By path, so an installed update is what starts.
  ::execv(self_.c_str(), argv.data());
  ::_exit(1);
}

}  // namespace orlinde
