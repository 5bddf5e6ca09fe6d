// SPDX-License-Identifier: GPL-2.0-or-later
// access() and its relatives answer for the invented identity and metadata,
// as the kernel would. An effective (or, for access(), real) uid of 0 may
// read and write what its real user really may (the library keeps the owner
// bits of every file it records, so that is every file of the user's), and
// execute where any execute bit is set or the file is a directory. Another
// uid gets the owner/group/other check against the invented metadata, and
// then the real check, since the kernel has the last word when the file is
// used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "preload/tarnwick.h"

TW_DECLARE_REAL(access);
TW_DECLARE_REAL(faccessat);
TW_DECLARE_REAL(euidaccess);
TW_DECLARE_REAL(eaccess);

namespace {

constexpr int PATH_FLAGS = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH;

int real_check(int dirfd, const char* path, int mode, int flags) {
  return REAL(faccessat)(dirfd, path, mode, flags & PATH_FLAGS);
}

int check(const char* fn, int dirfd, const char* path, int mode, int flags) {
  // Bad arguments get the C library's own answer.
  if ((mode & ~(R_OK | W_OK | X_OK)) || (flags & ~(PATH_FLAGS | AT_EACCESS)))
    return REAL(faccessat)(dirfd, path, mode, flags);
  struct stat st;
  file_ident id;
  if (tw_status(dirfd, path, flags & PATH_FLAGS, &st, &id) != 0) return -1;
  if (mode == F_OK) return 0;
  if (tw_view(fn, &st, id) != 0) return -1;
  uint32_t uid, gid;
  tw_creds(flags & AT_EACCESS, &uid, &gid);
  if (uid == 0) {
    if ((mode & X_OK) && !S_ISDIR(st.st_mode) && !(st.st_mode & 0111)) return tw_errno(EACCES);
    if (!(mode & (R_OK | W_OK))) return 0;
    return real_check(dirfd, path, mode & (R_OK | W_OK), flags);
  }
  mode_t bits = st.st_mode;
  if (uid == st.st_uid)
    bits >>= 6;
  else if (gid == st.st_gid || tw_in_groups(st.st_gid))
    bits >>= 3;
  if ((static_cast<int>(bits) & mode & 7) != mode) return tw_errno(EACCES);
  return real_check(dirfd, path, mode, flags);
}

}  // namespace

TW_EXPORT int access(const char* path, int mode) {
  if (!tw_active()) return REAL(access)(path, mode);
  return check("access", AT_FDCWD, path, mode, 0);
}

TW_EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) {
  if (!tw_active()) return REAL(faccessat)(dirfd, path, mode, flags);
  return check("faccessat", dirfd, path, mode, flags);
}

TW_EXPORT int euidaccess(const char* path, int mode) {
  if (!tw_active()) return REAL(euidaccess)(path, mode);
  return check("euidaccess", AT_FDCWD, path, mode, AT_EACCESS);
}

TW_EXPORT int eaccess(const char* path, int mode) {
  if (!tw_active()) return REAL(eaccess)(path, mode);
  return check("eaccess", AT_FDCWD, path, mode, AT_EACCESS);
}
