// What the settings page's container tab shows: whether the image is built,
// and the container if one exists. The container service of the setup
// subsystem implements `ContainerStatusSource`.
// Thread: loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

// The container named "orlinde", as the engine describes it.
struct ContainerInfo {
  std::string id = "unknown";  // the first 12 characters of the engine's id
  std::string name = "orlinde";
  std::string state = "stopped";  // "running" or "stopped"
  std::string ports = "none";     // "3000:80/tcp, ?:443/tcp"
  std::string createdAt;          // ISO 8601 in UTC; "" when unknown
  std::string status;             // the engine's status text, else `state`

  bool running() const { return state == "running"; }
};

class ContainerStatusSource {
 public:
  virtual ~ContainerStatusSource() = default;
  // Probes: a failure is the negative answer, never an exception.
  virtual Task<bool> is_container_built() = 0;
  virtual Task<std::optional<ContainerInfo>> get_container_info() = 0;
};

// {state, container}: `state` "running", "stopped" or "absent"; the
// container (with its status text) only when an image exists.
Json container_view(bool built, const std::optional<ContainerInfo>& info);

}  // namespace orlinde
