// SPDX-License-Identifier: GPL-2.0-or-later
// What the loads read (which file, whether all of it), noted for the
// baseline's choice of leaving out the last save (baseline.cc).
#include <sys/stat.h>

#include "persist/persist.h"
#include "persist/save_internal.h"
#include "settings/settings.h"

namespace save_internal {

file_state* note_for(persist_state& ps, const char* path) {
  for (file_state& f : ps.noted)
    if (f.path == path || !f.path) {
      f.path = path;
      return &f;
    }
  return nullptr;
}

void set_state(file_state* f, const struct stat& st) {
  f->exists = true;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->size = st.st_size;
  f->mtime = st.st_mtim;
  f->ctime = st.st_ctim;
}

}  // namespace save_internal

using namespace save_internal;

void note_loaded_file(persist_state& ps, const char* path, int fd, bool whole) {
  if (!path) return;
  file_state* f = note_for(ps, path);
  if (!f) return;
  struct stat st;
  f->clean = whole;
  f->exists = false;
  if (fd < 0) return;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    f->clean = false;
    return;
  }
  set_state(f, st);
}

void note_loaded_whole(persist_state& ps, const daemon_settings& s, bool whole, int fd) {
  note_loaded_file(ps, s.save_file, fd, whole);
}

void keep_last_save(persist_state& ps) { ps.must_save = true; }
