// The environment's socket, on which the listeners of filters are handed to
// the supervisor (the passing itself is the client's, client/filter.h).
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "supervisor/supervisor.h"

int supervisor_socket(char* name, size_t size) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  for (int tries = 0; tries < 8; ++tries) {
    snprintf(name, size, "tarnwick-%d-%016llx", static_cast<int>(getpid()),
             static_cast<unsigned long long>(syscall_cookie()));
    sockaddr_un a;
    socklen_t len = supervisor_address(name, &a);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      if (listen(s, 64) == 0) return s;
      break;
    }
    if (errno != EADDRINUSE) break;
  }
  int e = errno;
  close(s);
  errno = e;
  return -1;
}

