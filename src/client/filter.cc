// SPDX-License-Identifier: GPL-2.0-or-later
// The system-call filter: its one program (a search over sorted call
// numbers), its installation, and the hand-over of its listener.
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

#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif
#ifndef SECCOMP_FILTER_FLAG_TSYNC_ESRCH
#define SECCOMP_FILTER_FLAG_TSYNC_ESRCH (1UL << 4)
#endif

#if !defined(__x86_64__)
#error "the system-call filter knows only x86_64's numbers"
#endif

const int FILTER_NOTIFIED[] = {
    // identity
    SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid, SYS_getresuid, SYS_getresgid,
    SYS_getgroups, SYS_setuid, SYS_setgid, SYS_setreuid, SYS_setregid, SYS_setresuid,
    SYS_setresgid, SYS_setgroups, SYS_setfsuid, SYS_setfsgid, SYS_capget, SYS_capset,
    // the flag that keeps the permitted capabilities over a switch of users
    SYS_prctl,
    // status
    SYS_stat, SYS_lstat, SYS_fstat, SYS_newfstatat, SYS_statx,
    // updates
    SYS_chown, SYS_lchown, SYS_fchown, SYS_fchownat, SYS_chmod, SYS_fchmod, SYS_fchmodat,
    SYS_fchmodat2, SYS_mknod, SYS_mknodat, SYS_mkdir, SYS_mkdirat, SYS_unlink, SYS_unlinkat,
    SYS_rmdir, SYS_rename, SYS_renameat, SYS_renameat2,
    // extended attributes
    SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, SYS_getxattr, SYS_lgetxattr, SYS_fgetxattr,
    SYS_listxattr, SYS_llistxattr, SYS_flistxattr, SYS_removexattr, SYS_lremovexattr,
    SYS_fremovexattr,
    SYS_setxattrat, SYS_getxattrat, SYS_listxattrat, SYS_removexattrat,
    // a root or mount namespace of the caller's own, a Landlock domain
    SYS_chroot, SYS_unshare, SYS_setns, SYS_pivot_root, SYS_landlock_restrict_self,
    // a new image, whose memory is not the old one's
    SYS_execve, SYS_execveat,
    // a working directory that we may hold
    SYS_chdir, SYS_fchdir,
};
const size_t FILTER_NOTIFIED_COUNT = sizeof FILTER_NOTIFIED / sizeof *FILTER_NOTIFIED;

// The same calls by their i386 numbers: a 64-bit program may make them
// through int $0x80, and a 32-bit program makes nothing else.
const int FILTER_NOTIFIED_I386[] = {
    // identity, with the old 16-bit ids and the 32-bit ones
    I386_getuid16, I386_geteuid16, I386_getgid16, I386_getegid16, I386_getresuid16,
    I386_getresgid16, I386_getgroups16, I386_setuid16, I386_setgid16, I386_setreuid16,
    I386_setregid16, I386_setresuid16, I386_setresgid16, I386_setgroups16, I386_setfsuid16,
    I386_setfsgid16, I386_getuid32, I386_geteuid32, I386_getgid32, I386_getegid32,
    I386_getresuid32, I386_getresgid32, I386_getgroups32, I386_setuid32, I386_setgid32,
    I386_setreuid32, I386_setregid32, I386_setresuid32, I386_setresgid32, I386_setgroups32,
    I386_setfsuid32, I386_setfsgid32, I386_capget, I386_capset, I386_prctl,
    // status, in each of its layouts
    I386_oldstat, I386_oldlstat, I386_oldfstat, I386_stat, I386_lstat, I386_fstat, I386_stat64,
    I386_lstat64, I386_fstat64, I386_fstatat64, I386_statx,
    // updates
    I386_chown16, I386_lchown16, I386_fchown16, I386_chown32, I386_lchown32, I386_fchown32,
    I386_fchownat, I386_chmod, I386_fchmod, I386_fchmodat, I386_fchmodat2, I386_mknod,
    I386_mknodat, I386_mkdir, I386_mkdirat, I386_unlink, I386_unlinkat, I386_rmdir, I386_rename,
    I386_renameat, I386_renameat2,
    // extended attributes
    I386_setxattr, I386_lsetxattr, I386_fsetxattr, I386_getxattr, I386_lgetxattr, I386_fgetxattr,
    I386_listxattr, I386_llistxattr, I386_flistxattr, I386_removexattr, I386_lremovexattr,
    I386_fremovexattr, I386_setxattrat, I386_getxattrat, I386_listxattrat, I386_removexattrat,
    // a root or mount namespace of the caller's own, a Landlock domain
    I386_chroot, I386_unshare, I386_setns, I386_pivot_root, I386_landlock_restrict_self,
    // a new image
    I386_execve, I386_execveat,
    // a working directory
    I386_chdir, I386_fchdir,
};
const size_t FILTER_NOTIFIED_I386_COUNT = sizeof FILTER_NOTIFIED_I386 / sizeof *FILTER_NOTIFIED_I386;

