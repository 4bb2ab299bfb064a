// A scriptable Docker Engine API for the container tests: listens on a Unix
// socket or on a loopback TCP port, speaks just enough HTTP/1.1 (one request
// per connection, "Connection: close") and answers from a table the test
// fills. Paths are routed as the engine routes them: an API version prefix
// ("/v1.41/...") is ignored and the query is kept apart. A route may also
// hang (accept and never answer) to exercise the time limit.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orlinde::testing {

struct EngineRequest {
  std::string method;
  std::string path;   // without the version prefix and the query
  std::string query;  // without "?"
};

struct EngineAnswer {
  int status = 404;
  std::string body = R"({"message":"page not found"})";
  bool hang = false;
};

class FakeDockerEngine {
 public:
  using Handler = std::function<EngineAnswer(const EngineRequest&)>;

  // On a Unix socket at `path` (created with `mode`).
  static std::unique_ptr<FakeDockerEngine> onSocket(const std::string& path, mode_t mode = 0660) {
    auto e = std::unique_ptr<FakeDockerEngine>(new FakeDockerEngine());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0)
      throw std::runtime_error("fake engine: cannot listen on " + path);
    chmod(path.c_str(), mode);
    e->start(fd);
    return e;
  }
  // On 127.0.0.1, any free port.
  static std::unique_ptr<FakeDockerEngine> onLoopback() {
    auto e = std::unique_ptr<FakeDockerEngine>(new FakeDockerEngine());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0)
      throw std::runtime_error("fake engine: cannot listen on loopback");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    e->port_ = ntohs(addr.sin_port);
    e->start(fd);
    return e;
  }

  ~FakeDockerEngine() {
    stop_ = true;
    char b = 0;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers for `path` (any method); the last set wins.
  void route(const std::string& path, EngineAnswer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = [answer](const EngineRequest&) { return answer; };
  }
  void route(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(handler);
  }
  std::vector<EngineRequest> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  FakeDockerEngine() {
    if (pipe(wake_) != 0) throw std::runtime_error("pipe");
  }

  void start(int fd) {
    listen_ = fd;
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    std::vector<int> hung;
    while (!stop_) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, 1000) <= 0) continue;
      if (fds[1].revents) break;
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!serve(c)) {
        hung.push_back(c);
      } else {
        close(c);
      }
    }
    for (int c : hung) close(c);
  }

  // False when the connection is left hanging (closed at the end).
  bool serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return true;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return true;
      head.append(buf, static_cast<size_t>(n));
    }
    EngineRequest req;
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return true;
    req.method = head.substr(0, sp1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (req.path.rfind("/v1.", 0) == 0) {
      size_t slash = req.path.find('/', 1);
      req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) handler = it->second;
    }
    EngineAnswer answer = handler ? handler(req) : EngineAnswer{};
    if (answer.hang) return false;
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: application/json\r\n" +
                        "Api-Version: 1.41\r\nContent-Length: " + std::to_string(answer.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + (req.method == "HEAD" ? "" : answer.body);
    size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = write(c, reply.data() + off, reply.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<EngineRequest> seen_;
};

}  // namespace orlinde::testing
