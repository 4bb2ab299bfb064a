// Docker detection ("Docker 运行环境检测"): read-only questions to the Docker
// Engine on this machine. The engine is reached over its Unix socket first
// (the system socket, the rootless one, Docker Desktop's on macOS); the
// unauthenticated TCP port 2375 is tried only when no socket answers, and is
// never something the program advises enabling.
//
// Nothing here raises: every query is bounded by `limitMs` (3000 ms) from
// start to end, and any failure is the negative answer. Detection tells
// apart an engine that is not installed, one that is installed but not
// running (its socket refuses, or only the `docker` client is present), and
// a socket this user may not open (the `docker` group fix).
// Thread: loop thread only; socket probes run on the worker pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "setup/setup_platform.hpp"

namespace orlinde {

class EventLoop;
class HttpClient;
class WorkerPool;

inline constexpr int64_t kDockerQueryLimitMs = 3000;

// Where the engine may listen, in the order tried.
struct DockerEndpoints {
  std::vector<std::string> sockets;  // Unix socket paths
  std::string tcpBase;               // "http://localhost:2375"; empty: never
  std::string searchPath;            // a PATH list, to find an installed `docker` client
};

// This machine's candidates: /var/run/docker.sock, $XDG_RUNTIME_DIR/docker.sock,
// on macOS ~/.docker/run/docker.sock, then TCP port 2375 on localhost.
DockerEndpoints default_docker_endpoints(const SetupPlatform& platform);

enum class SocketState { Missing, NoPermission, Refused, Open };
// Connects to the socket at `path` and closes it again. Blocking (briefly);
// any thread.
SocketState probe_unix_socket(const std::string& path);

struct DockerStatus {
  bool installed = false;
  bool running = false;
  bool composeAvailable = false;
  std::optional<std::string> version;  // only when the engine answered
  // "" when running; else "notInstalled", "notRunning" or "noPermission".
  std::string problem = "notInstalled";
  std::string socket;  // the socket this user may not open ("noPermission")
};
Json to_json(const DockerStatus& status);

// One answer of the engine.
struct EngineReply {
  int status = 0;
  std::string body;
  bool ok() const { return status >= 200 && status < 300; }
};

class DockerEngine {
 public:
  struct Deps {
    EventLoop& loop;
    WorkerPool& workers;
    HttpClient& http;
    DockerEndpoints endpoints;
    int64_t limitMs = kDockerQueryLimitMs;
  };
  explicit DockerEngine(Deps deps);

  Task<DockerStatus> detect_docker();
  // GET `target` (path and query) on the first endpoint that answers;
  // nullopt when none did within the limit. Bodies over 4 MiB count as no
  // answer.
  Task<std::optional<EngineReply>> get(std::string target);

 private:
  Deps deps_;
};

// The command that gives this user access to the engine's socket.
inline constexpr const char* kDockerGroupFix = "sudo usermod -aG docker $USER";

}  // namespace orlinde
