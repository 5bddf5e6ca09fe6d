// SPDX-License-Identifier: GPL-2.0-or-later
// Removal and rename: the rules hold the inode while its name goes, so that
// its record can be fixed, and forget it when its last link went.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "preload/tarnwick.h"

TW_DECLARE_REAL(unlink);
TW_DECLARE_REAL(unlinkat);
TW_DECLARE_REAL(rmdir);
TW_DECLARE_REAL(remove);
TW_DECLARE_REAL(rename);
TW_DECLARE_REAL(renameat);
TW_DECLARE_REAL(renameat2);

namespace {

int by_rules(long r, int saved) { return static_cast<int>(tw_result(r, saved)); }

int do_remove(const char* fn, int dirfd, const char* path, int flags) {
  int saved = errno;
  rules_io io = tw_rules();
  rules_file f{dirfd, path, 0};
  return by_rules(rules_unlink(&io, fn, &f, flags), saved);
}

int do_rename(const char* fn, int olddirfd, const char* oldpath, int newdirfd,
              const char* newpath, unsigned flags) {
  int saved = errno;
  rules_io io = tw_rules();
  rules_file from{olddirfd, oldpath, 0}, to{newdirfd, newpath, 0};
  return by_rules(rules_rename(&io, fn, &from, &to, flags), saved);
}

}  // namespace

TW_EXPORT int unlink(const char* path) {
  if (!tw_active()) return REAL(unlink)(path);
  return do_remove("unlink", AT_FDCWD, path, 0);
}

TW_EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  if (!tw_active()) return REAL(unlinkat)(dirfd, path, flags);
  return do_remove("unlinkat", dirfd, path, flags);
}

TW_EXPORT int rmdir(const char* path) {
  if (!tw_active()) return REAL(rmdir)(path);
  return do_remove("rmdir", AT_FDCWD, path, AT_REMOVEDIR);
}

TW_EXPORT int remove(const char* path) {
  if (!tw_active()) return REAL(remove)(path);
  // As the C library's: a directory is removed as one.
  int saved = errno;
  int r = do_remove("remove", AT_FDCWD, path, 0);
  if (r != 0 && errno == EISDIR) {
    errno = saved;
    r = do_remove("remove", AT_FDCWD, path, AT_REMOVEDIR);
  }
  return r;
}

TW_EXPORT int rename(const char* oldpath, const char* newpath) {
  if (!tw_active()) return REAL(rename)(oldpath, newpath);
  return do_rename("rename", AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

TW_EXPORT int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  if (!tw_active()) return REAL(renameat)(olddirfd, oldpath, newdirfd, newpath);
  return do_rename("renameat", olddirfd, oldpath, newdirfd, newpath, 0);
}

TW_EXPORT int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                        unsigned int flags) {
  if (!tw_active()) return REAL(renameat2)(olddirfd, oldpath, newdirfd, newpath, flags);
  return do_rename("renameat2", olddirfd, oldpath, newdirfd, newpath, flags);
}
