// Passing a filter's listener to the supervisor: over a socket pair from
// the command's first process, or over the environment's socket from a
// program that gets the filter at its exec.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "supervisor/supervisor.h"

bool recv_byte_fd(int sock, char* byte, int* fd) {
  *fd = -1;
  iovec iov{byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  for (;;) {
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    break;
  }
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
    memcpy(fd, CMSG_DATA(c), sizeof *fd);
  return true;
}

int recv_fd(int sock) {
  char byte;
  int fd;
  return recv_byte_fd(sock, &byte, &fd) ? fd : -1;
}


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

