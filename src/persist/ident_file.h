// SPDX-License-Identifier: GPL-2.0-or-later
// The identity file: the inode identity of every entry that has one, kept
// beside the save file (whose format stays as it is), as the attributes are.
// One line per entry:
//   dev=<hex>,ino=<decimal>,btime=<seconds>.<nanoseconds>\n
// with the key written as in the save file, the seconds in decimal (a minus
// sign for times before 1970) and the nanoseconds in exactly nine digits.
// An entry without a line has no identity, as every entry of an older save
// file: it is served as before and takes the identity of the first request
// that carries one.
#pragma once

#include <stdint.h>
#include <stdio.h>

struct db;
struct persist_state;
struct save_walk_summary;

#include "ipc/ipc_msg.h"

// Writes one line per entry with origin 0 that has an identity.
bool write_ident_lines(const db& t, save_walk_summary& walk, FILE* out);

struct line_fault;
// Reads one line (without its line feed); false when it is damaged, with
// what is wrong in *why when it is given.
bool parse_ident_line(const char* line, uint64_t* dev, uint64_t* ino, file_ident* id, line_fault* why = nullptr);

// Gives the entries the identities in `path` (if it exists). A line without
// an entry is reported and skipped; a damaged line or an unreadable file ends
// the process with status 1. With `strict_db` (the database's name, for the
// message; the wrapper's load) a line without an entry is refused too, and
// every refusal is one message, after which it returns false. `db_whole`
// false (the database itself was refused): the lines are only checked.
bool load_ident_file(db& t, persist_state& ps, const char* path, const char* strict_db = nullptr, bool db_whole = true);
