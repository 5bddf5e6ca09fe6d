// SPDX-License-Identifier: GPL-2.0-or-later
// The status calls: after the real call, the daemon's view of the file
// (owner, group, mode, device number) replaces the real one. Every entry
// point sends the same key (st_dev, st_ino) for the same file.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "preload/tarnwick.h"

// The entry points of programs built against C libraries before 2.33.
extern "C" {
int __xstat(int ver, const char* path, struct stat* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __fxstat(int ver, int fd, struct stat* buf);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
int __fxstat64(int ver, int fd, struct stat64* buf);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags);
}

// On this platform the 64-bit record is the same record.
static_assert(sizeof(struct stat) == sizeof(struct stat64));
static_assert(offsetof(struct stat, st_uid) == offsetof(struct stat64, st_uid));
static_assert(offsetof(struct stat, st_mode) == offsetof(struct stat64, st_mode));
static_assert(offsetof(struct stat, st_rdev) == offsetof(struct stat64, st_rdev));

TW_DECLARE_REAL(stat);
TW_DECLARE_REAL(lstat);
TW_DECLARE_REAL(fstat);
TW_DECLARE_REAL(fstatat);
TW_DECLARE_REAL(stat64);
TW_DECLARE_REAL(lstat64);
TW_DECLARE_REAL(fstat64);
TW_DECLARE_REAL(fstatat64);
TW_DECLARE_REAL(statx);
TW_DECLARE_REAL(__xstat);
TW_DECLARE_REAL(__lxstat);
TW_DECLARE_REAL(__fxstat);
TW_DECLARE_REAL(__fxstatat);
TW_DECLARE_REAL(__xstat64);
TW_DECLARE_REAL(__lxstat64);
TW_DECLARE_REAL(__fxstat64);
TW_DECLARE_REAL(__fxstatat64);

int tw_view(const char* fn, struct stat* buf, const file_ident& id) {
  int saved = errno;
  rules_io io = tw_rules();
  return static_cast<int>(tw_result(rules_merge_stat(&io, fn, buf, id), saved));
}

namespace {

// r is the status call's result; on success the daemon's answer is merged.
int merge(const char* fn, int r, struct stat* buf, const file_ident& id) {
  if (r != 0) return r;
  return tw_view(fn, buf, id);
}

int merge64(const char* fn, int r, struct stat64* buf, const file_ident& id) {
  return merge(fn, r, reinterpret_cast<struct stat*>(buf), id);
}

int status64(int dirfd, const char* path, int flags, struct stat64* buf, file_ident* id) {
  return tw_status(dirfd, path, flags, reinterpret_cast<struct stat*>(buf), id);
}

}  // namespace

