// SPDX-License-Identifier: GPL-2.0-or-later
// Removal and rename: the inode is held while its name goes, so that the
// daemon forgets the right file.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "rules/internal.h"
#include "rules/rules.h"

long rules_forget(const rules_io* io, const char* fn, const struct stat* st,
                  const file_ident& id) {
  ipc_msg m;
  rules_msg(&m, OP_UNLINK);
  rules_fill_ident(&m, st, id);
  // The request describes the last link, as the daemon wants it.
  m.st.nlink = S_ISDIR(st->st_mode) ? 2 : 1;
  return io->send(io->ctx, fn, &m);
}

// The inode was held while its name went, so its number cannot have gone to
// a new file before this request is on the queue; its link count now says
// whether the call took the last link, also when others ran at once.
long rules_forget_if_gone(const rules_io* io, const char* fn, const rules_held* h) {
  struct stat now;
  bool gone = io->held_status(io->ctx, h, &now) == 0
                  ? now.st_nlink == 0
                  : takes_last_link(h->st.st_mode, h->st.st_nlink);
  if (!gone) return 0;
  long r = rules_forget(io, fn, &h->st, h->id);
  return r < 0 ? r : 1;
}

namespace {

// After the real removal succeeded: forgets the file when no link is left,
// and lets the hold go.
long forget_and_release(const rules_io* io, const char* fn, rules_held* h) {
  long r = rules_forget_if_gone(io, fn, h);
  io->release(io->ctx, h);
  return r < 0 ? r : 0;
}

}  // namespace

long rules_unlink(const rules_io* io, const char* fn, const rules_file* f, int flags) {
  // Most removed files were never recorded: a look at the name settles that
  // without holding the inode (the hold costs an open and a close).
  rules_file named{f->dirfd, f->path, AT_SYMLINK_NOFOLLOW};
  struct stat seen;
  file_ident seen_id;
  if (io->status(io->ctx, &named, &seen, &seen_id) == 0 &&
      rules_internal::unrecorded_now(io, fn, &seen, seen_id))
    return io->unlink(io->ctx, f, flags);
  rules_held h;
  bool known = io->hold(io->ctx, f, &h) == 0;
  // Nothing recorded, and no update on its way: nothing for the daemon to
  // forget.
  bool unrecorded = known && rules_internal::unrecorded_now(io, fn, &h.st, h.id);
  long r = io->unlink(io->ctx, f, flags);
  if (r != 0 || !known || unrecorded) {
    if (known) io->release(io->ctx, &h);
    return r;
  }
  return forget_and_release(io, fn, &h);
}

// A rename replaces (and so unlinks) an existing target, unless both names
// are links of one file, when nothing happens, or the call only swaps or
// refuses to replace.
bool rules_rename_hold(const rules_io* io, const rules_file* from, const rules_file* to,
                       unsigned flags, rules_held* h) {
  if (flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) return false;
  rules_file b{to->dirfd, to->path, AT_SYMLINK_NOFOLLOW};
  if (io->hold(io->ctx, &b, h) != 0) return false;
  rules_file a{from->dirfd, from->path, AT_SYMLINK_NOFOLLOW};
  struct stat src;
  file_ident src_id;
  if (io->status(io->ctx, &a, &src, &src_id) == 0 &&
      !(src.st_dev == h->st.st_dev && src.st_ino == h->st.st_ino))
    return true;
  io->release(io->ctx, h);
  return false;
}

long rules_rename(const rules_io* io, const char* fn, const rules_file* from,
                  const rules_file* to, unsigned flags) {
  rules_held dst;
  bool replaces = rules_rename_hold(io, from, to, flags, &dst);
  long r = io->rename(io->ctx, from, to, flags);
  if (!replaces) return r;
  if (r != 0) {
    io->release(io->ctx, &dst);
    return r;
  }
  return forget_and_release(io, fn, &dst);
}
