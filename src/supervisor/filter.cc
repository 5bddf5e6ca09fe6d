// The filter: which system calls go to the supervisor, and its installation
// in the command's process.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "supervisor/numbers.h"
#include "supervisor/supervisor.h"

namespace {

// The calls the supervisor answers. Everything else never leaves the kernel.
constexpr int NOTIFIED[] = {
    // identity
    SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid, SYS_getresuid, SYS_getresgid,
    SYS_getgroups, SYS_setuid, SYS_setgid, SYS_setreuid, SYS_setregid, SYS_setresuid,
    SYS_setresgid, SYS_setgroups, SYS_setfsuid, SYS_setfsgid, SYS_capget, SYS_capset,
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
    // a root or mount namespace of the caller's own
    SYS_chroot, SYS_unshare, SYS_setns, SYS_pivot_root,
    // a new image, whose memory is not the old one's
    SYS_execve, SYS_execveat,
    // a working directory that we may hold
    SYS_chdir, SYS_fchdir,
};

long install_bpf(const sock_fprog* prog, unsigned flags) {
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, prog);
}

}  // namespace

uint64_t syscall_cookie() {
  uint64_t c = 0;
  while (c == 0) {
    if (getentropy(&c, sizeof c) != 0) {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      c = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(getpid());
    }
  }
  return c;
}

int syscall_filter_install(uint64_t cookie) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    errno = ENOMEM;
    return -1;
  }
  // Other architectures' calls (32-bit programs, x32) are let through: the
  // supervisor reads only this architecture's records.
  int e = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
  if (!e) seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  for (int nr : NOTIFIED) {
    if (e) break;
    // The library's and client's own real calls carry the cookie.
    e = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, nr, 1, SCMP_A5_64(SCMP_CMP_NE, cookie));
  }
  // libseccomp builds the program; it is installed here so that the listener
  // can be asked to let a received call wait out signals (a call done on the
  // caller's behalf must not be repeated by a restart).
  int mem = e ? -1 : memfd_create("tarnwick-filter", MFD_CLOEXEC);
  if (!e && mem >= 0) e = seccomp_export_bpf(ctx, mem);
  seccomp_release(ctx);
  if (e || mem < 0) {
    if (mem >= 0) close(mem);
    errno = e ? -e : errno;
    return -1;
  }
  off_t len = lseek(mem, 0, SEEK_END);
  std::vector<sock_filter> code(static_cast<size_t>(len) / sizeof(sock_filter));
  ssize_t got = pread(mem, code.data(), code.size() * sizeof(sock_filter), 0);
  close(mem);
  if (got != static_cast<ssize_t>(code.size() * sizeof(sock_filter)) || code.empty()) {
    errno = EIO;
    return -1;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  long fd = install_bpf(&prog, SECCOMP_FILTER_FLAG_NEW_LISTENER |
                                   SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV);
  if (fd < 0 && errno == EINVAL) fd = install_bpf(&prog, SECCOMP_FILTER_FLAG_NEW_LISTENER);
  return static_cast<int>(fd);
}