// Each entry point: pass through when not in the environment; inside it, the
// status is taken with the inode's identity in the same call (dirfd, path
// and flags as fstatat; a null path stands for the descriptor dirfd) and the
// daemon's answer merged. A missing next definition cannot happen with the C
// library that these names come from.
#define TW_STAT_BODY(fn, merger, at, ...)             \
  if (!tw_active()) {                            \
    auto real = tw_real(&real_slot_##fn, #fn);        \
    if (!real) {                                      \
      errno = ENOSYS;                                 \
      return -1;                                      \
    }                                                 \
    return real(__VA_ARGS__);                         \
  }                                                   \
  file_ident id;                                      \
  return merger(#fn, at, buf, id)

#define AT(dirfd, path, flags) tw_status(dirfd, path, flags, buf, &id)
#define AT64(dirfd, path, flags) status64(dirfd, path, flags, buf, &id)

TW_EXPORT int stat(const char* path, struct stat* buf) {
  TW_STAT_BODY(stat, merge, AT(AT_FDCWD, path, 0), path, buf);
}
TW_EXPORT int lstat(const char* path, struct stat* buf) {
  TW_STAT_BODY(lstat, merge, AT(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW), path, buf);
}
TW_EXPORT int fstat(int fd, struct stat* buf) {
  TW_STAT_BODY(fstat, merge, AT(fd, nullptr, 0), fd, buf);
}
TW_EXPORT int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  TW_STAT_BODY(fstatat, merge, AT(dirfd, path, flags), dirfd, path, buf, flags);
}
TW_EXPORT int stat64(const char* path, struct stat64* buf) {
  TW_STAT_BODY(stat64, merge64, AT64(AT_FDCWD, path, 0), path, buf);
}
TW_EXPORT int lstat64(const char* path, struct stat64* buf) {
  TW_STAT_BODY(lstat64, merge64, AT64(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW), path, buf);
}
TW_EXPORT int fstat64(int fd, struct stat64* buf) {
  TW_STAT_BODY(fstat64, merge64, AT64(fd, nullptr, 0), fd, buf);
}
TW_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  TW_STAT_BODY(fstatat64, merge64, AT64(dirfd, path, flags), dirfd, path, buf, flags);
}
TW_EXPORT int __xstat(int ver, const char* path, struct stat* buf) {
  TW_STAT_BODY(__xstat, merge, AT(AT_FDCWD, path, 0), ver, path, buf);
}
TW_EXPORT int __lxstat(int ver, const char* path, struct stat* buf) {
  TW_STAT_BODY(__lxstat, merge, AT(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW), ver, path, buf);
}
TW_EXPORT int __fxstat(int ver, int fd, struct stat* buf) {
  TW_STAT_BODY(__fxstat, merge, AT(fd, nullptr, 0), ver, fd, buf);
}
TW_EXPORT int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags) {
  TW_STAT_BODY(__fxstatat, merge, AT(dirfd, path, flags), ver, dirfd, path, buf, flags);
}
TW_EXPORT int __xstat64(int ver, const char* path, struct stat64* buf) {
  TW_STAT_BODY(__xstat64, merge64, AT64(AT_FDCWD, path, 0), ver, path, buf);
}
TW_EXPORT int __lxstat64(int ver, const char* path, struct stat64* buf) {
  TW_STAT_BODY(__lxstat64, merge64, AT64(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW), ver, path, buf);
}
TW_EXPORT int __fxstat64(int ver, int fd, struct stat64* buf) {
  TW_STAT_BODY(__fxstat64, merge64, AT64(fd, nullptr, 0), ver, fd, buf);
}
TW_EXPORT int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags) {
  TW_STAT_BODY(__fxstatat64, merge64, AT64(dirfd, path, flags), ver, dirfd, path, buf, flags);
}

TW_EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  auto real = tw_real(&real_slot_statx, "statx");
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  if (!tw_active()) return real(dirfd, path, flags, mask, buf);
  // The birth time is the identity: ask for it too (a caller that did not
  // is free to ignore it). Under --syscalls the call is made with the cookie.
  int r = tw_state == TW_SYSCALLS ? static_cast<int>(syscall(SYS_statx, dirfd, path, flags,
                                                   mask | STATX_BTIME, buf, tw_cookie))
                        : real(dirfd, path, flags, mask | STATX_BTIME, buf);
  if (r != 0) return r;
  int saved = errno;
  // The kernel takes a null name with AT_EMPTY_PATH, whatever the header says.
  const char* name = path;
  __asm__("" : "+r"(name));
  if (name && !*name && (flags & AT_EMPTY_PATH) && S_ISCHR(buf->stx_mode)) {
    // An open device that stands for a placeholder: the node's status.
    struct stat st{};
    st.st_mode = buf->stx_mode;
    st.st_dev = makedev(buf->stx_dev_major, buf->stx_dev_minor);
    st.st_ino = buf->stx_ino;
    file_ident id{};
    if (tw_device_status(dirfd, &st, &id)) {
      buf->stx_dev_major = major(st.st_dev);
      buf->stx_dev_minor = minor(st.st_dev);
      buf->stx_ino = st.st_ino;
      if (ident_present(id)) {
        buf->stx_btime.tv_sec = id.sec;
        buf->stx_btime.tv_nsec = id.nsec;
        buf->stx_mask |= STATX_BTIME;
      }
    }
  }
  rules_io io = tw_rules();
  return static_cast<int>(tw_result(rules_merge_statx(&io, "statx", buf), saved));
}
