// Measures the setup subsystem's figures; prints one JSON object per mode.
//   setup_figures --download DIR   plain vs verified download of 200 MB on loopback
//                                  {"plain_ms":[..],"verified_ms":[..],"peak_above_idle_mb":M}
//   setup_figures --detect DIR     eight tools probed; then with one that never answers
//                                  {"eight_ms":T,"hung_ms":T,"limit_ms":L}
//   setup_figures --second-run DIR the queue with everything installed
//                                  {"queue_ms":T,"requests":N,"succeeded":S}
#include <fcntl.h>
#include <unistd.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "logging/logger.hpp"
#include "platform/allow_list.hpp"
#include "platform/glib_loop.hpp"
#include "platform/real_host.hpp"
#include "platform/sha256.hpp"
#include "platform/worker_pool.hpp"
#include "setup/detector.hpp"
#include "setup/downloads.hpp"
#include "setup/install_queue.hpp"
#include "setup/installers.hpp"
#include "setup/manifest.hpp"
#include "setup/setup_service.hpp"

using namespace orlinde;
namespace stdfs = std::filesystem;

namespace {

// Members are initialised in declaration order, and `host` uses the loop, the workers and the
// client, so that order must stay. The loop runs on a fresh GMainContext of its own.
struct Runtime {
  explicit Runtime(const std::string& dir)
      : loop(g_main_context_new()), workers(loop, 2), http(make_curl_http_client(loop)),
        host(loop, workers, *http, dir, AllowList({}), UpdateConfig{}, {}) {}
  template <typename T>
  T run(Task<T> task) {
    std::optional<T> value;
    bool done = false;
    std::exception_ptr err;
    auto h = spawn([&]() -> Task<void> { value.emplace(co_await std::move(task)); },
                   [&](std::exception_ptr e) {
                     err = e;
                     done = true;
                   });
    while (!done) g_main_context_iteration(loop.context(), TRUE);
    if (err) std::rethrow_exception(err);
    return std::move(*value);
  }
  GLibLoop loop;
  WorkerPool workers;
  std::unique_ptr<HttpClient> http;
  RealHostServices host;
};

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Finds the /proc/self/status line that starts with `field` and parses the number after it. `stol`
// skips the leading spaces and stops before " kB". Returns 0 if the field is absent.
long vm_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

// Creates the parent folders, writes a /bin/sh script with the given body, and marks it
// executable.
void script(const std::string& path, const std::string& body) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Serves DIR/body.bin in 64 KiB pieces read from disk, so the server holds no copy.
struct Server {
  explicit Server(const std::string& file) {
    server.Get("/body.bin", [file](const httplib::Request&, httplib::Response& res) {
      auto size = stdfs::file_size(file);
      res.set_content_provider(size, "application/octet-stream",
                               [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::ifstream in(file, std::ios::binary);
                                 in.seekg(static_cast<std::streamoff>(offset));
                                 std::string buf(std::min<size_t>(length, 65536), '\0');
                                 in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                 sink.write(buf.data(), static_cast<size_t>(in.gcount()));
                                 return true;
                               });
    });
    // Binds to a free loopback port chosen by the system.
    port = server.bind_to_any_port("127.0.0.1");
    // The constructor waits until the server is running, so the first download never races the
    // listener start.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Server() {
    // Stopping ends `listen_after_bind`, which lets the join return.
    server.stop();
    thread.join();
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

// The same receive, batch and write as the verified download, down to the
// final fsync, without the hash: the difference is what checking costs.
Task<uint64_t> plain_download(HttpClient& http, WorkerPool& workers, std::string url, std::string target) {
  HttpRequest req;
  req.url = url;
  HttpResponse res = co_await http.send(req);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + target);
  auto write_all = [fd](const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w <= 0) throw std::runtime_error("write failed");
      off += static_cast<size_t>(w);
    }
  };
  uint64_t n = 0;
  std::string batch;
  // Holds the single write in flight. At most one batch is being written while the next one fills.
  std::optional<Deferred<void>> writing;
  while (auto chunk = co_await res.body->read()) {
    n += chunk->size();
    batch += *chunk;
    if (batch.size() >= (1 << 20)) {
      // The batch moves into a shared string that the worker lambda co-owns until the write ends.
      auto data = std::make_shared<std::string>(std::move(batch));
      batch.clear();
      // Waiting for the previous write before starting the next keeps the writes in file order.
      if (writing) co_await std::move(*writing);
      writing.emplace(workers.start([write_all, data] { write_all(*data); }));
    }
  }
  if (writing) co_await std::move(*writing);
  auto rest = std::make_shared<std::string>(std::move(batch));
  // The remainder is written, then fsync and close run on the worker thread, off the loop.
  co_await workers.run([fd, write_all, rest] {
    write_all(*rest);
    ::fsync(fd);
    ::close(fd);
  });
  // Returns the number of bytes received, not the number written.
  co_return n;
}

