// SPDX-License-Identifier: GPL-2.0-or-later
// Everything the daemon keeps on disk: the save of its set of files (on
// SIGUSR1 and at every shutdown, through the daemon's seam), the loads of the
// save file (--load: standard input) and of the side files, and the crash files.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "db/db.h"
#include "settings/settings.h"
#include "settings/system.h"

// What the save file's walk saw, for the files written after it in the same
// save (save_set clears it first): a file beside it whose lines no saved
// entry has needs no walk of its own.
struct save_walk_summary {
  bool valid;
  uint64_t with_xattrs, with_ident;
};

// One file of a save: where it goes (null: not configured this run) and the
// writer of its lines from the table, which returns false when a write
// failed; the save file's writer fills in the walk's summary, the others read it.
struct save_output {
  const char* path;
  bool (*write_lines)(const db& t, save_walk_summary& walk, FILE* out);
};

constexpr size_t MAX_SAVE_OUTPUTS = 4;

// The tag of a save file: 16 hex digits naming its inode (save_paths.cc).
constexpr size_t SAVE_TAG_SIZE = 17;

// One file of the set as a load read it (or found it missing), or as the
// last save left it, for the baseline (baseline.cc).
struct save_file_note {
  const char* path = nullptr;  // the output it was read for
  bool clean = false;          // read whole, into what the table holds
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
};

// What the crash files are written through from a signal handler: no stdio,
// no allocation.
struct crash_output {
  int fd;
  bool ok;
  size_t n;
  char buf[1 << 15];
};

// What persistence keeps between its calls, one record (in the daemon's
// object): the loads' notes and the baseline of the last save that may be
// left out, the save's walk, names and buffer, and the crash files' names
// and buffer.
struct persist_state {
  save_file_note noted[MAX_SAVE_OUTPUTS];
  bool must_save = false;  // something on disk that only a save tidies
  char loaded_tag[SAVE_TAG_SIZE] = {};  // empty: no save file loaded, or not from a file
  bool have_baseline = false;
  // The digest is taken only when the table is first used after the load or
  // a save (db_call_before_next_use); a run that never looks anything up has
  // nothing to compare.
  bool digest_taken = false;
  uint64_t baseline[2] = {};
  save_walk_summary last_save_walk{};
  // The save's temporary names and whether unnamed files can be given one
  // (-1: not looked yet), and its stream buffer.
  unsigned temp_counter = 0;
  int unnamed_usable = -1;
  alignas(64) char save_buffer[1 << 16] = {};  // aligned as a static buffer would be
  char crash_paths[3][PATH_MAX + 8] = {};
  crash_output crash_out{};
};

// The files of a save as one set (the save file first); see save.cc for how
// a new persisted file joins it.
size_t save_outputs(const daemon_settings& s, save_output out[MAX_SAVE_OUTPUTS]);

struct save_failure {
  const char* path = nullptr;      // the file that could not be saved
  int err = 0;                     // why, as an errno value
  const char* replaced = nullptr;  // a file of the set already renamed into place
};

// Writes every output with a path, through `sys`: each regular (or missing) file as a new
// file in its directory, complete and synced, and only then all of them
// renamed over the old ones; FIFOs (once they have a reader) and devices are
// written directly. False with the reason in *why when any of it failed; the
// old files are then as they were, unless why->replaced names one that was
// already replaced when a later rename failed.
bool save_set(const system_calls& sys, daemon_settings& s, const db& t, persist_state& ps, const save_output* outs, size_t n, save_failure* why);

// Writes the database to save_file (and the files beside it); reports a
// failure on standard error with the file and the reason. Never ends the
// process. True when saved, or when there is no save file.
bool save_database(const system_calls& sys, daemon_settings& s, db& t, persist_state& ps);

// The save at shutdown: the same; under --skip-unchanged-save it is left out
// when the files of the set are still those the run read and the table holds what they hold (see
// baseline.cc), so that they keep their bytes, times and inodes.
bool save_database_at_exit(const system_calls& sys, daemon_settings& s, db& t, persist_state& ps);

