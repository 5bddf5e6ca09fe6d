// SPDX-License-Identifier: GPL-2.0-or-later
// Extended attributes with the Linux calls' semantics. The privileged name
// spaces (trusted., security., the POSIX ACLs) live in the daemon only, never
// on the real file; user. attributes are the real user's own and stay on the
// real file, as the kernel keeps them. The daemon's record holds name, NUL and value
// in XA_BUF_SIZE bytes, so longer requests fail here with a clear error.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/xattr.h>

#include "preload/tarnwick.h"

TW_DECLARE_REAL(setxattr);
TW_DECLARE_REAL(lsetxattr);
TW_DECLARE_REAL(fsetxattr);
TW_DECLARE_REAL(getxattr);
TW_DECLARE_REAL(lgetxattr);
TW_DECLARE_REAL(fgetxattr);
TW_DECLARE_REAL(listxattr);
TW_DECLARE_REAL(llistxattr);
TW_DECLARE_REAL(flistxattr);
TW_DECLARE_REAL(removexattr);
TW_DECLARE_REAL(lremovexattr);
TW_DECLARE_REAL(fremovexattr);

namespace {


enum how { FOLLOW, NOFOLLOW, BY_FD };

// The rules do the work (src/rules): names checked as the kernel does, user.
// names on the real file, the privileged ones and the ACLs in the daemon.
rules_file file_of(how h, const char* path, int fd) {
  if (h == BY_FD) return rules_file{fd, nullptr, 0};
  return rules_file{AT_FDCWD, path, h == NOFOLLOW ? AT_SYMLINK_NOFOLLOW : 0};
}

ssize_t do_get(const char* fn, how h, const char* path, int fd, const char* name, void* value,
               size_t size) {
  int saved = errno;
  rules_io io = tw_rules();
  rules_file f = file_of(h, path, fd);
  return tw_result(rules_getxattr(&io, fn, &f, name, value, size), saved);
}

int do_set(const char* fn, how h, const char* path, int fd, const char* name, const void* value,
           size_t size, int flags) {
  int saved = errno;
  rules_io io = tw_rules();
  rules_file f = file_of(h, path, fd);
  return static_cast<int>(tw_result(rules_setxattr(&io, fn, &f, name, value, size, flags), saved));
}

ssize_t do_list(const char* fn, how h, const char* path, int fd, char* list, size_t size) {
  int saved = errno;
  rules_io io = tw_rules();
  rules_file f = file_of(h, path, fd);
  return tw_result(rules_listxattr(&io, fn, &f, list, size), saved);
}

int do_remove(const char* fn, how h, const char* path, int fd, const char* name) {
  int saved = errno;
  rules_io io = tw_rules();
  rules_file f = file_of(h, path, fd);
  return static_cast<int>(tw_result(rules_removexattr(&io, fn, &f, name), saved));
}

}  // namespace

TW_EXPORT int setxattr(const char* path, const char* name, const void* value, size_t size,
                       int flags) {
  if (!tw_active()) return REAL(setxattr)(path, name, value, size, flags);
  return do_set("setxattr", FOLLOW, path, -1, name, value, size, flags);
}

TW_EXPORT int lsetxattr(const char* path, const char* name, const void* value, size_t size,
                        int flags) {
  if (!tw_active()) return REAL(lsetxattr)(path, name, value, size, flags);
  return do_set("lsetxattr", NOFOLLOW, path, -1, name, value, size, flags);
}

TW_EXPORT int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (!tw_active()) return REAL(fsetxattr)(fd, name, value, size, flags);
  return do_set("fsetxattr", BY_FD, nullptr, fd, name, value, size, flags);
}

TW_EXPORT ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  if (!tw_active()) return REAL(getxattr)(path, name, value, size);
  return do_get("getxattr", FOLLOW, path, -1, name, value, size);
}

TW_EXPORT ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  if (!tw_active()) return REAL(lgetxattr)(path, name, value, size);
  return do_get("lgetxattr", NOFOLLOW, path, -1, name, value, size);
}

TW_EXPORT ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (!tw_active()) return REAL(fgetxattr)(fd, name, value, size);
  return do_get("fgetxattr", BY_FD, nullptr, fd, name, value, size);
}

TW_EXPORT ssize_t listxattr(const char* path, char* list, size_t size) {
  if (!tw_active()) return REAL(listxattr)(path, list, size);
  return do_list("listxattr", FOLLOW, path, -1, list, size);
}

TW_EXPORT ssize_t llistxattr(const char* path, char* list, size_t size) {
  if (!tw_active()) return REAL(llistxattr)(path, list, size);
  return do_list("llistxattr", NOFOLLOW, path, -1, list, size);
}

TW_EXPORT ssize_t flistxattr(int fd, char* list, size_t size) {
  if (!tw_active()) return REAL(flistxattr)(fd, list, size);
  return do_list("flistxattr", BY_FD, nullptr, fd, list, size);
}

TW_EXPORT int removexattr(const char* path, const char* name) {
  if (!tw_active()) return REAL(removexattr)(path, name);
  return do_remove("removexattr", FOLLOW, path, -1, name);
}

TW_EXPORT int lremovexattr(const char* path, const char* name) {
  if (!tw_active()) return REAL(lremovexattr)(path, name);
  return do_remove("lremovexattr", NOFOLLOW, path, -1, name);
}

TW_EXPORT int fremovexattr(int fd, const char* name) {
  if (!tw_active()) return REAL(fremovexattr)(fd, name);
  return do_remove("fremovexattr", BY_FD, nullptr, fd, name);
}
