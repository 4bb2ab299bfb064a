#include "setup/docker_detector.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"
#include "platform/time_limit.hpp"
#include "platform/worker_pool.hpp"

namespace orlinde {
namespace {

// A version answer is a few hundred bytes and the container list is
// filtered to one name; anything this large is not an engine speaking.
constexpr size_t kMaxEngineBody = 4 << 20;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool on_search_path(const std::string& program, const std::string& searchPath) {
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    // An empty or relative entry depends on where the program runs.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + program;
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) return true;
    }
    start = end + 1;
  }
  return false;
}

// What the probes found, filled in as they go so that a query cut short by
// the time limit can still be told apart.
struct Located {
  bool known = false;
  std::string openSocket;    // the first socket that accepted a connection
  std::string deniedSocket;  // the first socket this user may not open
  bool refused = false;      // a socket exists but nothing listens on it
  bool client = false;       // a `docker` program on the search path
};

Located locate(const DockerEndpoints& endpoints) {
  Located found;
  for (const auto& path : endpoints.sockets) {
    SocketState state = probe_unix_socket(path);
    if (state == SocketState::Open) {
      found.openSocket = path;
      break;
    }
    if (state == SocketState::NoPermission && found.deniedSocket.empty()) found.deniedSocket = path;
    if (state == SocketState::Refused) found.refused = true;
  }
  found.client = on_search_path("docker", endpoints.searchPath);
  found.known = true;
  return found;
}

Task<std::string> read_bounded(HttpResponse& response) {
  std::string out;
  if (!response.body) co_return out;
  while (auto chunk = co_await response.body->read()) {
    if (out.size() + chunk->size() > kMaxEngineBody) {
      response.body->cancel();
      throw HttpError("engine answer too large");
    }
    out += *chunk;
  }
  co_return out;
}

DockerStatus classify(const Located& found, const std::optional<EngineReply>& reply) {
  DockerStatus status;
  if (reply && reply->ok()) {
    auto body = parse_json(reply->body);
    if (body && body->is_object()) {
      status.installed = status.running = status.composeAvailable = true;
      status.problem = "";
      auto it = body->find("Version");
      status.version = it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty()
                           ? it->get<std::string>()
                           : std::string("unknown");
      return status;
    }
  }
  if (!found.deniedSocket.empty()) {
    status.installed = true;
    status.problem = "noPermission";
    status.socket = found.deniedSocket;
  } else if (!found.openSocket.empty() || found.refused || found.client) {
    status.installed = true;
    status.problem = "notRunning";
  }
  return status;
}

}  // namespace

DockerEndpoints default_docker_endpoints(const SetupPlatform& platform) {
  DockerEndpoints e;
  e.sockets.push_back("/var/run/docker.sock");
  std::string runtimeDir = env_or_empty("XDG_RUNTIME_DIR");
  if (!runtimeDir.empty() && runtimeDir.front() == '/') e.sockets.push_back(runtimeDir + "/docker.sock");
  std::string home = env_or_empty("HOME");
  if (platform.os == "mac" && !home.empty() && home.front() == '/') e.sockets.push_back(home + "/.docker/run/docker.sock");
  e.tcpBase = "http://localhost:2375";
  e.searchPath = env_or_empty("PATH");
  return e;
}

SocketState probe_unix_socket(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return SocketState::Missing;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno == EACCES ? SocketState::NoPermission : SocketState::Missing;
  if (!S_ISSOCK(st.st_mode)) return SocketState::Missing;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SocketState::Refused;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  SocketState state = SocketState::Open;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // A full backlog still means something listens there.
    if (errno == EACCES || errno == EPERM) {
      state = SocketState::NoPermission;
    } else if (errno != EAGAIN && errno != EINPROGRESS) {
      state = SocketState::Refused;
    }
  }
  close(fd);
  return state;
}

Json to_json(const DockerStatus& s) {
  Json out{{"installed", s.installed}, {"running", s.running}, {"composeAvailable", s.composeAvailable}};
  if (s.version) out["version"] = *s.version;
  out["problem"] = s.problem;
  if (!s.socket.empty()) out["socket"] = s.socket;
  return out;
}

DockerEngine::DockerEngine(Deps deps) : deps_(std::move(deps)) {}

namespace {

// One GET; nullopt on any transport failure. Cancellation goes through.
Task<std::optional<EngineReply>> request_once(HttpClient& http, std::string socket, std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  req.unixSocketPath = std::move(socket);
  req.maxRedirections = 0;
  req.proxy = "";  // the engine is local: a proxy from the environment must not see it
  req.headers = {{"Accept", "application/json"}};
  std::optional<EngineReply> reply;
  try {
    HttpResponse response = co_await http.send(std::move(req));
    EngineReply r;
    r.status = response.status;
    r.body = co_await read_bounded(response);
    reply = std::move(r);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    reply.reset();
  }
  co_return reply;
}

Task<std::optional<EngineReply>> query(WorkerPool& workers, HttpClient& http, DockerEndpoints endpoints,
                                       std::string target, std::shared_ptr<Located> seen) {
  *seen = co_await workers.run([endpoints] { return locate(endpoints); });
  if (!seen->openSocket.empty()) {
    // The host part only fills the Host header; the socket is the connection.
    auto reply = co_await request_once(http, seen->openSocket, "http://localhost" + target);
    if (reply) co_return reply;
  }
  if (!endpoints.tcpBase.empty()) co_return co_await request_once(http, "", endpoints.tcpBase + target);
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<EngineReply>> DockerEngine::get(std::string target) {
  auto seen = std::make_shared<Located>();
  std::optional<EngineReply> reply;
  try {
    reply = co_await with_time_limit(deps_.loop, query(deps_.workers, deps_.http, deps_.endpoints, target, seen),
                                     deps_.limitMs);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    reply.reset();
  }
  co_return reply;
}

Task<DockerStatus> DockerEngine::detect_docker() {
  auto seen = std::make_shared<Located>();
  std::optional<EngineReply> reply;
  try {
    reply = co_await with_time_limit(deps_.loop, query(deps_.workers, deps_.http, deps_.endpoints, "/version", seen),
                                     deps_.limitMs);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    reply.reset();
  }
  co_return classify(*seen, reply);
}

}  // namespace orlinde
