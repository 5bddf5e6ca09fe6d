// SPDX-License-Identifier: GPL-2.0-or-later
// Real status with the identity of the inode, and the report of a new inode.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "preload/tarnwick.h"

namespace {

constexpr unsigned WANTED = STATX_BASIC_STATS | STATX_BTIME;

// Whether statx can be used: not known yet, or the kernel has none (or a
// filter refuses it).
enum : int { STATX_UNKNOWN = 0, STATX_ABSENT = 2 };
int statx_state;

}  // namespace

int tw_status(int dirfd, const char* path, int flags, struct stat* st, file_ident* id) {
  if (__atomic_load_n(&statx_state, __ATOMIC_RELAXED) != STATX_ABSENT) {
    struct statx x;
    // The flags that fstatat knows; any other is its EINVAL.
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT)) return tw_errno(EINVAL);
    int sflags = flags;
    const char* p = path;
    if (!p) {
      // A descriptor: never AT_FDCWD's directory.
      if (dirfd < 0) return tw_errno(EBADF);
      p = "";
      sflags |= AT_EMPTY_PATH;
    }
    long r = syscall(SYS_statx, dirfd, p, sflags | AT_STATX_SYNC_AS_STAT, WANTED, &x, tw_cookie);
    if (r == 0) {
      rules_from_statx(&x, st, id);
      if (!*p) tw_device_status(dirfd, st, id);
      return 0;
    }
    // No statx (an old kernel, or a filter that refuses it): the plain
    // status calls, and no identities.
    if (errno != ENOSYS && errno != EPERM) return -1;
    __atomic_store_n(&statx_state, STATX_ABSENT, __ATOMIC_RELAXED);
  }
  *id = file_ident{};
  int r = path ? tw_sys_fstatat(dirfd, path, st, flags) : tw_sys_fstat(dirfd, st);
  if (r == 0 && (!path || (!*path && (flags & AT_EMPTY_PATH)))) tw_device_status(dirfd, st, id);
  return r;
}

int tw_created_at(const char* fn, int dirfd, const char* path, int flags) {
  struct stat st;
  file_ident id;
  int saved = errno;
  // Gone again already: there is nothing left to describe.
  if (tw_status(dirfd, path, flags, &st, &id) != 0) {
    errno = saved;
    return 0;
  }
  rules_io io = tw_rules();
  return rules_created_owned(&io, fn, &st, id, dirfd, path, st.st_mode & 07777, RULES_NO_MODE) == 0
             ? 0
             : -1;
}

int tw_created_fd(const char* fn, int fd, int dirfd, const char* path, mode_t asked) {
  struct stat st;
  file_ident id;
  int saved = errno;
  int r = fd >= 0 ? tw_status(fd, nullptr, 0, &st, &id)
                  : tw_status(dirfd, path, AT_SYMLINK_NOFOLLOW, &st, &id);
  if (r != 0) {
    errno = saved;
    return 0;
  }
  rules_io io = tw_rules();
  return rules_created_owned(&io, fn, &st, id, dirfd, path, st.st_mode & 07777, asked) == 0 ? 0 : -1;
}
