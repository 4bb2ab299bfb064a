// Shared pieces of the setup tests: the real runtime (GLib loop, workers,
// libcurl, real host services, so real programs run and real HTTP flows),
// PATH fixtures made of small shell scripts, and a loopback file server.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/allow_list.hpp"
#include "platform/glib_loop.hpp"
#include "platform/real_host.hpp"
#include "platform/worker_pool.hpp"
#include "support/fake_host.hpp"

namespace orlinde::testing {

struct RealRuntime {
  explicit RealRuntime(const std::string& dataDir)
      : loop(g_main_context_new()),
        workers(loop, 2),
        http(make_curl_http_client(loop)),
        host(loop, workers, *http, dataDir, AllowList({}), UpdateConfig{}, {}) {}

  template <typename T>
  T run(Task<T> task) {
    using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    Slot value{};
    bool done = false;
    std::exception_ptr err;
    auto h = spawn(
        [&]() -> Task<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
          } else {
            value.emplace(co_await std::move(task));
          }
        },
        [&](std::exception_ptr e) {
          err = e;
          done = true;
        });
    while (!done) g_main_context_iteration(loop.context(), TRUE);
    if (err) std::rethrow_exception(err);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  GLibLoop loop;
  WorkerPool workers;
  std::unique_ptr<HttpClient> http;
  RealHostServices host;
};

inline void write_file(const std::string& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A folder of scripts put first on PATH for the life of the object. The rest
// of PATH is the system folders only, so tools of the machine (this one has
// node and python3) do not answer unless a test says so.
class PathFixture {
 public:
  explicit PathFixture(const std::string& dir, std::string rest = "/usr/bin:/bin") : dir_(dir) {
    std::filesystem::create_directories(dir);
    const char* old = ::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir + ":" + rest).c_str(), 1);
  }
  ~PathFixture() { ::setenv("PATH", old_.c_str(), 1); }
  // A program `name` running the shell `body`.
  std::string script(const std::string& name, const std::string& body) const {
    std::string path = dir_ + "/" + name;
    write_file(path, "#!/bin/sh\n" + body + "\n", true);
    return path;
  }
  // Hides a program of /usr/bin from version probes by shadowing it with one
  // that cannot run.
  void missing(const std::string& name) const { script(name, "exit 127"); }
  // The fixture folder alone on PATH: nothing of the machine is found (the
  // package managers of this machine must never run in a test).
  void only() const { ::setenv("PATH", dir_.c_str(), 1); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, old_;
};

// Files on loopback, by path; counts requests per path.
class FileServer {
 public:
  FileServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      const std::string& path = it->first;
      res.set_content(it->second, path.ends_with("/") ? "text/html" : "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FileServer() {
    server_.stop();
    thread_.join();
  }
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(bytes);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  int totalHits() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [k, v] : hits_) n += v;
    return n;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orlinde::testing
