#include "persist/ident_file.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "db/db.h"
#include "persist/format.h"
#include "persist/persist.h"

bool write_ident_lines(FILE* out) {
  if (last_save_walk.valid && !last_save_walk.with_ident) return !ferror(out);
  for (db_entry* e = db_next(nullptr); e; e = db_next(e)) {
    if (!db_saved(e) || !ident_present(e->id)) continue;
    char line[SAVE_LINE_MAX];
    fwrite_unlocked(line, 1, static_cast<size_t>(put_ident_line(line, e->st.dev, e->st.ino, e->id) - line), out);
  }
  return !ferror(out);
}

bool parse_ident_line(const char* line, uint64_t* dev, uint64_t* ino, file_ident* id) {
  const char* p = line;
  uint64_t sec, nsec;
  if (!expect_text(&p, IDENT_FIELDS[0].literal) || !parse_digits(&p, IDENT_FIELDS[0].base, dev) ||
      !expect_text(&p, IDENT_FIELDS[1].literal) || !parse_digits(&p, IDENT_FIELDS[1].base, ino) ||
      !expect_text(&p, IDENT_FIELDS[2].literal))
    return false;
  bool negative = *p == '-';
  if (negative) ++p;
  if (!parse_digits(&p, 10, &sec) || !expect_text(&p, ".") || !parse_digits(&p, 10, &nsec, IDENT_NSEC_DIGITS) ||
      *p)
    return false;
  if (nsec >= 1000000000u) return false;
  // Within int64_t: the magnitude of a negative number may be one more.
  if (sec > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
  if (negative && sec == 0) return false;  // "-0" is no number the save writes
  id->sec = negative ? static_cast<int64_t>(0 - sec) : static_cast<int64_t>(sec);
  id->nsec = static_cast<uint32_t>(nsec);
  id->present = IDENT_PRESENT;
  return true;
}

void load_ident_file(const char* named, const char* strict_db) {
  // The pending copy of a save killed after its save file's rename, if the
  // loaded save file is that one; messages keep the name as given.
  char pending[PATH_MAX + 32];
  const char* from = side_file_to_load(named, pending, sizeof pending);
  const char* path = named;
  FILE* in = open_side_file(from, "the identity file");
  // A pending copy is read instead of the file, which the next save replaces.
  bool clean = from == named;
  if (!in) {
    if (errno == ENOENT) {
      note_loaded_file(named, -1, clean);
      return;
    }
    fprintf(stderr, "tarnd: cannot read identity file %s: %s\n", path, strerror(errno));
    exit(1);
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  unsigned long number = 0;
  while ((len = getline(&line, &cap, in)) >= 0) {
    ++number;
    if (len > 0 && line[len - 1] == '\n') line[--len] = 0;
    uint64_t dev, ino;
    file_ident id;
    // A NUL inside the line would hide what follows it.
    if (strlen(line) != static_cast<size_t>(len) || !parse_ident_line(line, &dev, &ino, &id)) {
      fprintf(stderr, "tarnd: damaged identity file %s, line %lu\n", path, number);
      exit(1);
    }
    if (db_entry* e = db_find(dev, ino, 0)) {
      e->id = id;
    } else if (strict_db) {
      report_stray_line("identity", path, number, strict_db, dev, ino);
      exit(1);
    } else {
      clean = false;  // the next save drops the line
      fprintf(stderr, "tarnd: identity file %s, line %lu: no entry for dev=%llx,ino=%llu, skipped\n",
              path, number, static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino));
    }
  }
  if (ferror(in)) {
    fprintf(stderr, "tarnd: cannot read identity file %s: %s\n", path, strerror(errno));
    exit(1);
  }
  free(line);
  note_loaded_file(named, fileno(in), clean);
  fclose(in);
}
