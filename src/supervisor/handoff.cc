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

int send_fd(int sock, int fd) {
  char byte = 'f';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == 1) return 0;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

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


namespace {

// An abstract name: nothing on disk to clean up, and gone with its socket.
socklen_t address_of(const char* name, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  size_t len = strnlen(name, sizeof a->sun_path - 2);
  memcpy(a->sun_path + 1, name, len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

}  // namespace

int supervisor_socket(char* name, size_t size) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  for (int tries = 0; tries < 8; ++tries) {
    snprintf(name, size, "tarnwick-%d-%016llx", static_cast<int>(getpid()),
             static_cast<unsigned long long>(syscall_cookie()));
    sockaddr_un a;
    socklen_t len = address_of(name, &a);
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

int supervisor_connect(const char* name) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un a;
  socklen_t len = address_of(name, &a);
  while (connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

namespace {

bool read_byte(int sock, char want) {
  char got = 0;
  for (;;) {
    ssize_t n = read(sock, &got, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && got == want;
  }
}

}  // namespace

int supervisor_ready(int sock) { return read_byte(sock, 'r') ? 0 : -1; }

int supervisor_handoff(int sock, int listener) {
  if (send_fd(sock, listener) != 0) return -1;
  // The supervisor has it once it says so: from then on our calls wait for
  // it, never for nobody.
  return read_byte(sock, 'k') ? 0 : -1;
}
