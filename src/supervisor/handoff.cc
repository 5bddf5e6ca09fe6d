// SPDX-License-Identifier: GPL-2.0-or-later
// The environment's socket, on which the listeners of filters are handed to
// the supervisor (the passing itself is the client's, client/filter.h).
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "supervisor/supervisor.h"

namespace {

constexpr const char SOCKET_LEAF[] = "/socket";

// The directory of a socket's name, in place: false when it has none.
bool cut_leaf(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash || slash == path) return false;
  *slash = '\0';
  return true;
}

}  // namespace

int supervisor_socket(char* name, size_t size) {
  // A name in the file system reaches every network namespace, which an
  // abstract one does not; its directory is new and the user's alone.
  sockaddr_un a;
  const char* tmp = getenv("TMPDIR");
  const char* bases[] = {tmp && tmp[0] == '/' ? tmp : nullptr, "/tmp"};
  errno = ENAMETOOLONG;
  for (const char* base : bases) {
    if (!base) continue;
    int n = snprintf(name, size, "%s/tarnwick-XXXXXX", base);
    size_t need = static_cast<size_t>(n) + sizeof SOCKET_LEAF;
    // Room for it behind /proc/1/root, where a client may look for it.
    if (n < 0 || need > size || need + sizeof "/proc/1/root" - 1 > sizeof a.sun_path) continue;
    if (!mkdtemp(name)) continue;
    strcat(name, SOCKET_LEAF);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = handoff_address(name, &a);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(s, 64) == 0) return s;
    // A file system that holds no sockets: the next place.
    int e = errno;
    if (s >= 0) close(s);
    supervisor_socket_remove(name);
    errno = e;
  }
  return -1;
}

void supervisor_socket_remove(const char* name) {
  char dir[sizeof(sockaddr_un::sun_path)];
  if (!name || snprintf(dir, sizeof dir, "%s", name) >= static_cast<int>(sizeof dir)) return;
  unlink(name);
  if (cut_leaf(dir)) rmdir(dir);
}
