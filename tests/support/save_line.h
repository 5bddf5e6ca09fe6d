// SPDX-License-Identifier: GPL-2.0-or-later
// The tests' writer and reader of save-file lines, on the daemon's own format
// header, so that a test spells the format nowhere itself.
#pragma once

#include <stdio.h>

#include <string>

#include "ipc/ipc_msg.h"
#include "persist/format.h"

// The line the daemon saves for `st`, line feed included.
inline std::string save_line(const stat_rec& st) {
  char b[SAVE_LINE_MAX];
  return std::string(b, put_save_line(b, st));
}

// Reads the seven values of one line as the daemon's loader does (what scanf
// reads), the line feed left out; *used is the count of characters read, -1
// when the line broke off. True when all seven were read.
inline bool scan_save_line(const char* line, unsigned long long v[SAVE_FIELD_COUNT], int* used) {
  static const std::string format = std::string(SAVE_LINE_FORMAT, sizeof SAVE_LINE_FORMAT - 2) + "%n";
  *used = -1;
  return sscanf(line, format.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], used) ==
         SAVE_FIELD_COUNT;
}
