#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orlinde {
namespace {

constexpr const char* kLockName = "/instance.lock";
constexpr const char* kSocketName = "/instance.sock";

// The socket's address. A folder too deep for sun_path is reached through
// an open descriptor of it; `dirFd` is set then and must be closed by the caller.
bool socket_address(const std::string& dir, sockaddr_un& addr, int& dirFd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  dirFd = -1;
  std::string path = dir + kSocketName;
  if (path.size() >= sizeof addr.sun_path) {
    dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(dirFd) + kSocketName;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A token is at most this long and printable ASCII without spaces (what
// startup-notification ids and activation tokens are made of).
constexpr size_t kMaxTokenBytes = 255;
constexpr int kTokenWaitMs = 200;

// The token a later launch sent before closing; empty when it sent none, a
// malformed one, or took longer than a moment (the loop waits meanwhile).
std::string read_token(int client) {
  timeval tv{0, kTokenWaitMs * 1000};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[kMaxTokenBytes + 1];
  size_t n = 0;
  while (n < sizeof buf) {
    const ssize_t r = ::recv(client, buf + n, sizeof buf - n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  if (n > kMaxTokenBytes) return {};
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] < 0x21 || buf[i] > 0x7e) return {};
  }
  return std::string(buf, n);
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& dir) {
  const std::string path = dir + kLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error("cannot open " + path + ": " + std::strerror(errno), "LOCK_FAILED");
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) throw InstanceRunningError(dir);
    throw Error("cannot lock " + path + ": " + std::strerror(err), "LOCK_FAILED");
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(dir, fd));
}

InstanceLock::~InstanceLock() {
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    // Still holding the lock: no other instance has bound it meanwhile.
    ::unlink((dir_ + kSocketName).c_str());
  }
  ::close(lockFd_);
}

bool InstanceLock::listenForRaise(GMainContext* context, std::function<void(const std::string&)> onRaise) {
  if (listenFd_ >= 0) return true;
  sockaddr_un addr;
  int dirFd;
  if (!socket_address(dir_, addr, dirFd)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = fd >= 0;
  // A socket left by an instance that crashed: this one holds the lock, so
  // nothing else listens there.
  if (ok) ::unlink(addr.sun_path);
  ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // Only the owner may connect, whatever the umask (which is not changed
  // here: other threads may be creating files meanwhile).
  ok = ok && ::chmod(addr.sun_path, 0600) == 0;
  ok = ok && ::listen(fd, 4) == 0;
  if (dirFd >= 0) ::close(dirFd);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  listenFd_ = fd;
  onRaise_ = std::move(onRaise);
  source_ = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(source_, G_SOURCE_FUNC(&InstanceLock::onConnection), this, nullptr);
  g_source_attach(source_, context ? context : g_main_context_get_thread_default());
  return true;
}

gboolean InstanceLock::onConnection(gint fd, GIOCondition, gpointer self) {
  auto* lock = static_cast<InstanceLock*>(self);
  bool any = false;
  std::string token;
  for (int client; (client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    if (std::string t = read_token(client); !t.empty()) token = std::move(t);
    ::close(client);
    any = true;
  }
  if (any && lock->onRaise_) {
    try {
      lock->onRaise_(token);
    } catch (...) {
      // Never across GLib's callback boundary.
    }
  }
  return G_SOURCE_CONTINUE;
}

bool ask_running_instance_to_raise(const std::string& dir, const std::string& activationToken) {
  sockaddr_un addr;
  int dirFd;
  if (!socket_address(dir, addr, dirFd)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // Best effort: without the token the window is still raised, only perhaps
  // not brought in front of the user's current window.
  if (ok && !activationToken.empty()) {
    (void)!::send(fd, activationToken.data(), activationToken.size(), MSG_NOSIGNAL);
  }
  if (fd >= 0) ::close(fd);
  if (dirFd >= 0) ::close(dirFd);
  return ok;
}

}  // namespace orlinde
