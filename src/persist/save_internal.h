// SPDX-License-Identifier: GPL-2.0-or-later
// What the files of the save share about one output on its way to disk, so
// that each step lives in the file of its concern; callers use persist.h.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <sys/stat.h>

#include "persist/persist.h"

namespace save_internal {

struct pending {
  const system_calls* sys;  // every write, sync, rename and removal goes through it
  daemon_settings* settings;
  const db* table;  // what the files are written from
  persist_state* state;      // the walk's summary, the temporary names, the buffer
  const save_output* out;
  char target[PATH_MAX];
  bool stream;         // written in place (FIFO, device); nothing to rename
  bool exists;
  struct stat old;
  int fd;              // the new file, complete and synced
  bool named;          // it has a name (temp) that must go on failure
  char temp[PATH_MAX + 32];
};

inline bool fail(save_failure* why, const pending* p, int err) {
  why->path = p->out->path;
  why->err = err;
  return false;
}

// save_paths.cc
void dir_of(const char* path, char* out, size_t size);
bool final_target(const char* path, char* out, size_t size);
// The tag of a save file, from its open descriptor: 16 hex digits naming its
// inode (device, number, birth time), which every save makes anew.
using ::SAVE_TAG_SIZE;
bool save_tag(int fd, char out[SAVE_TAG_SIZE]);
// "TARGET.new-TAG": where a side file waits for its save file's rename.
bool pending_name(const char* target, const char* tag, char* out, size_t size);
// Whether `name` (a directory entry) is a pending copy of `base`.
bool is_pending_copy(const char* name, const char* base);

// save_file.cc
bool classify(pending* p, save_failure* why);
bool write_new_file(pending* p, save_failure* why);
bool write_stream(pending* p, save_failure* why);

// save_temp.cc
bool open_new_file(pending* p, save_failure* why);
bool name_new_file(pending* p, save_failure* why);
// Removes the pending copies of `target` (our own regular files).
void remove_pending_copies(const system_calls& sys, const char* target);

// load_notes.cc: what the loads read, kept for the baseline (baseline.cc).
using file_state = save_file_note;
// The note of the output `path` (a free one when it has none yet).
file_state* note_for(persist_state& ps, const char* path);
void set_state(file_state* f, const struct stat& st);

}  // namespace save_internal