// What the loads read, for save_database_at_exit: the file read for the
// output `path` (its descriptor, -1 when there was none to read) and whether
// the table now holds exactly what it holds (read whole, nothing skipped).
// note_loaded_whole notes the save file's.
void note_loaded_file(persist_state& ps, const char* path, int fd, bool whole);
void note_loaded_whole(persist_state& ps, const daemon_settings& s, bool whole, int fd);
// After the loads: the table's digest, when every file of the set was noted
// clean. A save renews it (renew_baseline) or, when it failed, forgets it.
void take_baseline(persist_state& ps, const daemon_settings& s, db& t);
bool save_changes_nothing(const persist_state& ps, const daemon_settings& s, const db& t);
void renew_baseline(persist_state& ps, const daemon_settings& s, db& t);
void forget_baseline(persist_state& ps, db& t);
// Something on disk that only a save tidies (a waiting copy of a killed
// save): the last save is made whatever the table holds.
void keep_last_save(persist_state& ps);

// The load of the save file notes which file it reads (its descriptor, when
// that is a regular file); the side files' loaders then read, for their
// path, the pending copy that a save killed after renaming that save file
// left (see save.cc), else the path itself. Returns the file to read.
// A pending copy is taken only where it is this user's own, as a save
// leaves it (a regular file of one name that nobody else may write); any
// other file by its name stops the start with a message.
void note_loaded_save(persist_state& ps, int fd);
const char* side_file_to_load(const persist_state& ps, const char* path, char* buf, size_t size);
// Opens a side file (`what` it is, for messages) for its load, following
// only the links that the kernel would, and checks what it opened: a
// regular file must be this user's own that nobody else may write, and a
// FIFO or socket may not be another user's (a directory holds no records,
// and a device is root's to make).
// Stops the start with a message where it is not; NULL with errno where it
// cannot be opened.
FILE* open_side_file(const char* path, const char* what);

// Removes the temporary files that a killed save of this run's outputs left
// in their directories (those of processes that no longer exist).
void remove_save_leftovers(persist_state& ps, const daemon_settings& s);

// The fault path: prepare_crash_files() at start-up names the crash files
// (each output's path + ".crash"); write_crash_files() writes what the table
// holds into them from a signal handler and says so on standard error.
void prepare_crash_files(persist_state& ps, const daemon_settings& s);
void write_crash_files(persist_state& ps, const db& t);

enum class load_status { end_of_input, quiet_stop, failed };

struct scan_fault;  // load_internal.h

// Reads saved lines from `in` into the table until the end of input, a record
// that does not begin (quiet stop) or a record cut short (failed). When
// `damaged_line` is given, it is set to the line where input that is not
// white space was left unread or could not be read whole (also input that
// ends inside the first field of a record, which counts as the end), or to 0
// when the whole input was read; a quiet stop then reads the rest.
//
// With `bad_field` (the strict load), each whole record's values are held to
// SAVE_FIELD_MAX as written (a negative number or one past 64 bits is out of
// range): the first record out of range fails the load, with *damaged_line
// its line and *bad_field the field's index (-1 when none was). With
// `fault`, it is told why the last record read did not convert whole.
load_status load_database_from(db& t, FILE* in, unsigned long* damaged_line = nullptr, int* bad_field = nullptr,
                               scan_fault* fault = nullptr);

// The same over `size` bytes in memory, the records put into the table at
// once (db_insert_all). *stopped_at is set to the offset where reading
// stopped (before the look for damage beyond a quiet stop).
load_status load_database_from_memory(db& t, const char* data, size_t size, unsigned long* damaged_line = nullptr,
                                      size_t* stopped_at = nullptr, int* bad_field = nullptr,
                                      scan_fault* fault = nullptr);

// The strict load's refusal of a side file (`kind`: "attribute", "identity")
// whose line `line` names an entry that the database `db` does not hold:
// the two are not of one save.
void report_stray_line(const char* kind, const char* path, unsigned long line, const char* db, uint64_t dev,
                       uint64_t ino);

// Reads saved lines from standard input into the table; ends the process with
// status 1 on a damaged record. With `strict_name` (the file's name for the
// message), anything but white space left unread fails the load as well, and
// so does a value out of its field's range: it then returns false, after one
// message that names the file, the line and what is wrong with it.
bool load_database(db& t, persist_state& ps, const daemon_settings& s, const char* strict_name = nullptr);

// Formats the save-file line of every entry with origin 0 into `out`, in walk
// order. Returns false when a write failed.
bool write_save_lines(const db& t, save_walk_summary& walk, FILE* out);
