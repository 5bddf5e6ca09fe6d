// SPDX-License-Identifier: GPL-2.0-or-later
// The attribute file: the extended attributes of every entry, kept beside the
// save file (whose format stays as it is). One line per attribute:
//   dev=<hex>,ino=<decimal>,name=<hex bytes>,value=<hex bytes>\n
// with the key written as in the save file and the name and value bytes as
// pairs of lower-case hexadecimal digits, so any byte survives. The lines of
// one file stand in its list order, newest first.
#pragma once

#include <stdio.h>

struct db;
struct persist_state;
struct save_walk_summary;

// Writes one line per attribute of every entry with origin 0.
bool write_xattr_lines(const db& t, save_walk_summary& walk, FILE* out);

// Attaches the attributes in `path` (if it exists) to their entries. An
// attribute without an entry is reported and skipped; a damaged line or an
// unreadable file ends the process with status 1. With `strict_db` (the
// database's name, for the message) an attribute without an entry ends it
// too, since the next save would drop it, and so does a name or value
// longer than the kernel takes: every refusal of the strict load is one
// message that names the file, the line and what is wrong, after which it
// returns false. `db_whole` false (the database itself was refused): the
// lines are only checked.
bool load_xattr_file(db& t, persist_state& ps, const char* path, const char* strict_db = nullptr, bool db_whole = true);
