// One running instance per data folder. Two processes writing one store lose
// each other's changes (each keeps its own view and writes it whole), so the
// first takes an OS lock (flock) on "instance.lock" in the folder and holds
// it until it exits; the lock goes with the process, also on a crash or a
// kill -9, and is not inherited by the programs it runs. A later launch on
// the same folder fails with `InstanceRunningError`; the desktop asks the
// running one to raise its window instead, through a socket beside the lock
// that only the folder's owner can reach.
// Thread: any for `acquire` and `ask_running_instance_to_raise`; the raise
// callback runs on the main context given to `listenForRaise`.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace orlinde {

class InstanceRunningError : public Error {
 public:
  explicit InstanceRunningError(const std::string& dir)
      : Error("another Orlinde is already running on the data folder " + dir, "ALREADY_RUNNING"), dir_(dir) {}
  std::string name() const override { return "InstanceRunningError"; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

class InstanceLock {
 public:
  // Takes the lock of `dir` (which must exist). Throws InstanceRunningError
  // when another process or another InstanceLock of this one holds it, Error
  // when the lock file cannot be opened.
  static std::unique_ptr<InstanceLock> acquire(const std::string& dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // From now on, every later launch that calls `ask_running_instance_to_raise`
  // runs `onRaise` on `context` (the thread-default one when null), with the
  // launch's activation token (empty when it sent none or a malformed one).
  // False when the socket could not be set up (later launches then just fail).
  bool listenForRaise(GMainContext* context, std::function<void(const std::string& activationToken)> onRaise);

  const std::string& dir() const { return dir_; }

 private:
  InstanceLock(std::string dir, int lockFd) : dir_(std::move(dir)), lockFd_(lockFd) {}
  static gboolean onConnection(gint fd, GIOCondition, gpointer self);
  std::string dir_;
  int lockFd_;
  int listenFd_ = -1;
  GSource* source_ = nullptr;
  std::function<void(const std::string&)> onRaise_;
};

// Asks the instance holding `dir`'s lock to raise its window; false when
// none answered (it is still starting, or listens for nothing).
// `activationToken` is the launcher's startup-notification id
// (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN): with it the desktop lets the
// running window come to the front and ends the launch's busy cursor.
bool ask_running_instance_to_raise(const std::string& dir, const std::string& activationToken = "");

}  // namespace orlinde
