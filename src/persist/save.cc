// SPDX-License-Identifier: GPL-2.0-or-later
// Saving: the save file and the files beside it are written as one set. Each
// regular file of the set is written into a new file in its directory (an
// unnamed one where the file system allows, so that a killed save leaves
// nothing), flushed and synced; only when every file of the set is complete
// are they renamed over the old ones, and the directories synced. A save that
// cannot do that fails and leaves every old file as it was; there is no
// writing in place over a regular file. FIFOs and devices have no old copy to
// keep and are written directly.
//
// The set changes with one rename, the save file's. Before it, each side
// file waits under its pending name, FILE.new-TAG, where TAG names the new
// save file's inode (save_tag); after it, they are renamed over the old
// ones. A load reads a side file's pending copy when its tag is the loaded
// save file's, so a save killed (or a power loss) at any step leaves the
// whole old set or the whole new one, never a mix.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "settings/settings.h"
#include "db/db.h"
#include "persist/format.h"
#include "persist/persist.h"
#include "persist/ident_file.h"
#include "persist/save_internal.h"
#include "persist/xattr_file.h"

using namespace save_internal;

namespace {

void discard(pending* p) {
  if (p->fd >= 0) close(p->fd);
  if (p->named) p->sys->unlink(p->temp);
  p->fd = -1;
  p->named = false;
}

bool sync_directory_of(const system_calls& sys, const char* path) {
  char dir[PATH_MAX];
  dir_of(path, dir, sizeof dir);
  // A directory we may write but not read cannot be opened to be synced;
  // the rename is done all the same.
  int fd = sys.open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return true;
  bool ok = sys.fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a directory
  close(fd);
  return ok;
}

}  // namespace

namespace {

bool rename_into_place(pending* p, save_failure* why) {
  if (p->sys->rename(p->temp, p->target) != 0) return fail(why, p, errno);
  p->named = false;
  return true;
}

// The old way, for a set whose save file is a stream: one rename after the
// other.
bool rename_one_by_one(const system_calls& sys, pending* files, size_t count, save_failure* why) {
  for (size_t i = 0; i < count; ++i) {
    pending* p = &files[i];
    if (p->stream) continue;
    if (!rename_into_place(p, why)) return false;
    if (!why->replaced) why->replaced = p->out->path;
  }
  for (size_t i = 0; i < count; ++i)
    if (!files[i].stream && !sync_directory_of(sys, files[i].target)) return fail(why, &files[i], errno);
  return true;
}

// Side files first under their pending names, then the save file (the one
// rename that switches the set), then the side files into place, each step
// on disk before the next.
bool rename_as_one(const system_calls& sys, pending* files, size_t count, save_failure* why) {
  pending* db = &files[0];
  char tag[SAVE_TAG_SIZE];
  if (!save_tag(db->fd, tag)) return fail(why, db, errno);
  char pend[MAX_SAVE_OUTPUTS][PATH_MAX + 32];
  for (size_t i = 1; i < count; ++i) {
    pending* p = &files[i];
    if (p->stream) continue;
    if (!pending_name(p->target, tag, pend[i], sizeof pend[i])) return fail(why, p, ENAMETOOLONG);
    if (sys.rename(p->temp, pend[i]) != 0) return fail(why, p, errno);
    // Removed again if the save fails before its save file is in place.
    memcpy(p->temp, pend[i], sizeof p->temp);
  }
  for (size_t i = 1; i < count; ++i)
    if (!files[i].stream && !sync_directory_of(sys, files[i].target)) return fail(why, &files[i], errno);
  if (!rename_into_place(db, why)) return false;
  // From here on the new set is the one a load sees: nothing of it goes.
  why->replaced = db->out->path;
  for (size_t i = 1; i < count; ++i) files[i].named = false;
  if (!sync_directory_of(sys, db->target)) return fail(why, db, errno);
  for (size_t i = 1; i < count; ++i) {
    pending* p = &files[i];
    if (p->stream) continue;
    if (sys.rename(pend[i], p->target) != 0) return fail(why, p, errno);
  }
  for (size_t i = 1; i < count; ++i)
    if (!files[i].stream && !sync_directory_of(sys, files[i].target)) return fail(why, &files[i], errno);
  // Pending copies of earlier saves that were killed belong to no save file
  // any more.
  for (size_t i = 1; i < count; ++i)
    if (!files[i].stream) remove_pending_copies(sys, files[i].target);
  return true;
}

}  // namespace

