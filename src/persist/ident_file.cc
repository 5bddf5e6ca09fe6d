// SPDX-License-Identifier: GPL-2.0-or-later
// The identity file: its load, and the writer of its lines.
#include "persist/ident_file.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "db/db.h"
#include "persist/format.h"
#include "persist/persist.h"
#include "persist/side_lines.h"

bool write_ident_lines(const db& t, save_walk_summary& walk, FILE* out) {
  if (walk.valid && !walk.with_ident) return !ferror(out);
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
    if (!db_saved(e) || !ident_present(e->id)) continue;
    char line[SAVE_LINE_MAX];
    fwrite_unlocked(line, 1, static_cast<size_t>(put_ident_line(line, e->st.dev, e->st.ino, e->id) - line), out);
  }
  return !ferror(out);
}

bool parse_ident_line(const char* line, uint64_t* dev, uint64_t* ino, file_ident* id, line_fault* why) {
  line_fault unused;
  if (!why) why = &unused;
  const char* p = line;
  uint64_t sec, nsec;
  if (!read_field(&p, IDENT_FIELDS[0], dev, why) || !read_field(&p, IDENT_FIELDS[1], ino, why)) return false;
  if (!expect_text(&p, IDENT_FIELDS[2].literal)) {
    read_field(&p, IDENT_FIELDS[2], &sec, why);
    return false;
  }
  bool negative = *p == '-';
  if (negative) ++p;
  auto wrong = [&](const char* text) {
    snprintf(why->text, sizeof why->text, "field btime %s", text);
    return false;
  };
  if (!parse_digits(&p, 10, &sec)) return wrong("is not a number of seconds");
  if (!expect_text(&p, ".")) return wrong("has no '.' before its nanoseconds");
  if (!parse_digits(&p, 10, &nsec, IDENT_NSEC_DIGITS)) return wrong("does not end in nine digits of nanoseconds");
  if (*p) return wrong("is followed by other text");
  if (nsec >= 1000000000u) return wrong("has nanoseconds of a second or more");
  // Within int64_t: the magnitude of a negative number may be one more.
  if (sec > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return wrong("is out of range");
  if (negative && sec == 0) return wrong("is -0, which no save writes");
  id->sec = negative ? static_cast<int64_t>(0 - sec) : static_cast<int64_t>(sec);
  id->nsec = static_cast<uint32_t>(nsec);
  id->present = IDENT_PRESENT;
  return true;
}

bool load_ident_file(db& t, persist_state& ps, const char* named, const char* strict_db, bool db_whole) {
  // The wrapper's load speaks to the user of the user's own file.
  const char* who = strict_db ? "tarnwick" : "tarnd";
  // The pending copy of a save killed after its save file's rename, if the
  // loaded save file is that one; messages keep the name as given.
  char pending[PATH_MAX + 32];
  const char* from = side_file_to_load(ps, named, pending, sizeof pending);
  const char* path = named;
  FILE* in = open_side_file(from, "the identity file");
  // A pending copy is read instead of the file, which the next save replaces.
  bool clean = from == named;
  if (!in) {
    if (errno == ENOENT) {
      note_loaded_file(ps, named, -1, clean);
      return true;
    }
    fprintf(stderr, "%s: cannot read identity file %s: %s\n", who, path, strerror(errno));
    if (strict_db) return false;
    exit(1);
  }
  bool ok = true;
  side_lines lines;
  side_lines_begin(&lines, in);
  char* line;
  ssize_t len;
  unsigned long number = 0;
  // The lines follow the save's walk, and so does a table loaded from its
  // save file: the entry after the last one given an identity is tried
  // before the index.
  db_entry* last = nullptr;
  while ((len = side_lines_next(&lines, &line)) >= 0) {
    ++number;
    uint64_t dev, ino;
    file_ident id;
    line_fault why;
    // A NUL inside the line would hide what follows it.
    bool nul = memchr(line, 0, static_cast<size_t>(len)) != nullptr;
    if (nul) snprintf(why.text, sizeof why.text, "a NUL byte inside the line");
    if (nul || !parse_ident_line(line, &dev, &ino, &id, &why)) {
      if (!strict_db) {
        fprintf(stderr, "tarnd: damaged identity file %s, line %lu\n", path, number);
        exit(1);
      }
      fprintf(stderr, "tarnwick: damaged identity file %s, line %lu: %s\n", path, number, why.text);
      ok = false;
      break;
    }
    if (!db_whole) continue;
    db_entry* e = db_next(t, last);
    if (!e || e->origin != 0 || e->st.dev != dev || e->st.ino != ino) e = db_find(t, dev, ino, 0);
    if (e) {
      e->id = id;
      last = e;
    } else if (strict_db) {
      report_stray_line("identity", path, number, strict_db, dev, ino);
      ok = false;
      break;
    } else {
      clean = false;  // the next save drops the line
      fprintf(stderr, "tarnd: identity file %s, line %lu: no entry for dev=%llx,ino=%llu, skipped\n",
              path, number, static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino));
    }
  }
  if (ok && ferror(in)) {
    fprintf(stderr, "%s: cannot read identity file %s: %s\n", who, path, strerror(errno));
    if (!strict_db) exit(1);
    ok = false;
  }
  side_lines_end(&lines);
  if (ok) note_loaded_file(ps, named, fileno(in), clean);
  fclose(in);
  return ok;
}
