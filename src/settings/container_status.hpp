// What the settings page's container tab shows: whether the image is built,
// and the container if one exists. The container service implements
// `ContainerStatusSource`; until it is part of the program, the settings use
// `NoContainerStatus`, which answers "no image" (the tab's neutral state).
// Thread: loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace orlinde {

struct ContainerInfo {
  std::string id;  // the short id
  std::string name;
  std::string status;  // the container's own status text
  std::string ports;
  bool running = false;
};

class ContainerStatusSource {
 public:
  virtual ~ContainerStatusSource() = default;
  // Probes: a failure is the negative answer, never an exception.
  virtual Task<bool> is_container_built() = 0;
  virtual Task<std::optional<ContainerInfo>> get_container_info() = 0;
};

class NoContainerStatus : public ContainerStatusSource {
 public:
  Task<bool> is_container_built() override { co_return false; }
  Task<std::optional<ContainerInfo>> get_container_info() override { co_return std::nullopt; }
};

// {state, container}: `state` "running", "stopped" or "absent"; the
// container (with its status text) only when an image exists.
Json container_view(bool built, const std::optional<ContainerInfo>& info);

}  // namespace orlinde