namespace {

constexpr uint32_t OFF_NR = offsetof(seccomp_data, nr);
constexpr uint32_t OFF_ARCH = offsetof(seccomp_data, arch);
// The sixth argument's two halves, little-endian.
constexpr uint32_t OFF_A5_LO = offsetof(seccomp_data, args) + 5 * sizeof(uint64_t);
constexpr uint32_t OFF_A5_HI = OFF_A5_LO + sizeof(uint32_t);

sock_filter stmt(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }

// The numbers of one list, sorted, without repeats.
struct number_set {
  uint32_t nr[256];
  size_t count = 0;
};

bool collect(number_set* s, const int* nrs, size_t count) {
  auto add = [&](int nr) {
    uint32_t v = static_cast<uint32_t>(nr);
    size_t at = 0;
    while (at < s->count && s->nr[at] < v) ++at;
    if (at < s->count && s->nr[at] == v) return true;
    if (s->count == sizeof s->nr / sizeof *s->nr) return false;
    memmove(s->nr + at + 1, s->nr + at, (s->count - at) * sizeof *s->nr);
    s->nr[at] = v;
    ++s->count;
    return true;
  };
  for (size_t k = 0; k < count; ++k)
    if (!add(nrs[k])) return false;
  return true;
}

// Numbers tested one after another at the tree's leaves.
constexpr size_t LEAF = 4;

// Instructions of the search over nr[lo, hi).
size_t tree_size(size_t lo, size_t hi) {
  if (hi - lo <= LEAF) return hi - lo + 1;
  size_t mid = lo + (hi - lo) / 2;
  return 1 + tree_size(lo, mid) + tree_size(mid, hi);
}

// A search over the sorted numbers: the kernel runs the whole program for
// every call number and architecture when the filter is installed, to learn
// which calls it may let through without running it; with a test per number
// one after another that costs more than the rest of a program's start. A
// leaf ends with "none matched" (`none`), a match jumps to the instruction
// at `match` (absolute). False where a jump would be longer than classic
// BPF's 255.
bool emit_tree(sock_filter* out, size_t* i, const number_set& s, size_t lo, size_t hi, size_t match,
               uint32_t none) {
  if (hi - lo <= LEAF) {
    for (size_t k = lo; k < hi; ++k) {
      size_t to = match - (*i + 1);
      if (to > 255) return false;
      out[(*i)++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint8_t>(to), 0, s.nr[k]};
    }
    out[(*i)++] = stmt(BPF_RET | BPF_K, none);
    return true;
  }
  size_t mid = lo + (hi - lo) / 2;
  size_t left = tree_size(lo, mid);
  if (left > 255) return false;
  out[(*i)++] = sock_filter{BPF_JMP | BPF_JGE | BPF_K, static_cast<uint8_t>(left), 0, s.nr[mid]};
  return emit_tree(out, i, s, lo, mid, match, none) && emit_tree(out, i, s, mid, hi, match, none);
}

}  // namespace

