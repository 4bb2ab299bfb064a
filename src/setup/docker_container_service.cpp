#include "setup/docker_container_service.hpp"

#include <cstdio>
#include <iterator>

#include "app/local_store.hpp"
#include "platform/iso_time.hpp"
#include "setup/docker_detector.hpp"

namespace orlinde {
namespace {

// {"name":["orlinde"]}, as a query value.
constexpr const char* kContainerQuery =
    "/containers/json?all=true&filters=%7B%22name%22%3A%5B%22orlinde%22%5D%7D";
// The reference "orlinde:latest" in the path, as the engine's own client
// sends it ("images/orlinde/latest" would name a repository "orlinde/latest").
constexpr const char* kImageQuery = "/images/orlinde:latest/json";

void set_marker(LocalStore& store, const char* key) {
  try {
    store.setItem(key, "true");
  } catch (const std::exception&) {
    // A marker nobody decides on is not worth failing the page for.
  }
}

std::string text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string port_number(const Json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_number_integer()) return "?";
  return std::to_string(it->get<int64_t>());
}

}  // namespace

std::string format_size(double bytes) {
  if (!(bytes > 0)) return "0 B";
  static const char* const kUnits[] = {"B", "KB", "MB", "GB"};
  // Counted by division rather than a logarithm, which lands just under a
  // whole number at exact powers of 1024; the last unit takes every size
  // beyond it instead of running off the table.
  size_t unit = 0;
  double value = bytes;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Sized by a first pass: a hostile size may have hundreds of digits in GB.
  int n = std::snprintf(nullptr, 0, "%.1f %s", value, kUnits[unit]);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.1f %s", value, kUnits[unit]);
  return out;
}

std::vector<CommandText> setup_commands() {
  // Run from the repository's root, where the build inputs live in docker/.
  return {
      {"方式一: Docker Compose（推荐）", "docker compose -f docker/compose.yaml up -d --build"},
      {"方式二: 直接 Docker 构建", "docker build -f docker/Dockerfile -t orlinde:latest ."},
      // Published on loopback only: the server inside holds the user's files
      // and keys. The named volume keeps them when the container is removed.
      {"方式三: 运行容器",
       "docker run -d --name orlinde -p 127.0.0.1:3000:80 -v orlinde-data:/var/lib/orlinde orlinde:latest"},
      {"查看运行状态", "docker ps --filter \"name=orlinde\""},
  };
}

std::vector<CommandText> management_commands() {
  return {
      {"start", "docker start orlinde"},
      {"stop", "docker stop orlinde"},
      {"restart", "docker restart orlinde"},
      {"logs", "docker logs -f orlinde"},
      {"clean", "docker rm -f orlinde && docker rmi orlinde:latest"},
  };
}

std::string container_access_url() { return kContainerAccessUrl; }

std::string ports_text(const Json& ports) {
  if (!ports.is_array() || ports.empty()) return "none";
  std::string out;
  for (const auto& p : ports) {
    if (!p.is_object()) continue;
    if (!out.empty()) out += ", ";
    out += port_number(p, "PublicPort") + ":" + port_number(p, "PrivatePort") + "/" + text_member(p, "Type");
  }
  return out.empty() ? "none" : out;
}

std::optional<ContainerInfo> container_from_list(const Json& list, const std::string& name) {
  if (!list.is_array()) return std::nullopt;
  const std::string wanted = "/" + name;
  for (const auto& c : list) {
    if (!c.is_object()) continue;
    auto names = c.find("Names");
    if (names == c.end() || !names->is_array()) continue;
    bool match = false;
    for (const auto& n : *names) {
      if (!n.is_string()) continue;
      const std::string& text = n.get_ref<const std::string&>();
      match = match || text == wanted || text == name;
    }
    if (!match) continue;
    ContainerInfo info;
    std::string id = text_member(c, "Id");
    if (!id.empty()) info.id = id.substr(0, 12);
    info.name = name;
    info.state = text_member(c, "State") == "running" ? "running" : "stopped";
    auto ports = c.find("Ports");
    info.ports = ports_text(ports == c.end() ? Json() : *ports);
    auto created = c.find("Created");
    // Seconds since the epoch; beyond the year 9999 it is not a time.
    if (created != c.end() && created->is_number_integer() && created->get<double>() > 0 &&
        created->get<double>() < 253402300800.0)
      info.createdAt = iso_time(created->get<int64_t>() * 1000);
    info.status = text_member(c, "Status");
    if (info.status.empty()) info.status = info.state;
    return info;
  }
  return std::nullopt;
}

Json to_json(const ImageInfo& info) {
  Json out{{"built", info.built}, {"tag", info.tag}};
  if (info.size) out["size"] = *info.size;
  if (info.createdAt) out["createdAt"] = *info.createdAt;
  return out;
}

Json to_json(const ContainerInfo& info) {
  return Json{{"id", info.id},       {"name", info.name},           {"state", info.state},
              {"ports", info.ports}, {"createdAt", info.createdAt}, {"status", info.status}};
}

DockerContainerService::DockerContainerService(DockerEngine& engine, LocalStore& store)
    : engine_(engine), store_(store) {}

void DockerContainerService::mark_docker_checked() { set_marker(store_, kDockerCheckedKey); }

void DockerContainerService::mark_container_built() { set_marker(store_, kContainerBuiltKey); }

Task<bool> DockerContainerService::image_exists() {
  auto reply = co_await engine_.get(kImageQuery);
  co_return reply && reply->ok();
}

Task<bool> DockerContainerService::is_container_built() {
  bool marked = false;
  try {
    marked = store_.getItem(kContainerBuiltKey) == std::optional<std::string>("true");
  } catch (const std::exception&) {
    marked = false;
  }
  bool exists = co_await image_exists();
  if (marked && !exists) {
    try {
      store_.removeItem(kContainerBuiltKey);
    } catch (const std::exception&) {
      // Asked again next time.
    }
  }
  co_return exists;
}

Task<ImageInfo> DockerContainerService::get_image_info() {
  ImageInfo info;
  auto reply = co_await engine_.get(kImageQuery);
  if (!reply || !reply->ok()) co_return info;
  info.built = true;
  auto body = parse_json(reply->body);
  if (!body || !body->is_object()) co_return info;
  auto size = body->find("Size");
  if (size != body->end() && size->is_number() && size->get<double>() > 0) info.size = format_size(size->get<double>());
  std::string created = text_member(*body, "Created");
  if (!created.empty()) info.createdAt = created;
  co_return info;
}

Task<std::optional<ContainerInfo>> DockerContainerService::get_container_info() {
  auto reply = co_await engine_.get(kContainerQuery);
  if (!reply || !reply->ok()) co_return std::nullopt;
  auto body = parse_json(reply->body);
  if (!body) co_return std::nullopt;
  co_return container_from_list(*body, kContainerName);
}

}  // namespace orlinde
