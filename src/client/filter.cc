// SPDX-License-Identifier: GPL-2.0-or-later
// The system-call filter: its one program (a search over sorted call
// numbers) and its installation; its listener's hand-over is in handoff.cc.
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
