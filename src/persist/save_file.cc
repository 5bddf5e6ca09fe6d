// SPDX-License-Identifier: GPL-2.0-or-later
// One output of a save: what it is (a file to replace, or a stream to write
// into), and its writing, as a complete and synced new file or directly.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/settings.h"
#include "persist/persist.h"
#include "persist/save_internal.h"

using namespace save_internal;

namespace {

// A stream whose writes go through the seam, so that the writers of lines
// keep their FILE and a test sees every write.
struct seam_stream {
  const system_calls* sys;
  int fd;
  size_t unsynced = 0;  // bytes written since the last writeback hint
};

// Every this many bytes the disk is let take what is written so far while
// the rest is formatted, so that the sync at the end waits for little.
constexpr size_t WRITEBACK_BYTES = 4 << 20;

ssize_t stream_write(void* cookie, const char* data, size_t size) {
  seam_stream* s = static_cast<seam_stream*>(cookie);
  size_t done = 0;
  while (done < size) {
    ssize_t n = s->sys->write(s->fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  s->unsynced += done;
  if (s->unsynced >= WRITEBACK_BYTES) {
    // A stream that is no file refuses, harmlessly.
    sync_file_range(s->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    s->unsynced = 0;
  }
  return static_cast<ssize_t>(done);
}

int stream_close(void* cookie) { return close(static_cast<seam_stream*>(cookie)->fd); }

// Opens a stream on `fd` (which it closes) over `s`; null when it cannot.
FILE* open_stream(seam_stream* s) {
  cookie_io_functions_t io = {nullptr, stream_write, nullptr, stream_close};
  return fopencookie(s, "w", io);
}

}  // namespace

// Finds out what the output is: a file to replace, or a stream to write into
// once it has a reader.
bool save_internal::classify(pending* p, save_failure* why) {
  bool told = false;
  for (;;) {
    if (!final_target(p->out->path, p->target, sizeof p->target)) return fail(why, p, errno);
    if (stat(p->target, &p->old) < 0) {
      if (errno != ENOENT) return fail(why, p, errno);
      p->exists = false;
      return true;
    }
    p->exists = true;
    if (S_ISREG(p->old.st_mode)) return true;
    if (S_ISDIR(p->old.st_mode)) return fail(why, p, EISDIR);
    p->stream = true;
    if (!S_ISFIFO(p->old.st_mode)) return true;
    // A FIFO is written only once a reader has it open; wait for one.
    int fd = open(p->target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (!told) {
      fprintf(stderr, "tarnd: waiting for a reader of the FIFO %s to save the database\n", p->out->path);
      told = true;
    }
    // Nobody may be left to read our standard streams while we wait.
    drop_caller_streams_if_orphaned(*p->settings);
    sleep(1);
    p->stream = false;
  }
}

// Writes the new file of a regular (or missing) target, complete and synced.
bool save_internal::write_new_file(pending* p, save_failure* why) {
  if (p->exists) {
    // A file we could not open for writing is not ours to replace either.
    if (faccessat(AT_FDCWD, p->target, W_OK, AT_EACCESS) != 0) return fail(why, p, errno);
    // Nor one that a sticky directory keeps from us: the rename would fail
    // after all the writing.
    char dir[PATH_MAX];
    dir_of(p->target, dir, sizeof dir);
    struct stat ds;
    uid_t me = geteuid();
    if (me != 0 && stat(dir, &ds) == 0 && (ds.st_mode & S_ISVTX) && p->old.st_uid != me &&
        ds.st_uid != me)
      return fail(why, p, EPERM);
  }
  if (!open_new_file(p, why)) return false;
  seam_stream stream{p->sys, dup(p->fd), 0};
  int copy = stream.fd;
  FILE* f = copy >= 0 ? open_stream(&stream) : nullptr;
  if (!f) {
    int e = errno;
    if (copy >= 0) close(copy);
    return fail(why, p, e);
  }
  setvbuf(f, p->state->save_buffer, _IOFBF, sizeof p->state->save_buffer);
  bool ok = p->out->write_lines(*p->table, p->state->last_save_walk, f);
  int e = ok ? 0 : errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return fail(why, p, e ? e : EIO);
  mode_t mode;
  if (p->exists) {
    mode = p->old.st_mode & 07777;
    // Keep the old file's owner where we may (root may; others can at most
    // keep a group of theirs). Before the mode: a chown clears set-id bits.
    if (p->old.st_uid != geteuid() || p->old.st_gid != getegid())
      if (fchown(p->fd, p->old.st_uid, p->old.st_gid) != 0) {
      }
  } else {
    // Never writable by others, whatever the umask: the next run takes no
    // file of the set that others may have written.
    mode_t mask = umask(0);
    umask(mask);
    mode = 0644 & ~mask;
  }
  // After the last write, which would clear set-id bits again.
  if (fchmod(p->fd, mode) != 0) return fail(why, p, errno);
  if (p->sys->fsync(p->fd) != 0) return fail(why, p, errno);
  return true;
}

// Waits until a FIFO at the path has a reader (as often as it takes), then
// writes into it. A save that waits says so once.
bool save_internal::write_stream(pending* p, save_failure* why) {
  seam_stream stream{p->sys, p->sys->open(p->target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), 0};
  if (stream.fd < 0) return fail(why, p, errno);
  FILE* f = open_stream(&stream);
  if (!f) {
    int e = errno;
    close(stream.fd);
    return fail(why, p, e);
  }
  bool ok = p->out->write_lines(*p->table, p->state->last_save_walk, f);
  int e = ok ? 0 : errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  return ok ? true : fail(why, p, e ? e : EIO);
}
