/*
 * Makes sure descriptors 0–2 are open, reopening any closed one on /dev/null, then ignores
 * SIGPIPE.
 */
#include "host/embed/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace orlinde {

void prepare_stdio() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free descriptor, which is normally the closed fd itself, so no dup2
    // is needed.
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace orlinde