int download(const std::string& dir) {
  std::string file = dir + "/body.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 200; ++i) {
      // Every 4096th byte is set from the block number and offset, so the 200 blocks differ from
      // one another.
      for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  Sha256 h;
  {
    std::ifstream in(file, std::ios::binary);
    std::string buf(1 << 20, '\0');
    // The `gcount() > 0` test also hashes the final partial read, after which `read` reports
    // failure.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  std::string sha = h.hexDigest();
  Server server(file);
  Runtime rt(dir);
  Logger log("bench", nullptr);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/body.bin";
  Json plain = Json::array(), verified = Json::array();
  // Warm-up, then the peak of one verified download above the idle process.
  rt.run(plain_download(*rt.http, rt.workers, url, dir + "/plain.bin"));
  // On Linux, writing 5 to clear_refs resets the peak RSS (VmHWM) to the current RSS. The peak
  // read afterwards therefore covers only the verified download.
  std::ofstream("/proc/self/clear_refs") << "5";
  long idle = vm_kb("VmRSS:");
  rt.run(download_verified(*rt.http, rt.workers, url, dir + "/verified.bin", sha, {}, log));
  long peak = vm_kb("VmHWM:");
  // The two kinds alternate in five pairs so that both run under similar cache and disk
  // conditions.
  for (int i = 0; i < 5; ++i) {
    auto t = std::chrono::steady_clock::now();
    rt.run(plain_download(*rt.http, rt.workers, url, dir + "/plain.bin"));
    plain.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    rt.run(download_verified(*rt.http, rt.workers, url, dir + "/verified.bin", sha, {}, log));
    verified.push_back(ms_since(t));
  }
  std::cout << Json{{"plain_ms", plain}, {"verified_ms", verified}, {"peak_above_idle_mb", (peak - idle) / 1024.0}}.dump()
            << "\n";
  return 0;
}

int detect(const std::string& dir) {
  std::string bin = dir + "/bin";
  // python3 and node pass through to the system binaries. The other scripts print a fixed version
  // line, ollama's on standard error.
  script(bin + "/python3", "exec /usr/bin/python3 \"$@\"");
  script(bin + "/node", "exec /usr/bin/node \"$@\"");
  script(bin + "/claude", "echo '2.1.346 (Claude Code)'");
  script(bin + "/hermes", "echo 'hermes 0.12.3'");
  script(bin + "/codex", "echo 'codex-cli 0.171.0'");
  script(bin + "/docker", "echo 'Docker version 27.3.1, build ce12230'");
  script(bin + "/ollama", "echo 'ollama version is 0.5.7' >&2");
  script(bin + "/obsidian", "echo '1.7.7'");
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  Runtime rt(dir);
  SystemDetector detector({rt.host, local_setup_platform(), dir + "/data"});
  // An untimed first pass, so the timed run is not the first one.
  rt.run(detector.detect_software());  // warm
  auto t = std::chrono::steady_clock::now();
  rt.run(detector.detect_software());
  double eight = ms_since(t);
  // Obsidian now sleeps for 60 s, and a new detector measures how long detection takes with one
  // tool that does not answer.
  script(bin + "/obsidian", "exec sleep 60");
  SystemDetector limited({rt.host, local_setup_platform(), dir + "/data"});
  t = std::chrono::steady_clock::now();
  auto r = rt.run(limited.detect_software());
  double hung = ms_since(t);
  std::cout << Json{{"eight_ms", eight}, {"hung_ms", hung}, {"limit_ms", 3000}, {"hung_status", r[7].status}}.dump()
            << "\n";
  return 0;
}

int second_run(const std::string& dir) {
  std::string data = dir + "/data", bin = dir + "/bin";
  std::string nodeBin = data + "/tools/nodejs/node-v22.12.0-linux-x64/bin";
  script(bin + "/python3", "echo 'Python 3.12.4'");
  // These commands on PATH exit with 127, so only the copies under data/tools can be found as
  // installed. python3 still answers.
  for (auto m : {"node", "npm", "claude", "codex", "hermes"}) script(bin + "/" + m, "exit 127");
  // Prints the version for --version and otherwise runs the system node.
  script(nodeBin + "/node", "if [ \"$1\" = --version ]; then echo v22.12.0; else exec /usr/bin/node \"$@\"; fi");
  script(nodeBin + "/npm", "echo 10.9.0");
  script(data + "/tools/codex/bin/codex", "echo 0.171.0");
  script(data + "/tools/claude-code/bin/claude", "echo '2.1.346 (Claude Code)'");
  script(data + "/tools/hermes/bin/hermes", "echo 0.12.3");
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  int requests = 0;
  httplib::Server site;
  // Answers 404 to every path and counts the requests, showing how many network requests a run
  // with everything installed still makes.
  site.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 404;
  });
  int port = site.bind_to_any_port("127.0.0.1");
  std::thread t([&] { site.listen_after_bind(); });
  {
    Runtime rt(data);
    SystemDetector detector({rt.host, SetupPlatform{"linux", "x64"}, data});
    InstallerManifest manifest(rt.loop, rt.workers, data);
    ToolInstallers::Deps deps{rt.loop, rt.workers, rt.host, *rt.http, manifest, detector, data};
    // Points the Node distribution site at the loopback server, so no request leaves the machine.
    deps.sources = [port] {
      SetupSources s;
      s.nodeDistributionSite = "http://127.0.0.1:" + std::to_string(port);
      return s;
    };
    ToolInstallers installers(deps);
    InstallQueue queue(rt.loop, installers, manifest);
    SetupService service(rt.loop, detector, installers, queue);
    auto start = std::chrono::steady_clock::now();
    QueueSummary s = rt.run(service.install());
    std::cout << Json{{"queue_ms", ms_since(start)}, {"requests", requests}, {"succeeded", s.succeeded}}.dump() << "\n";
  }
  site.stop();
  t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Needs exactly a mode and a folder. An unknown mode also exits with 2, after the folder has
  // been created.
  if (argc != 3) {
    std::cerr << "usage: setup_figures --download|--detect|--second-run DIR\n";
    return 2;
  }
  std::string mode = argv[1], dir = argv[2];
  stdfs::create_directories(dir);
  if (mode == "--download") return download(dir);
  if (mode == "--detect") return detect(dir);
  if (mode == "--second-run") return second_run(dir);
  return 2;
}