bool save_set(const system_calls& sys, daemon_settings& settings, const db& t, persist_state& ps, const save_output* outs,
              size_t n, save_failure* why) {
  *why = save_failure{};
  ps.last_save_walk.valid = false;
  pending files[MAX_SAVE_OUTPUTS];
  size_t count = 0;
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    if (!outs[i].path) continue;
    pending* p = &files[count++];
    *p = pending{};
    p->sys = &sys;
    p->settings = &settings;
    p->table = &t;
    p->state = &ps;
    p->out = &outs[i];
    p->fd = -1;
    ok = classify(p, why) && (p->stream ? write_stream(p, why) : write_new_file(p, why));
  }
  // Every new file is complete: now give them their names, then rename them
  // over the old ones.
  for (size_t i = 0; i < count && ok; ++i)
    if (!files[i].stream) ok = name_new_file(&files[i], why);
  // The save file is the first output; only a regular one can switch a set.
  bool as_one = count > 0 && files[0].out == &outs[0] && !files[0].stream;
  if (ok) ok = as_one ? rename_as_one(sys, files, count, why) : rename_one_by_one(sys, files, count, why);
  if (ok) why->replaced = nullptr;
  for (size_t i = 0; i < count; ++i) discard(&files[i]);
  return ok;
}

namespace {

bool save_now(const system_calls& sys, daemon_settings& s, db& t, persist_state& ps, bool renew) {
  if (!s.save_file) return true;
  // A write past the file-size limit raises SIGXFSZ, and a FIFO whose reader
  // went away raises SIGPIPE. Those are our own failures, reported below, not
  // requests to shut down: hold them back during the save and take them away
  // afterwards.
  sigset_t own, old;
  sigemptyset(&own);
  sigaddset(&own, SIGXFSZ);
  sigaddset(&own, SIGPIPE);
  sigprocmask(SIG_BLOCK, &own, &old);
  save_output outs[MAX_SAVE_OUTPUTS];
  size_t n = save_outputs(s, outs);
  save_failure why;
  bool ok = save_set(sys, s, t, ps, outs, n, &why);
  if (!ok) {
    // Still shielded: standard error may be a file at the size limit too.
    fputs("tarnwick: database save FAILED\n", stderr);
    if (why.replaced)
      fprintf(stderr, "tarnd: cannot save %s: %s (%s was replaced already)\n", why.path, strerror(why.err),
              why.replaced);
    else
      fprintf(stderr, "tarnd: cannot save %s: %s\n", why.path, strerror(why.err));
    sigset_t pending_set;
    timespec now = {0, 0};
    while (sigpending(&pending_set) == 0 &&
           (sigismember(&pending_set, SIGXFSZ) || sigismember(&pending_set, SIGPIPE)))
      if (sigtimedwait(&own, nullptr, &now) < 0) break;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (ok && s.debug) fprintf(stderr, "tarnwick: saved database in %s\n", s.save_file);
  // What the files now hold, for a last save that may be left out.
  if (renew) {
    if (ok)
      renew_baseline(ps, s, t);
    else
      forget_baseline(ps, t);
  }
  return ok;
}

}  // namespace

bool save_database(const system_calls& sys, daemon_settings& s, db& t, persist_state& ps) {
  return save_now(sys, s, t, ps, true);
}

bool save_database_at_exit(const system_calls& sys, daemon_settings& s, db& t, persist_state& ps) {
  if (s.skip_unchanged_save && save_changes_nothing(ps, s, t)) {
    if (s.debug) fprintf(stderr, "tarnwick: database unchanged, %s left as it was\n", s.save_file);
    return true;
  }
  // Nothing after this save needs to know what it wrote.
  return save_now(sys, s, t, ps, false);
}
