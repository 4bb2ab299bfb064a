// The container service ("Docker 容器镜像构建与管理"): whether the image
// "orlinde:latest" is built and what the container "orlinde" is doing, asked
// of the engine through `DockerEngine`; the two markers the guide keeps; and
// the fixed commands the user copies into a terminal. The program never runs
// Docker itself.
//
// Every query is bounded (3000 ms) and answers negatively on any failure
// (no image, no container). The container is the one named exactly
// "orlinde": the engine's name filter matches parts of names, so
// "orlinde-db" comes back too and is passed over.
// Thread: loop thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "settings/container_status.hpp"

namespace orlinde {

class DockerEngine;
class LocalStore;

inline constexpr const char* kDockerCheckedKey = "orlinde-docker-checked";
inline constexpr const char* kContainerBuiltKey = "orlinde-container-built";
inline constexpr const char* kImageTag = "orlinde:latest";
inline constexpr const char* kContainerName = "orlinde";
inline constexpr const char* kContainerAccessUrl = "http://localhost:3000";

struct ImageInfo {
  bool built = false;
  std::string tag = kImageTag;
  std::optional<std::string> size;       // format_size of the engine's "Size"
  std::optional<std::string> createdAt;  // the engine's "Created" time as given
};
Json to_json(const ImageInfo& info);
Json to_json(const ContainerInfo& info);

struct CommandText {
  std::string label;  // setup methods: the label shown; management: an id
  std::string command;
};

// "0 B", "512.0 B", "1.0 KB", "1.5 MB"; sizes of 1024 GB and more stay in GB.
// Negative sizes are not sizes: "0 B".
std::string format_size(double bytes);

std::vector<CommandText> setup_commands();
std::vector<CommandText> management_commands();
std::string container_access_url();

// The engine's description of the container named exactly `name` in a
// "containers/json" answer; nullopt when the list holds none.
std::optional<ContainerInfo> container_from_list(const Json& list, const std::string& name);
// "3000:80/tcp, ?:443/tcp" from an engine's "Ports" list; "none" when empty.
std::string ports_text(const Json& ports);

class DockerContainerService : public ContainerStatusSource {
 public:
  DockerContainerService(DockerEngine& engine, LocalStore& store);

  // Sets "orlinde-docker-checked"; a failing store is ignored.
  void mark_docker_checked();
  // Sets "orlinde-container-built"; a failing store is ignored.
  void mark_container_built();

  Task<bool> image_exists();
  // The marker trusted only while the image is really there; a marker whose
  // image is gone is removed.
  Task<bool> is_container_built() override;
  Task<ImageInfo> get_image_info();
  Task<std::optional<ContainerInfo>> get_container_info() override;

 private:
  DockerEngine& engine_;
  LocalStore& store_;
};

}  // namespace orlinde
