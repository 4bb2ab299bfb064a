// Measures the container probe with no engine answering; prints one JSON
// object: {"missing_ms":[..],"stopped_ms":[..],"machine_ms":[..]}.
//   missing: no socket, nothing on the TCP port (refused at once)
//   stopped: a socket file nobody listens on, then the refused TCP port
//   machine: this machine's own places (whatever is there)
//   docker_figures RUNS DIR
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/glib_loop.hpp"
#include "platform/http_client.hpp"
#include "platform/worker_pool.hpp"
#include "setup/docker_detector.hpp"
#include "setup/setup_platform.hpp"

using namespace orlinde;

namespace {

// Binding to port 0 makes the kernel assign a free loopback port. Its number is read back and the
// socket closed without listening, so later connections to that port are refused at once.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// std::to_string prints six decimals, e.g. {1.5, 2} becomes "[1.500000,2.000000]".
std::string json_list(const std::vector<double>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are 15 runs per case and /tmp as the folder for the socket files.
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  GLibLoop loop(g_main_context_new());
  WorkerPool workers(loop, 2);
  auto http = make_curl_http_client(loop);

  std::string stale = dir + "/stale.sock";
  // Binding creates the socket file, and closing without listen leaves a file that no one answers
  // on. The unlink first removes any existing file at that path, which would make bind fail.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte of sun_path is left as the zero from initialisation, so a longer path is cut
  // short but stays terminated.
  stale.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  unlink(stale.c_str());
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);

  std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  // Each case builds a fresh engine and times `runs` detections one after another. It iterates the
  // GLib context, blocking, until the spawned task's completion callback fires. The detection
  // result is discarded and only the elapsed milliseconds are kept.
  auto measure = [&](DockerEndpoints endpoints) {
    DockerEngine engine(DockerEngine::Deps{loop, workers, *http, std::move(endpoints)});
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto start = std::chrono::steady_clock::now();
      bool done = false;
      auto h = spawn([&]() -> Task<void> { (void)co_await engine.detect_docker(); }, [&](std::exception_ptr) { done = true; });
      while (!done) g_main_context_iteration(loop.context(), TRUE);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return times;
  };
  auto missing = measure({{dir + "/missing.sock"}, refused, ""});
  auto stopped = measure({{stale}, refused, ""});
  auto machine = measure(default_docker_endpoints(local_setup_platform()));
  // Removes the socket file once all three cases have run.
  unlink(stale.c_str());
  std::printf("{\"missing_ms\":%s,\"stopped_ms\":%s,\"machine_ms\":%s}\n", json_list(missing).c_str(),
              json_list(stopped).c_str(), json_list(machine).c_str());
  return 0;
}
