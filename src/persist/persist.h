// The save file: one text line per entry, written on SIGUSR1 and at every
// shutdown, read back from standard input by --load.
#pragma once

#include <stdio.h>

// Writes the database to save_file (and the attributes to xattr_file when one
// is set). Reports its failures on standard error; never ends the process.
void save_database();

enum class load_status { end_of_input, quiet_stop, failed };

// Reads saved lines from `in` into the table until the end of input, a record
// that does not begin (quiet stop) or a record cut short (failed).
load_status load_database_from(FILE* in);

// Reads saved lines from standard input into the table; ends the process with
// status 1 on a damaged record.
void load_database();

// Formats the save-file line of every entry with origin 0 into `out`, in walk
// order. Returns false when a write failed.
bool write_save_lines(FILE* out);

// Writes `path` through `write_lines`: regular files (and paths that do not
// exist yet) by a new file renamed over the old one only once complete;
// FIFOs after waiting for a reader, and other files in place. Returns false
// (after writing nothing or removing the new file) on any failure.
bool write_file_safely(const char* path, bool (*write_lines)(FILE*));
