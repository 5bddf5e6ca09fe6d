// SPDX-License-Identifier: GPL-2.0-or-later
// The owner of a new file, as root's creation would give it: the creator's
// file-system uid and gid; in a set-group-ID directory the directory's group
// instead, and a new directory inherits the bit. The daemon hears of every
// new inode; it stores a record only where that differs from what an
// unrecorded file shows (root's, with its real mode), so that a tree unpacked
// as root costs no memory.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "preload/tarnwick.h"

int tw_created_owned(const char* fn, const struct stat* st, const file_ident& id, int dirfd,
                     const char* path, mode_t perms, mode_t asked) {
  rules_io io = tw_rules();
  return rules_created_owned(&io, fn, st, id, dirfd, path, perms,
                             asked == NO_MODE ? RULES_NO_MODE : asked) == 0
             ? 0
             : -1;
}
