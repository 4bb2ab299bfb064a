/*
 * Runs the container guide page as a small state machine. open() resets every field and starts
 * detection; detect() waits, asks the engine and, when it is installed and running, sets the
 * checked marker, moves to step 3 and refreshes the image and container. Background jobs live in
 * three TaskHandle slots, and keep() cancels a slot's previous job before storing the next, so
 * each slot holds at most one job. Every state change goes through changed(), which raises
 * revision_ and pushes the whole view() to onChange.
 */
#include "setup/docker_guide.hpp"

#include <utility>

#include "platform/event_loop.hpp"
#include "platform/text.hpp"
#include "platform/both.hpp"

namespace orlinde {
namespace {

// view() picks the key: "label" for setup commands, "id" for management commands.
Json commands_json(const std::vector<CommandText>& commands, const char* labelName) {
  Json out = Json::array();
  for (const auto& c : commands) out.push_back(Json{{labelName, c.label}, {"command", c.command}});
  return out;
}

}  // namespace

// Order matters because matching is by substring: "darwin" contains "win", so it must be tested
// first; "Darwin" gives "mac" and "win32" gives "windows".
std::string guide_os(const std::string& platformName) {
  std::string p = ascii_lower(platformName);
  if (p.find("mac") != std::string::npos || p.find("darwin") != std::string::npos) return "mac";
  if (p.find("win") != std::string::npos) return "windows";
  if (p.find("linux") != std::string::npos) return "linux";
  return "unknown";
}

// os_ is set here as well as in open(), so a view() taken before open() already names the
// operating system.
DockerGuide::DockerGuide(Deps deps) : deps_(std::move(deps)) { os_ = guide_os(deps_.platformName); }

// The spawned lambdas capture `this`, so pending jobs must end before the guide is destroyed.
DockerGuide::~DockerGuide() { close(); }

// Cancelling first means a later request replaces an earlier one instead of both writing the same
// fields.
void DockerGuide::keep(TaskHandle& slot, TaskHandle task) {
  slot.cancel();
  slot = std::move(task);
}

void DockerGuide::open() {
  // Jobs from an earlier visit are stopped before the fields are reset, so they cannot write into
  // the fresh state.
  close();
  step_ = 1;
  detection_ = "idle";
  status_.reset();
  os_ = guide_os(deps_.platformName);
  build_ = "idle";
  container_.reset();
  image_.reset();
  message_.clear();
  showCommands_ = false;
  changed();
  startDetection();
}

void DockerGuide::close() {
  detectionTask_.cancel();
  refreshTask_.cancel();
  buildTask_.cancel();
}

void DockerGuide::startDetection() {
  // A newer detection replaces one still under way: the later result wins.
  keep(detectionTask_, spawn([this]() -> Task<void> { co_await detect(); }));
}

Task<void> DockerGuide::detect() {
  detection_ = "detecting";
  changed();
  co_await deps_.loop.sleep(2000);
  DockerStatus status = co_await deps_.engine.detect_docker();
  status_ = status;
  detection_ = "done";
  changed();
  // The status is stored even when negative, and the page stays at step 1; only an installed and
  // running engine sets the marker and advances after 800 ms.
  if (!(status.installed && status.running)) co_return;
  deps_.containers.mark_docker_checked();
  co_await deps_.loop.sleep(800);
  step_ = 3;
  changed();
  co_await refresh();
}

// Both queries run together, and their results replace the old ones even when negative; a built
// image also sets the built marker.
Task<void> DockerGuide::refresh() {
  std::pair<ImageInfo, std::optional<ContainerInfo>> found =
      co_await both(deps_.containers.get_image_info(), deps_.containers.get_container_info());
  image_ = std::move(found.first);
  container_ = std::move(found.second);
  if (image_->built) deps_.containers.mark_container_built();
  changed();
}

void DockerGuide::containerize() {
  step_ = 3;
  changed();
  keep(refreshTask_, spawn([this]() -> Task<void> { co_await refresh(); }));
}

void DockerGuide::showInstall() {
  step_ = 2;
  changed();
}

void DockerGuide::recheck() {
  detection_ = "idle";
  // Clearing the status keeps an old result from showing while the new detection runs.
  status_.reset();
  changed();
  startDetection();
}

void DockerGuide::build() {
  keep(buildTask_, spawn([this]() -> Task<void> { co_await runBuild(); }));
}

Task<void> DockerGuide::runBuild() {
  build_ = "building";
  message_.clear();
  changed();
  bool failed = false;
  try {
    // The user builds in a terminal meanwhile; nothing is run from here.
    for (int64_t ms : {1500, 2000, 2500, 2000}) co_await deps_.loop.sleep(ms);
    build_ = "checking";
    changed();
    co_await refresh();
    if (image_ && image_->built) {
      build_ = "done";
    } else {
      // No image yet: back to idle with a hint, and the commands are shown so the user can build
      // by hand.
      build_ = "idle";
      message_ = "dockerGuide.buildCliHint";
      showCommands_ = true;
    }
  } catch (const CancelledError&) {
    // A cancelled build, replaced by build() or stopped by close(), announces nothing.
    throw;
  } catch (const std::exception&) {
    failed = true;
  }
  // The error state is set after the try, so the single changed() at the end announces the result,
  // the hint or the error.
  if (failed) {
    build_ = "error";
    message_ = "dockerGuide.buildError";
  }
  changed();
}

void DockerGuide::toggleCommands() {
  showCommands_ = !showCommands_;
  changed();
}

std::string DockerGuide::leave() {
  // The checked marker is set even when the user skips; the built marker only when an image was
  // seen built.
  deps_.containers.mark_docker_checked();
  if (image_ && image_->built) deps_.containers.mark_container_built();
  close();
  return "/chat";
}

std::string DockerGuide::skip() { return leave(); }

std::string DockerGuide::startUsing() { return leave(); }

void DockerGuide::changed() {
  ++revision_;
  if (deps_.onChange) deps_.onChange(view());
}

// Every call builds a full snapshot, including the fixed commands and links; status, image and
// container are null until known, and startCommand is empty except on linux.
Json DockerGuide::view() const {
  Json out;
  out["revision"] = revision_;
  out["step"] = step_;
  out["detection"] = detection_;
  out["status"] = status_ ? to_json(*status_) : Json(nullptr);
  out["os"] = os_;
  out["build"] = build_;
  out["image"] = image_ ? to_json(*image_) : Json(nullptr);
  out["container"] = container_ ? to_json(*container_) : Json(nullptr);
  out["message"] = message_;
  out["showCommands"] = showCommands_;
  out["imageTag"] = kImageTag;
  out["accessUrl"] = container_access_url();
  out["setupCommands"] = commands_json(setup_commands(), "label");
  out["managementCommands"] = commands_json(management_commands(), "id");
  out["installCommand"] = "brew install --cask docker";
  out["startCommand"] = os_ == "linux" ? "sudo systemctl start docker" : "";
  out["permissionFix"] = kDockerGroupFix;
  out["links"] = Json{{"mac", "https://docs.docker.com/desktop/setup/install/mac-install/"},
                      {"windows", "https://docs.docker.com/desktop/setup/install/windows-install/"},
                      {"linux", "https://docs.docker.com/engine/install/"},
                      {"site", "https://www.docker.com/get-started/"}};
  return out;
}

}  // namespace orlinde
