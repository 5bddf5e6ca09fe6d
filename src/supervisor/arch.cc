// SPDX-License-Identifier: GPL-2.0-or-later
// The calls of the other architectures that a process of this machine may
// make: i386 (a 32-bit program, or int $0x80 from a 64-bit one) and x32.
// Each is answered as its 64-bit counterpart is, with its arguments and
// results in its own layout; a notified call that is not served here fails
// with ENOSYS, so that none reaches the kernel unseen.
#include <errno.h>
#include <linux/audit.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "ipc/syscall_numbers_i386.h"
#include "supervisor/internal.h"
#include "supervisor/numbers.h"

namespace {

// How a call's arguments and results differ from its 64-bit counterpart's.
enum class conv : uint8_t {
  same,
  ids16,      // 16-bit ids in the arguments of `ids` and in what is written
  id16_out,   // a 16-bit id as the result
  stat_ancient,  // i386's first struct stat (16-bit numbers, 32-bit sizes)
  stat_old,   // i386's struct stat (16-bit ids, 32-bit sizes)
  stat64,     // i386's struct stat64
};

struct foreign_row {
  int nr;
  int native;
  conv how;
  uint8_t ids = 0;  // bit k: argument k is a 16-bit id
};

constexpr uint8_t A0 = 1, A1 = 2, A2 = 4;

constexpr foreign_row I386_CALLS[] = {
    {I386_getuid16, SYS_getuid, conv::id16_out},
    {I386_geteuid16, SYS_geteuid, conv::id16_out},
    {I386_getgid16, SYS_getgid, conv::id16_out},
    {I386_getegid16, SYS_getegid, conv::id16_out},
    {I386_getresuid16, SYS_getresuid, conv::ids16},
    {I386_getresgid16, SYS_getresgid, conv::ids16},
    {I386_getgroups16, SYS_getgroups, conv::ids16},
    {I386_setgroups16, SYS_setgroups, conv::ids16},
    {I386_setuid16, SYS_setuid, conv::ids16, A0},
    {I386_setgid16, SYS_setgid, conv::ids16, A0},
    {I386_setreuid16, SYS_setreuid, conv::ids16, A0 | A1},
    {I386_setregid16, SYS_setregid, conv::ids16, A0 | A1},
    {I386_setresuid16, SYS_setresuid, conv::ids16, A0 | A1 | A2},
    {I386_setresgid16, SYS_setresgid, conv::ids16, A0 | A1 | A2},
    // The old fs id is the result, 16 bits wide too.
    {I386_setfsuid16, SYS_setfsuid, conv::id16_out, A0},
    {I386_setfsgid16, SYS_setfsgid, conv::id16_out, A0},
    {I386_getuid32, SYS_getuid, conv::same},
    {I386_geteuid32, SYS_geteuid, conv::same},
    {I386_getgid32, SYS_getgid, conv::same},
    {I386_getegid32, SYS_getegid, conv::same},
    {I386_getresuid32, SYS_getresuid, conv::same},
    {I386_getresgid32, SYS_getresgid, conv::same},
    {I386_getgroups32, SYS_getgroups, conv::same},
    {I386_setuid32, SYS_setuid, conv::same},
    {I386_setgid32, SYS_setgid, conv::same},
    {I386_setreuid32, SYS_setreuid, conv::same},
    {I386_setregid32, SYS_setregid, conv::same},
    {I386_setresuid32, SYS_setresuid, conv::same},
    {I386_setresgid32, SYS_setresgid, conv::same},
    {I386_setgroups32, SYS_setgroups, conv::same},
    {I386_setfsuid32, SYS_setfsuid, conv::same},
    {I386_setfsgid32, SYS_setfsgid, conv::same},
    {I386_capget, SYS_capget, conv::same},
    {I386_capset, SYS_capset, conv::same},
    {I386_prctl, SYS_prctl, conv::same},
    {I386_oldstat, SYS_stat, conv::stat_ancient},
    {I386_oldlstat, SYS_lstat, conv::stat_ancient},
    {I386_oldfstat, SYS_fstat, conv::stat_ancient},
    {I386_stat, SYS_stat, conv::stat_old},
    {I386_lstat, SYS_lstat, conv::stat_old},
    {I386_fstat, SYS_fstat, conv::stat_old},
    {I386_stat64, SYS_stat, conv::stat64},
    {I386_lstat64, SYS_lstat, conv::stat64},
    {I386_fstat64, SYS_fstat, conv::stat64},
    {I386_fstatat64, SYS_newfstatat, conv::stat64},
    {I386_statx, SYS_statx, conv::same},
    {I386_chown16, SYS_chown, conv::ids16, A1 | A2},
    {I386_lchown16, SYS_lchown, conv::ids16, A1 | A2},
    {I386_fchown16, SYS_fchown, conv::ids16, A1 | A2},
    {I386_chown32, SYS_chown, conv::same},
    {I386_lchown32, SYS_lchown, conv::same},
    {I386_fchown32, SYS_fchown, conv::same},
    {I386_fchownat, SYS_fchownat, conv::same},
    {I386_chmod, SYS_chmod, conv::same},
    {I386_fchmod, SYS_fchmod, conv::same},
    {I386_fchmodat, SYS_fchmodat, conv::same},
    {I386_fchmodat2, SYS_fchmodat2, conv::same},
    {I386_mknod, SYS_mknod, conv::same},
    {I386_mknodat, SYS_mknodat, conv::same},
    {I386_mkdir, SYS_mkdir, conv::same},
    {I386_mkdirat, SYS_mkdirat, conv::same},
    {I386_unlink, SYS_unlink, conv::same},
    {I386_unlinkat, SYS_unlinkat, conv::same},
    {I386_rmdir, SYS_rmdir, conv::same},
    {I386_rename, SYS_rename, conv::same},
    {I386_renameat, SYS_renameat, conv::same},
    {I386_renameat2, SYS_renameat2, conv::same},
    {I386_setxattr, SYS_setxattr, conv::same},
    {I386_lsetxattr, SYS_lsetxattr, conv::same},
    {I386_fsetxattr, SYS_fsetxattr, conv::same},
    {I386_getxattr, SYS_getxattr, conv::same},
    {I386_lgetxattr, SYS_lgetxattr, conv::same},
    {I386_fgetxattr, SYS_fgetxattr, conv::same},
    {I386_listxattr, SYS_listxattr, conv::same},
    {I386_llistxattr, SYS_llistxattr, conv::same},
    {I386_flistxattr, SYS_flistxattr, conv::same},
    {I386_removexattr, SYS_removexattr, conv::same},
    {I386_lremovexattr, SYS_lremovexattr, conv::same},
    {I386_fremovexattr, SYS_fremovexattr, conv::same},
    {I386_setxattrat, SYS_setxattrat, conv::same},
    {I386_getxattrat, SYS_getxattrat, conv::same},
    {I386_listxattrat, SYS_listxattrat, conv::same},
    {I386_removexattrat, SYS_removexattrat, conv::same},
    {I386_chroot, SYS_chroot, conv::same},
    {I386_unshare, SYS_unshare, conv::same},
    {I386_setns, SYS_setns, conv::same},
    {I386_pivot_root, SYS_pivot_root, conv::same},
    {I386_landlock_restrict_self, SYS_landlock_restrict_self, conv::same},
    {I386_execve, SYS_execve, conv::same},
    {I386_execveat, SYS_execveat, conv::same},
    {I386_chdir, SYS_chdir, conv::same},
    {I386_fchdir, SYS_fchdir, conv::same},
};

const foreign_row* i386_row(int nr) {
  for (const foreign_row& r : I386_CALLS)
    if (r.nr == nr) return &r;
  return nullptr;
}

// The kernel's overflow id, for an id that 16 bits cannot hold.
constexpr uint32_t OVERFLOW_ID = 65534;

uint16_t low_id(uint32_t id) { return id > 0xffff ? OVERFLOW_ID : static_cast<uint16_t>(id); }

// The kernel's 32-bit encoding of a device number.
uint32_t encode_dev(dev_t d) {
  uint32_t ma = major(d), mi = minor(d);
  return (mi & 0xff) | (ma << 8) | ((mi & ~0xffu) << 12);
}

void put32(unsigned char* b, size_t at, uint32_t v) { memcpy(b + at, &v, 4); }
void put64(unsigned char* b, size_t at, uint64_t v) { memcpy(b + at, &v, 8); }
void put16(unsigned char* b, size_t at, uint16_t v) { memcpy(b + at, &v, 2); }

// i386's first struct stat (32 bytes), as a 64-bit kernel fills it: an
// inode number or link count past 16 bits is EOVERFLOW, a size is cut.
long put_stat_ancient(notice* n, uint64_t buf, const struct stat& st) {
  if (st.st_ino > 0xffff || st.st_nlink > 0xffff) return -EOVERFLOW;
  auto old_dev = [](dev_t d) { return static_cast<uint16_t>((major(d) << 8) | (minor(d) & 0xff)); };
  unsigned char b[32] = {};
  put16(b, 0, old_dev(st.st_dev));
  put16(b, 2, static_cast<uint16_t>(st.st_ino));
  put16(b, 4, static_cast<uint16_t>(st.st_mode));
  put16(b, 6, static_cast<uint16_t>(st.st_nlink));
  put16(b, 8, low_id(st.st_uid));
  put16(b, 10, low_id(st.st_gid));
  put16(b, 12, old_dev(st.st_rdev));
  put32(b, 16, static_cast<uint32_t>(st.st_size));
  put32(b, 20, static_cast<uint32_t>(st.st_atim.tv_sec));
  put32(b, 24, static_cast<uint32_t>(st.st_mtim.tv_sec));
  put32(b, 28, static_cast<uint32_t>(st.st_ctim.tv_sec));
  return write_mem(n, buf, b, sizeof b);
}

// i386's struct stat, as the kernel fills it for a 32-bit caller: what does
// not fit is EOVERFLOW.
long put_stat_old(notice* n, uint64_t buf, const struct stat& st) {
  if (st.st_ino > UINT32_MAX || st.st_nlink > 0xffff || st.st_size > 0x7fffffff) return -EOVERFLOW;
  unsigned char b[64] = {};
  put32(b, 0, encode_dev(st.st_dev));
  put32(b, 4, static_cast<uint32_t>(st.st_ino));
  put16(b, 8, static_cast<uint16_t>(st.st_mode));
  put16(b, 10, static_cast<uint16_t>(st.st_nlink));
  put16(b, 12, low_id(st.st_uid));
  put16(b, 14, low_id(st.st_gid));
  put32(b, 16, encode_dev(st.st_rdev));
  put32(b, 20, static_cast<uint32_t>(st.st_size));
  put32(b, 24, static_cast<uint32_t>(st.st_blksize));
  put32(b, 28, static_cast<uint32_t>(st.st_blocks));
  put32(b, 32, static_cast<uint32_t>(st.st_atim.tv_sec));
  put32(b, 36, static_cast<uint32_t>(st.st_atim.tv_nsec));
  put32(b, 40, static_cast<uint32_t>(st.st_mtim.tv_sec));
  put32(b, 44, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  put32(b, 48, static_cast<uint32_t>(st.st_ctim.tv_sec));
  put32(b, 52, static_cast<uint32_t>(st.st_ctim.tv_nsec));
  return write_mem(n, buf, b, sizeof b);
}

// i386's struct stat64 (packed, 96 bytes): the inode number twice, its low
// half first.
long put_stat64(notice* n, uint64_t buf, const struct stat& st) {
  unsigned char b[96] = {};
  put64(b, 0, encode_dev(st.st_dev));
  put32(b, 12, static_cast<uint32_t>(st.st_ino));
  put32(b, 16, st.st_mode);
  put32(b, 20, static_cast<uint32_t>(st.st_nlink));
  put32(b, 24, st.st_uid);
  put32(b, 28, st.st_gid);
  put64(b, 32, encode_dev(st.st_rdev));
  put64(b, 44, static_cast<uint64_t>(st.st_size));
  put32(b, 52, static_cast<uint32_t>(st.st_blksize));
  put64(b, 56, static_cast<uint64_t>(st.st_blocks));
  put32(b, 64, static_cast<uint32_t>(st.st_atim.tv_sec));
  put32(b, 68, static_cast<uint32_t>(st.st_atim.tv_nsec));
  put32(b, 72, static_cast<uint32_t>(st.st_mtim.tv_sec));
  put32(b, 76, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  put32(b, 80, static_cast<uint32_t>(st.st_ctim.tv_sec));
  put32(b, 84, static_cast<uint32_t>(st.st_ctim.tv_nsec));
  put64(b, 88, st.st_ino);
  return write_mem(n, buf, b, sizeof b);
}

answer serve_i386(notice* n) {
  const foreign_row* row = i386_row(n->req->data.nr);
  if (!row) return done(-ENOSYS);
  auto* a = n->req->data.args;
  // The registers' 32 bits, whatever lies above them.
  for (int k = 0; k < 6; ++k) a[k] &= 0xffffffffu;
  for (int k = 0; k < 3; ++k) {
    if (!(row->ids & (1u << k))) continue;
    // The kernel's widening: the 16-bit -1 is -1.
    uint32_t v = static_cast<uint32_t>(a[k] & 0xffff);
    a[k] = v == 0xffff ? UINT32_MAX : v;
  }
  switch (row->how) {
    case conv::ids16: n->ids16 = true; break;
    case conv::stat_ancient: n->layout = stat_layout::i386_ancient; break;
    case conv::stat_old: n->layout = stat_layout::i386_old; break;
    case conv::stat64: n->layout = stat_layout::i386_64; break;
    default: break;
  }
  answer ans = dispatch_as(n, row->native);
  if (row->how == conv::id16_out && !ans.go_on && ans.val >= 0)
    ans.val = low_id(static_cast<uint32_t>(ans.val));
  return ans;
}

// Whether this kernel runs x32 programs at all: where it does not, every
// x32 call is its ENOSYS, with us as without us.
bool x32_runs() {
  static int runs = -1;
  if (runs < 0) runs = syscall(X32_BIT | SYS_getpid) >= 0 ? 1 : 0;
  return runs == 1;
}

answer serve_x32(notice* n) {
  if (!x32_runs()) return done(-ENOSYS);
  int nr = static_cast<int>(n->req->data.nr & ~X32_BIT);
  // x32's own numbers for the calls whose arguments hold pointers to
  // pointers; their 64-bit slots are not x32's.
  if (nr == SYS_execve || nr == SYS_execveat) return done(-ENOSYS);
  if (nr == X32_execve) nr = SYS_execve;
  if (nr == X32_execveat) nr = SYS_execveat;
  // Its pointers and structures are the 64-bit ones for every call we serve.
  return dispatch_as(n, nr);
}

}  // namespace

answer dispatch(notice* n) {
  const seccomp_data& d = n->req->data;
  if (d.arch == AUDIT_ARCH_I386) return serve_i386(n);
  if (d.arch != AUDIT_ARCH_X86_64) return done(-ENOSYS);
  if (d.nr & X32_BIT) return serve_x32(n);
  return dispatch_as(n, d.nr);
}

long put_stat(notice* n, uint64_t buf, const struct stat& st) {
  switch (n->layout) {
    case stat_layout::i386_ancient: return put_stat_ancient(n, buf, st);
    case stat_layout::i386_old: return put_stat_old(n, buf, st);
    case stat_layout::i386_64: return put_stat64(n, buf, st);
    case stat_layout::native: break;
  }
  return write_mem(n, buf, &st, sizeof st);
}
