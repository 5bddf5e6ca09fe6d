// SPDX-License-Identifier: GPL-2.0-or-later
// The hand-over of a filter's listener: descriptors over the environment's
// socket, the client's side of the supervisor's promise, and the check that
// the supervisor may read the caller's memory before it is handed anything.
#include "client/filter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/syscall_numbers.h"
#include "ipc/syscall_numbers_i386.h"

namespace {

// One byte, with room for one descriptor beside it.
struct fd_message {
  iovec iov;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  explicit fd_message(char* byte) : iov{byte, 1} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
  }
};

}  // namespace

int send_fd(int sock, int fd) { return send_byte_fd(sock, 'f', fd); }

int send_byte_fd(int sock, char byte, int fd) {
  fd_message m(&byte);
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    ssize_t n = sendmsg(sock, &m.msg, MSG_NOSIGNAL);
    if (n == 1) return 0;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool recv_byte_fd(int sock, char* byte, int* fd) {
  *fd = -1;
  fd_message m(byte);
  for (;;) {
    ssize_t n = recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    break;
  }
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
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

// A name in the file system: unlike an abstract one, it is the same in
// every network namespace.
socklen_t address_of(const char* name, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  size_t len = strnlen(name, sizeof a->sun_path - 1);
  memcpy(a->sun_path, name, len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
}

bool read_byte(int sock, char want) {
  char got = 0;
  for (;;) {
    ssize_t n = read(sock, &got, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && got == want;
  }
}

int connect_to(int s, const char* name) {
  sockaddr_un a;
  socklen_t len = address_of(name, &a);
  for (;;) {
    if (connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

unsigned handoff_address(const char* name, sockaddr_un* a) { return address_of(name, a); }

int handoff_connect(const char* name) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect_to(s, name) == 0) return s;
  int e = errno;
  // Where a mount of the caller's own hides the name (a private /tmp, a
  // new root with a /proc), the root of the run's first process still
  // shows it.
  char via[sizeof(sockaddr_un::sun_path)];
  if ((e == ENOENT || e == ENOTDIR) && name[0] == '/' &&
      snprintf(via, sizeof via, "/proc/1/root%s", name) < static_cast<int>(sizeof via) &&
      connect_to(s, via) == 0)
    return s;
  close(s);
  errno = e;
  return -1;
}

int handoff_ready(int sock) { return read_byte(sock, 'r') ? 0 : -1; }

int handoff_promised(const char* name) {
  int sock = handoff_connect(name);
  if (sock >= 0 && handoff_ready(sock) != 0) {
    close(sock);
    sock = -1;
  }
  return sock;
}

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SYS_process_madvise
#define SYS_process_madvise 440
#endif

// What the kernel weighs before a security module when one process looks
// into another: its ids, its capabilities and its user namespace.
struct look_creds {
  unsigned uid[4] = {};  // real, effective, saved, file system
  unsigned gid[4] = {};
  uint64_t eff = 0, prm = 0;
  bool ok = false;
};

// Runs between the filter's installation and its hand-over: no call that
// the filter sends (stdio's buffers ask fstat).
look_creds creds_of(const char* pid) {
  look_creds c;
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/status", pid);
  // Straight to the kernel: the library's own open would look for a
  // device placeholder, whose status call a filter that nobody serves yet
  // would hold.
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return c;
  char text[4096];
  size_t len = 0;
  for (ssize_t n; len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  text[len] = '\0';
  int found = 0;
  for (char* line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
    unsigned* ids = strncmp(line, "Uid:", 4) == 0 ? c.uid : strncmp(line, "Gid:", 4) == 0 ? c.gid : nullptr;
    if (ids && sscanf(line + 4, "%u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) ++found;
    unsigned long long v;
    if (sscanf(line, "CapEff: %llx", &v) == 1) c.eff = v, ++found;
    if (sscanf(line, "CapPrm: %llx", &v) == 1) c.prm = v, ++found;
  }
  c.ok = found == 4;
  return c;
}

// The namespace that a link of /proc names ("user:[4026531837]").
bool same_link(const char* a, const char* b) {
  char x[64], y[64];
  ssize_t n = readlink(a, x, sizeof x), m = readlink(b, y, sizeof y);
  return n > 0 && n == m && memcmp(x, y, static_cast<size_t>(n)) == 0;
}

// Whether nothing but a security module may keep us from looking into the
// process `pid` of our own PID namespace: we are in the user namespace that
// owns that PID namespace (so, as a rule, is its process), and either may
// look into any process of it, or have its ids and every capability it has.
bool only_a_module_may_refuse(pid_t pid) {
  constexpr unsigned long NS_GET_USERNS = _IO(0xb7, 0x1);
  constexpr int CAP_SYS_PTRACE_BIT = 19;
  int pidns = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
  if (pidns < 0) return false;
  int userns = ioctl(pidns, NS_GET_USERNS);
  close(pidns);
  if (userns < 0) return false;
  char owner[64];
  snprintf(owner, sizeof owner, "/proc/self/fd/%d", userns);
  bool same = same_link(owner, "/proc/self/ns/user");
  close(userns);
  if (!same) return false;
  char name[16];
  snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  look_creds me = creds_of("self"), it = creds_of(name);
  if (!me.ok || !it.ok) return false;
  if (me.eff & (1ULL << CAP_SYS_PTRACE_BIT)) return true;
  for (int i = 0; i < 3; ++i)
    if (it.uid[i] != me.uid[3] || it.gid[i] != me.gid[3]) return false;
  return (it.prm & ~me.eff) == 0;
}

// Whether this process is held by a Landlock domain that the supervisor is
// not. The supervisor has the domains of the wrapper, which made the
// environment's socket, and of the run's init (which the wrapper made
// before the command); Landlock lets a process look into another only from
// the same domain or one outside it. The look is advice on no memory at
// all, of a kind never given to another process: refused (EACCES) when we
// may not look, else invalid (Linux 6.13; before, invalid at once). Where
// something else than a security module may refuse it, or the kernel
// cannot tell, no.
bool in_domain_of_our_own(int sock) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  // Outside the run's PID namespace, the wrapper; inside, its init.
  pid_t pid = peer.pid > 0 ? peer.pid : 1;
  int pidfd = -1;
  if (peer.pid > 0) {
    len = sizeof pidfd;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) return false;
  } else {
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, 1, 0));
    if (pidfd < 0) return false;
  }
  long r = syscall(SYS_process_madvise, pidfd, nullptr, 0, MADV_DONTNEED, 0);
  int e = errno;
  close(pidfd);
  return r != 0 && e == EACCES && only_a_module_may_refuse(pid);
}

}  // namespace

int handoff_listener(int sock, int listener) {
  // A domain the supervisor has not seen made: it makes nothing for us
  // that the domain may forbid.
  char byte = in_domain_of_our_own(sock) ? HANDOFF_IN_DOMAIN : 'f';
  if (send_byte_fd(sock, byte, listener) != 0) return -1;
  // The supervisor has it once it says so: from then on our calls wait for
  // it, never for nobody.
  return read_byte(sock, 'k') ? 0 : -1;
}
