// The container guide's state ("/docker-guide"): detection (step 1), the
// installation guide for this operating system (step 2) and the image and
// container with their commands (step 3). Its waits run on the loop's
// clock: 2000 ms before detecting, 800 ms before moving on after a
// successful detection, and 1500, 2000, 2500 and 2000 ms while the user
// builds in a terminal before the image is looked for.
//
// The page draws `view()` and forwards the user's actions; every change is
// announced through `onChange` with a growing `revision`. Leaving ("skip",
// "startUsing") answers the path to go to.
// Thread: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "setup/docker_container_service.hpp"
#include "setup/docker_detector.hpp"

namespace orlinde {

class EventLoop;

// "mac", "windows", "linux" or "unknown" from a platform name.
std::string guide_os(const std::string& platformName);

class DockerGuide {
 public:
  struct Deps {
    EventLoop& loop;
    DockerEngine& engine;
    DockerContainerService& containers;
    std::string platformName;  // "linux", "mac", "darwin", "win32" ...
    std::function<void(const Json&)> onChange;
  };
  explicit DockerGuide(Deps deps);
  ~DockerGuide();

  // The page opened: a fresh state at step 1, then detection.
  void open();
  // The page went away: waits and queries end.
  void close();

  void containerize();   // step 1's "构建容器镜像": step 3 and a refresh
  void showInstall();    // "安装 Docker": step 2
  void recheck();        // "我已安装完成", "重新检查状态"
  void build();          // "构建容器镜像" on step 3, "重试"
  void toggleCommands();
  // "跳过" and "开始使用 Orlinde": the markers, then the path to go to.
  std::string skip();
  std::string startUsing();

  Json view() const;

 private:
  void startDetection();
  Task<void> detect();
  Task<void> refresh();
  Task<void> runBuild();
  void changed();
  void keep(TaskHandle& slot, TaskHandle task);
  std::string leave();

  Deps deps_;
  int step_ = 1;
  std::string detection_ = "idle";
  std::optional<DockerStatus> status_;
  std::string os_;
  std::string build_ = "idle";
  std::optional<ContainerInfo> container_;
  std::optional<ImageInfo> image_;
  std::string message_;  // a catalog key
  bool showCommands_ = false;
  int64_t revision_ = 0;
  TaskHandle detectionTask_;
  TaskHandle refreshTask_;
  TaskHandle buildTask_;
};

}  // namespace orlinde
