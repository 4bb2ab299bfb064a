// Figures for the local model server and the per-provider chat path, on
// loopback with the production HTTP client on the GLib loop:
//   1. Looking for a local server with none running: the time of one check
//      (connection refused), and the start-up work it adds before the loop
//      runs (the check itself runs on a later turn).
//   2. From the call to the first streamed piece, with a peer that answers
//      at once, for the local route (Ollama, no key, admitted at the strict
//      network level) and the DeepSeek route side by side; the peer's own
//      time from the request to its first write is printed with them.
// Prints medians; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/local_store.hpp"
#include "models/chat_completions.hpp"
#include "models/local_models.hpp"
#include "platform/glib_loop.hpp"
#include "platform/http_client.hpp"
#include "safety/checked_ops.hpp"
#include "safety/safety_service.hpp"

using namespace orlinde;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int listening_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  ::listen(fd, 64);
  return fd;
}

// A loopback port with nothing listening on it.
int free_port() {
  int port = 0;
  ::close(listening_socket(&port));
  return port;
}

// Answers each request at once with one streamed piece and the end; records
// the time from the request's last byte to its first write.
class AtOncePeer {
 public:
  AtOncePeer() : fd_(listening_socket(&port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req;
        char buf[8192];
        size_t bodyLen = 0, headerEnd = std::string::npos;
        while (true) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
          if (headerEnd == std::string::npos && (headerEnd = req.find("\r\n\r\n")) != std::string::npos) {
            auto p = req.find("Content-Length: ");
            if (p != std::string::npos) bodyLen = std::stoul(req.substr(p + 16));
          }
          if (headerEnd != std::string::npos && req.size() >= headerEnd + 4 + bodyLen) break;
        }
        auto got = Clock::now();
        std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n";
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", event.size());
        write_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         std::string(len) + event + "\r\n0\r\n\r\n");
        ownUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - got).count());
        ::close(c);
      }
    });
  }
  ~AtOncePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<double> ownUs;

 private:
  int port_ = 0;
  int fd_;
  std::thread thread_;
};

}  // namespace

int main() {
  GLibLoop loop;
  auto http = make_curl_http_client(loop);
  auto store = LocalStore::inMemory();
  SafetyService safety(*store, "/tmp/orlinde-bench-app", "/tmp/orlinde-bench-home");
  // The strictest network level: only loopback gateways and the local server pass.
  store->setItem("orlinde-safety-config", R"({"level":"custom","networkAccess":"local","configured":true})");
  safety.invalidate_safety_config();
  FetchFn fetch = [&](HttpRequest r) { return checked_fetch(safety, *http, std::move(r)); };

  // 1. No local server running.
  {
    std::string base = "http://127.0.0.1:" + std::to_string(free_port());
    std::vector<double> startUs, checkMs;
    for (int i = 0; i < 30; ++i) {
      auto t0 = Clock::now();
      LocalModels local(LocalModels::Deps{loop, fetch, *store, base,
                                          [&](const std::string& b) { safety.admitLocalModelServer(b); }, nullptr});
      local.start();
      startUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      bool done = false;
      auto t1 = Clock::now();
      auto h = spawn(local.check(), [&](std::exception_ptr) {
        done = true;
        loop.quit();
      });
      if (!done) loop.run();
      checkMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    }
    std::printf("local model server, none running: one check median %.2f ms; start-up work before the loop runs "
                "median %.1f us (the check runs on a later turn)\n",
                median(checkMs), median(startUs));
  }

  // 2. Call to the first streamed piece, a peer answering at once.
  {
    AtOncePeer ollama, deepseek;
    safety.admitLocalModelServer(ollama.base());
    ChatCompletionsClient client(loop, fetch);
    struct Route {
      const char* name;
      const char* level;
      ChatTarget target;
      AtOncePeer* peer;
    };
    std::vector<Route> routes = {
        {"local (Ollama, level strict)", "local",
         ChatTarget{"Ollama", ollama.base() + "/v1/chat/completions", "llama3:8b", std::nullopt, 30000}, &ollama},
        {"DeepSeek (level basic)", "all",
         ChatTarget{"DeepSeek", deepseek.base() + "/chat/completions", "deepseek-chat",
                    std::string("sk-0123456789abcdefghij"), 30000},
         &deepseek},
    };
    std::vector<ChatMessage> messages{{"s", "system", "你是助手", 0, "done"}, {"u", "user", "你好", 0, "done"}};
    for (Route& r : routes) {
      store->setItem("orlinde-safety-config", std::string(R"({"level":"custom","networkAccess":")") + r.level +
                                                  R"(","configured":true})");
      safety.invalidate_safety_config();
      std::vector<double> firstMs;
      for (int i = 0; i < 60; ++i) {
        Clock::time_point t0 = Clock::now(), first{};
        ChatCallbacks cb{[&](const std::string&) {
                           if (first == Clock::time_point{}) first = Clock::now();
                         },
                         [&](const std::string&) { loop.quit(); },
                         [&](const Error& e) {
                           std::printf("%s failed: %s\n", r.name, e.what());
                           loop.quit();
                         }};
        ChatStream s = client.stream(r.target, messages, cb);
        loop.run();
        if (first != Clock::time_point{}) firstMs.push_back(std::chrono::duration<double, std::milli>(first - t0).count());
      }
      std::printf("%-30s call -> first piece median %.2f ms (peer's own time median %.3f ms, %zu runs)\n", r.name,
                  median(firstMs), median(r.peer->ownUs) / 1000.0, firstMs.size());
    }
  }
  return 0;
}
