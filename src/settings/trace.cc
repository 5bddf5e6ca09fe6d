// SPDX-License-Identifier: GPL-2.0-or-later
// The messages that more than one part of the daemon writes.
#include "settings/trace.h"

#include <stdio.h>

void trace_stat(const char* prefix, const stat_rec& st) {
  fputs(prefix, stderr);
  // The casts match each conversion whatever the field's width in stat_rec; mode 33188 prints as
  // 0100644.
  fprintf(stderr, "dev:ino=(%llx:%lli), mode=0%lo, own=(%li,%li), nlink=%li, rdev=%lli\n",
          static_cast<unsigned long long>(st.dev), static_cast<long long>(st.ino),
          static_cast<unsigned long>(st.mode), static_cast<long>(st.uid),
          static_cast<long>(st.gid), static_cast<long>(st.nlink),
          static_cast<long long>(st.rdev));
}

void report_out_of_memory() { fputs("tarnd: out of memory, request dropped\n", stderr); }
