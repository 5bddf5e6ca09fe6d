// SPDX-License-Identifier: GPL-2.0-or-later
// The lines of an attribute or identity file, one at a time, as getline
// gives them but with no allocation per line: a regular file is mapped and
// each line copied into one buffer that grows with the longest; anything
// else (a FIFO) is read through its stream, line by line as before.
#pragma once

#include <stdio.h>
#include <sys/types.h>

struct side_lines {
  FILE* in = nullptr;
  const char* map = nullptr;
  size_t size = 0;
  size_t at = 0;
  char* line = nullptr;
  size_t cap = 0;
};

// Reads the lines of `in`, a stream just opened and not read yet.
void side_lines_begin(side_lines* s, FILE* in);

// The next line, its line feed dropped and a NUL put after it, in *line:
// its length (it may hold NUL bytes of its own), or -1 at the end of the
// file or on a read error (ferror of the stream tells which).
ssize_t side_lines_next(side_lines* s, char** line);

// Unmaps and frees; the stream stays open.
void side_lines_end(side_lines* s);
