// Recursive file watches for the real host. Walking a folder tree and
// creating one GIO monitor per folder takes long for a large vault, so the
// monitors are created, served and released on a thread of their own with its
// own GLib context; changes are debounced and delivered on the loop.
// Thread: construct, `watch` and destroy on the loop thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_services.hpp"

namespace orlinde {

class WatchThread {
 public:
  explicit WatchThread(EventLoop& loop);
  ~WatchThread();  // releases the monitors of watches still open
  WatchThread(const WatchThread&) = delete;
  WatchThread& operator=(const WatchThread&) = delete;

  // Completes once every folder below `paths` is watched. A path that does
  // not exist or cannot be watched fails the watch; a folder below it that
  // cannot be watched is skipped.
  Task<std::unique_ptr<WatchHandle>> watch(std::vector<std::string> paths, bool recursive, int64_t debounceMs,
                                           std::function<void(const WatchEvent&)> receiver);

  struct Core;

 private:
  EventLoop& loop_;
  std::shared_ptr<Core> core_;
};

}  // namespace orlinde
