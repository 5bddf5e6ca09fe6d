// Saving: the save file and the files beside it are written as one set. Each
// regular file of the set is written into a new file in its directory (an
// unnamed one where the file system allows, so that a killed save leaves
// nothing), flushed and synced; only when every file of the set is complete
// are they renamed over the old ones, and the directories synced. A save that
// cannot do that fails and leaves every old file as it was; there is no
// writing in place over a regular file. FIFOs and devices have no old copy to
// keep and are written directly.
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

pending files[MAX_SAVE_OUTPUTS];

void discard(pending* p) {
  if (p->fd >= 0) close(p->fd);
  if (p->named) unlink(p->temp);
  p->fd = -1;
  p->named = false;
}

bool sync_directory_of(const char* path) {
  char dir[PATH_MAX];
  dir_of(path, dir, sizeof dir);
  // A directory we may write but not read cannot be opened to be synced;
  // the rename is done all the same.
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  bool ok = fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a directory
  close(fd);
  return ok;
}

}  // namespace

bool write_save_lines(FILE* out) {
  char line[SAVE_LINE_MAX];
  for (db_entry* e = db_next(nullptr); e; e = db_next(e)) {
    // The walk goes in bucket order, not in allocation order: fetch the next
    // entry while this line is formatted.
    if (e->next) __builtin_prefetch(e->next);
    if (!db_saved(e)) continue;
    char* p = put_save_line(line, e->st);
    fwrite_unlocked(line, 1, static_cast<size_t>(p - line), out);
  }
  return !ferror(out);
}

bool save_set(const save_output* outs, size_t n, save_failure* why) {
  *why = save_failure{};
  size_t count = 0;
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    if (!outs[i].path) continue;
    pending* p = &files[count++];
    *p = pending{};
    p->out = &outs[i];
    p->fd = -1;
    ok = classify(p, why) && (p->stream ? write_stream(p, why) : write_new_file(p, why));
  }
  // Every new file is complete: now give them their names, then rename them
  // over the old ones.
  for (size_t i = 0; i < count && ok; ++i)
    if (!files[i].stream) ok = name_new_file(&files[i], why);
  for (size_t i = 0; i < count && ok; ++i) {
    pending* p = &files[i];
    if (p->stream) continue;
    if (rename(p->temp, p->target) != 0) {
      ok = fail(why, p, errno);
      break;
    }
    p->named = false;
    if (!why->replaced) why->replaced = p->out->path;
  }
  for (size_t i = 0; i < count && ok; ++i)
    if (!files[i].stream && !sync_directory_of(files[i].target)) ok = fail(why, &files[i], errno);
  if (ok) why->replaced = nullptr;
  for (size_t i = 0; i < count; ++i) discard(&files[i]);
  return ok;
}

size_t save_outputs(save_output out[MAX_SAVE_OUTPUTS]) {
  // The files of one save, in the order in which they are renamed into
  // place. A new persisted file joins the set with one line here (its path,
  // null when not configured, and its writer); it is then written, synced,
  // renamed, reported on failure and cleaned up after a killed save exactly
  // as the others, and written to a crash file if it is listed in
  // write_crash_files as well.
  size_t n = 0;
  out[n++] = {save_file, write_save_lines};
  out[n++] = {xattr_file, write_xattr_lines};
  out[n++] = {ident_file, write_ident_lines};
  return n;
}

bool save_database() {
  if (!save_file) return true;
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
  size_t n = save_outputs(outs);
  save_failure why;
  bool ok = save_set(outs, n, &why);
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
  if (ok && debug) fprintf(stderr, "tarnwick: saved database in %s\n", save_file);
  return ok;
}
