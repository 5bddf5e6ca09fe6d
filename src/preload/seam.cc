// SPDX-License-Identifier: GPL-2.0-or-later
// The rules' seam in this library: the real calls made directly (with the
// cookie of a --syscalls run, so that its filter lets them through), the
// status with the inode's identity, and the library's own exchanges.
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload/tarnwick.h"

#ifndef SYS_fchmodat2
// For headers that lack the name; a kernel that lacks the call answers ENOSYS, which lib_chmod
// handles.
#define SYS_fchmodat2 452
#endif

namespace {

// syscall() fails with -1 and errno; the rules take a negative errno instead, so a missing file
// comes back as -ENOENT. Other results, such as an attribute's length, pass unchanged.
long result(long r) { return r < 0 ? -errno : r; }

// The cookie has to be the sixth argument, so calls with fewer arguments are padded with zeros to
// keep it in that place.
long sys(long nr, long a, long b, long c, long d = 0, long e = 0) {
  return result(syscall(nr, a, b, c, d, e, tw_cookie));
}

long lib_status(void*, const rules_file* f, struct stat* st, file_ident* id) {
  return tw_status(f->dirfd, f->path, f->flags, st, id) == 0 ? 0 : -errno;
}

// O_PATH pins the inode without needing read permission on it, and O_NOFOLLOW pins a symbolic link
// itself. On success the descriptor stays open until lib_release.
long lib_hold(void*, const rules_file* f, rules_held* h) {
  h->fd = static_cast<int>(
      syscall(SYS_openat, f->dirfd, f->path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (h->fd < 0) return -errno;
  // Asked of the descriptor, not the path, so that status and identity belong to the held inode
  // even if the name now leads elsewhere.
  if (tw_status(h->fd, nullptr, 0, &h->st, &h->id) != 0) {
    // Taken before close, which may overwrite errno.
    long e = -errno;
    close(h->fd);
    h->fd = -1;
    return e;
  }
  return 0;
}

long lib_held_status(void*, const rules_held* h, struct stat* st) {
  file_ident id;
  return tw_status(h->fd, nullptr, 0, st, &id) == 0 ? 0 : -errno;
}

void lib_release(void*, rules_held* h) {
  // A failed lib_hold leaves -1 here, and so does an earlier release, so neither leads to a second
  // close of a number that may have been reused.
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
}

long path_arg(const char* p) { return reinterpret_cast<long>(p); }

long lib_chown(void*, const rules_file* f, uid_t uid, gid_t gid) {
  if (!f->path) return sys(SYS_fchown, f->dirfd, uid, gid);
  return sys(SYS_fchownat, f->dirfd, path_arg(f->path), uid, gid, f->flags);
}

long lib_chmod(void*, const rules_file* f, mode_t mode) {
  if (!f->path) return sys(SYS_fchmod, f->dirfd, mode, 0);
  // The fchmodat system call has no flags argument and follows links, so it serves only the
  // following case; not following needs fchmodat2.
  if (!(f->flags & AT_SYMLINK_NOFOLLOW)) return sys(SYS_fchmodat, f->dirfd, path_arg(f->path), mode);
  long r = sys(SYS_fchmodat2, f->dirfd, path_arg(f->path), mode, f->flags);
  // An older kernel: the rules ask this only for what is no symbolic link.
  if (r == -ENOSYS) r = sys(SYS_fchmodat, f->dirfd, path_arg(f->path), mode);
  return r;
}

// The flags passed on are the parameter's, as unlinkat defines them; those in f are not used.
long lib_unlink(void*, const rules_file* f, int flags) {
  return sys(SYS_unlinkat, f->dirfd, path_arg(f->path), flags);
}

long lib_rename(void*, const rules_file* from, const rules_file* to, unsigned flags) {
  return sys(SYS_renameat2, from->dirfd, path_arg(from->path), to->dirfd, path_arg(to->path),
             flags);
}

// The attribute calls come by path (followed or not) or by descriptor.
long xnr(const rules_file* f, long by_path, long by_link, long by_fd) {
  // Must test the path just as xfile does: the number chosen here decides whether the kernel reads
  // the first argument as a descriptor or as a pointer.
  if (!f->path) return by_fd;
  return (f->flags & AT_SYMLINK_NOFOLLOW) ? by_link : by_path;
}
long xfile(const rules_file* f) { return f->path ? path_arg(f->path) : f->dirfd; }

long lib_getxattr(void*, const rules_file* f, const char* name, void* value, size_t size) {
  return sys(xnr(f, SYS_getxattr, SYS_lgetxattr, SYS_fgetxattr), xfile(f), path_arg(name),
             reinterpret_cast<long>(value), static_cast<long>(size));
}

long lib_setxattr(void*, const rules_file* f, const char* name, const void* value, size_t size,
                  int flags) {
  // The flags are the fifth argument, the last place before the cookie.
  return sys(xnr(f, SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr), xfile(f), path_arg(name),
             reinterpret_cast<long>(value), static_cast<long>(size), flags);
}

long lib_listxattr(void*, const rules_file* f, char* list, size_t size) {
  return sys(xnr(f, SYS_listxattr, SYS_llistxattr, SYS_flistxattr), xfile(f),
             reinterpret_cast<long>(list), static_cast<long>(size));
}

long lib_removexattr(void*, const rules_file* f, const char* name) {
  // The 0 only fills the third place, which sys gives no default.
  return sys(xnr(f, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr), xfile(f),
             path_arg(name), 0);
}


void lib_fs_ids(void*, uint32_t* uid, uint32_t* gid) { tw_fs_ids(uid, gid); }
void lib_creds(void*, bool effective, uint32_t* uid, uint32_t* gid) { tw_creds(effective, uid, gid); }
bool lib_in_groups(void*, uint32_t gid) { return tw_in_groups(gid); }
bool lib_table_query(void*, const char* fn, ipc_msg* m, bool wait) {
  return wait ? tw_table_query(fn, m) : tw_table_query_now(fn, m);
}

uint32_t lib_hints(void*, const char* fn) { return tw_table_hints(fn); }

}  // namespace

rules_io tw_rules() {
  return rules_io{
      .ctx = nullptr,
      .status = lib_status,
      .hold = lib_hold,
      .held_status = lib_held_status,
      .release = lib_release,
      .chown = lib_chown,
      .chmod = lib_chmod,
      .unlink = lib_unlink,
      .rename = lib_rename,
      .getxattr = lib_getxattr,
      .setxattr = lib_setxattr,
      .listxattr = lib_listxattr,
      .removexattr = lib_removexattr,
      .call = tw_call,
      .send = tw_send,
      .fs_ids = lib_fs_ids,
      .creds = lib_creds,
      .in_groups = lib_in_groups,
      .unknown_is_real = tw_unknown_is_real(),
      .table_query = lib_table_query,
      .hints = lib_hints,
  };
}
