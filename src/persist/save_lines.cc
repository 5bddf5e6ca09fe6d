// SPDX-License-Identifier: GPL-2.0-or-later
// The save file's lines: one per saved entry in walk order, and what the walk
// saw, which spares the files beside it a walk of their own.
#include <stdio.h>

#include "db/db.h"
#include "persist/format.h"
#include "persist/persist.h"

bool write_save_lines(const db& t, save_walk_summary& walk, FILE* out) {
  char line[SAVE_LINE_MAX];
  save_walk_summary seen{true, 0, 0};
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
    // The walk goes in bucket order, not in allocation order: fetch the next
    // entry while this line is formatted.
    if (e->next) __builtin_prefetch(e->next);
    if (!db_saved(e)) continue;
    seen.with_xattrs += e->xattrs != nullptr;
    seen.with_ident += ident_present(e->id);
    char* p = put_save_line(line, e->st);
    fwrite_unlocked(line, 1, static_cast<size_t>(p - line), out);
  }
  walk = seen;
  return !ferror(out);
}