size_t filter_program(uint64_t cookie, sock_filter* out, size_t room) {
  number_set n64, n32;
  if (!collect(&n64, FILTER_NOTIFIED, FILTER_NOTIFIED_COUNT) ||
      !collect(&n32, FILTER_NOTIFIED_I386, FILTER_NOTIFIED_I386_COUNT))
    return 0;
  size_t t32 = tree_size(0, n32.count), t64 = tree_size(0, n64.count);
  // The arch tests (4); i386: the load, its search and the match's answer;
  // x86_64 and x32: the load, the x32 test, x32's prologue (4), the search,
  // the x32 test of a match, the cookie test (4) and two answers.
  size_t at_i386 = 4, at_x86_64 = at_i386 + 1 + t32 + 1;
  size_t at_search = at_x86_64 + 6, at_tail = at_search + t64;
  size_t at_notify = at_tail + 6, need = at_notify + 2;
  if (need > room || at_x86_64 - 3 > 255 || at_notify - (at_x86_64 + 3) > 255) return 0;
  size_t i = 0;
  // Every architecture a process of this machine can call with: a 32-bit
  // or x32 call is the supervisor's as a 64-bit one is, and never leaves
  // the kernel unseen.
  out[i++] = stmt(BPF_LD | BPF_W | BPF_ABS, OFF_ARCH);
  out[i++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint8_t>(at_i386 - 2), 0, AUDIT_ARCH_I386};
  out[i++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint8_t>(at_x86_64 - 3), 0, AUDIT_ARCH_X86_64};
  out[i++] = stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  // i386: no call of ours is ever one (the library is 64-bit), so none
  // carries the cookie.
  out[i++] = stmt(BPF_LD | BPF_W | BPF_ABS, OFF_NR);
  if (!emit_tree(out, &i, n32, 0, n32.count, at_x86_64 - 1, SECCOMP_RET_ALLOW)) return 0;
  out[i++] = stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  // x86_64, and x32 by its bit: an x32 call is the 64-bit number with the
  // bit (or one of x32's own two), searched for in the same tree with X set
  // to 1, since the library is not x32 either and no x32 call carries the
  // cookie. (X starts at 0; the kernel's walk at installation stops at the
  // first use of X, which only a covered call reaches.)
  out[i++] = stmt(BPF_LD | BPF_W | BPF_ABS, OFF_NR);
  out[i++] = sock_filter{BPF_JMP | BPF_JGE | BPF_K, 0, 4, X32_BIT};
  out[i++] = stmt(BPF_ALU | BPF_AND | BPF_K, ~X32_BIT);
  out[i++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint8_t>(at_notify - (i + 1)), 0,
                         static_cast<uint32_t>(X32_execve)};
  out[i++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint8_t>(at_notify - (i + 1)), 0,
                         static_cast<uint32_t>(X32_execveat)};
  out[i++] = stmt(BPF_LDX | BPF_IMM, 1);
  // A covered call goes on to the tests after the search.
  if (!emit_tree(out, &i, n64, 0, n64.count, at_tail, SECCOMP_RET_ALLOW)) return 0;
  out[i++] = stmt(BPF_MISC | BPF_TXA, 0);
  out[i++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 4, 0, 1};
  // The library's and the client's own real calls carry the cookie.
  out[i++] = stmt(BPF_LD | BPF_W | BPF_ABS, OFF_A5_LO);
  out[i++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 2, static_cast<uint32_t>(cookie)};
  out[i++] = stmt(BPF_LD | BPF_W | BPF_ABS, OFF_A5_HI);
  out[i++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 1, 0, static_cast<uint32_t>(cookie >> 32)};
  out[i++] = stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  out[i++] = stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  return i == need ? i : 0;
}

namespace {

long install(const sock_fprog* prog, unsigned long flags) {
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, prog);
}

bool has_sys_admin() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  // The kernel's own answer, not an invented one.
  if (syscall(SYS_capget, &h, d, 0, 0, 0, 0) != 0) return false;
  return d[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN);
}

}  // namespace

int filter_install(uint64_t cookie, bool privileged_if_able) {
  sock_filter code[FILTER_PROGRAM_ROOM];
  size_t n = filter_program(cookie, code, FILTER_PROGRAM_ROOM);
  if (!n) {
    errno = E2BIG;
    return -1;
  }
  if (!(privileged_if_able && has_sys_admin()) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return -1;
  sock_fprog prog{static_cast<unsigned short>(n), code};
  // Every thread gets it; a received call waits out non-fatal signals, so
  // that a call made on the caller's behalf is never repeated by a restart.
  unsigned long base = SECCOMP_FILTER_FLAG_NEW_LISTENER;
  unsigned long sync = SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_TSYNC_ESRCH;
  unsigned long tries[] = {base | sync | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, base | sync,
                           base | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, base};
  long fd = -1;
  for (unsigned long flags : tries) {
    fd = install(&prog, flags);
    if (fd >= 0 || errno != EINVAL) break;
  }
  return static_cast<int>(fd);
}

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

unsigned supervisor_address(const char* name, sockaddr_un* a) { return address_of(name, a); }

int supervisor_connect(const char* name) {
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

int supervisor_ready(int sock) { return read_byte(sock, 'r') ? 0 : -1; }

int supervisor_promised(const char* name) {
  int sock = supervisor_connect(name);
  if (sock >= 0 && supervisor_ready(sock) != 0) {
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

int supervisor_handoff(int sock, int listener) {
  // A domain the supervisor has not seen made: it makes nothing for us
  // that the domain may forbid.
  char byte = in_domain_of_our_own(sock) ? HANDOFF_IN_DOMAIN : 'f';
  if (send_byte_fd(sock, byte, listener) != 0) return -1;
  // The supervisor has it once it says so: from then on our calls wait for
  // it, never for nobody.
  return read_byte(sock, 'k') ? 0 : -1;
}
