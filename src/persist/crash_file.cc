// SPDX-License-Identifier: GPL-2.0-or-later
// The crash files, written from the handler of the daemon's own fault,
// wherever it struck (inside the allocator, the C library's streams or a
// change of the table): no heap, no stdio, no locks, only system calls on
// buffers prepared at start-up, and a walk bounded by the entry count, so
// that a damaged chain can neither loop nor end anything but this file.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "settings/settings.h"
#include "db/db.h"
#include "db/xattr.h"
#include "persist/format.h"
#include "persist/persist.h"

namespace {

using raw_out = crash_output;

void raw_flush(raw_out* o) {
  size_t off = 0;
  while (o->ok && off < o->n) {
    ssize_t w = write(o->fd, o->buf + off, o->n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) o->ok = false;
    else off += static_cast<size_t>(w);
  }
  o->n = 0;
}

void raw_put(raw_out* o, const char* s, size_t len) {
  while (len) {
    if (o->n == sizeof o->buf) raw_flush(o);
    size_t take = sizeof o->buf - o->n < len ? sizeof o->buf - o->n : len;
    memcpy(o->buf + o->n, s, take);
    o->n += take;
    s += take;
    len -= take;
  }
}

void raw_put_hex(raw_out* o, const char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    char two[2];
    put_hex(two, bytes + i, 1);
    raw_put(o, two, 2);
  }
}

// A fresh file of our own: a file or link someone else put at the name is
// neither followed nor written into.
bool raw_open(raw_out* o, const char* path) {
  unlink(path);
  o->fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  o->ok = o->fd >= 0;
  o->n = 0;
  return o->ok;
}

bool raw_close(raw_out* o) {
  raw_flush(o);
  bool ok = o->ok && fsync(o->fd) == 0;
  close(o->fd);
  return ok;
}

void put_stderr(const char* s) {
  if (write(STDERR_FILENO, s, strlen(s)) < 0) {
  }
}

}  // namespace

void prepare_crash_files(persist_state& ps, const daemon_settings& s) {
  const char* paths[3] = {s.save_file, s.xattr_file, s.ident_file};
  for (int i = 0; i < 3; ++i) {
    ps.crash_paths[i][0] = 0;
    if (s.save_file && paths[i] && strlen(paths[i]) + sizeof ".crash" <= sizeof ps.crash_paths[i])
      snprintf(ps.crash_paths[i], sizeof ps.crash_paths[i], "%s.crash", paths[i]);
  }
}

void write_crash_files(persist_state& ps, const db& t) {
  raw_out* o = &ps.crash_out;
  uint64_t limit = db_count(t) + 1;
  bool written = false;
  if (ps.crash_paths[0][0] && raw_open(o, ps.crash_paths[0])) {
    char line[SAVE_LINE_MAX];
    uint64_t seen = 0;
    for (db_entry* e = db_next(t, nullptr); e && seen < limit; e = db_next(t, e), ++seen) {
      if (!db_saved(e)) continue;
      raw_put(o, line, static_cast<size_t>(put_save_line(line, e->st) - line));
    }
    written = raw_close(o);
  }
  if (ps.crash_paths[1][0] && raw_open(o, ps.crash_paths[1])) {
    uint64_t seen = 0;
    for (db_entry* e = db_next(t, nullptr); e && seen < limit; e = db_next(t, e), ++seen) {
      if (!db_saved(e)) continue;
      int nodes = 0;
      for (xattr_node* x = e->xattrs; x && nodes < 65536; x = x->next, ++nodes) {
        if (!x->name || x->value_len > XA_BUF_SIZE) continue;
        char head[SAVE_LINE_MAX];
        char* p = put_xattr_head(head, e->st.dev, e->st.ino);
        raw_put(o, head, static_cast<size_t>(p - head));
        raw_put_hex(o, x->name, strnlen(x->name, XA_BUF_SIZE));
        raw_put(o, XATTR_VALUE_KEY, sizeof XATTR_VALUE_KEY - 1);
        raw_put_hex(o, x->value, x->value ? x->value_len : 0);
        raw_put(o, "\n", 1);
      }
    }
    written = raw_close(o) && written;
  }
  if (ps.crash_paths[2][0] && raw_open(o, ps.crash_paths[2])) {
    uint64_t seen = 0;
    for (db_entry* e = db_next(t, nullptr); e && seen < limit; e = db_next(t, e), ++seen) {
      if (!db_saved(e) || !ident_present(e->id)) continue;
      char line[SAVE_LINE_MAX];
      raw_put(o, line, static_cast<size_t>(put_ident_line(line, e->st.dev, e->st.ino, e->id) - line));
    }
    written = raw_close(o) && written;
  }
  if (!ps.crash_paths[0][0]) return;
  put_stderr(written ? "tarnd: the database was not saved; what the daemon held is in "
                     : "tarnd: the database was not saved; what could be written is in ");
  put_stderr(ps.crash_paths[0]);
  put_stderr("\n");
}
