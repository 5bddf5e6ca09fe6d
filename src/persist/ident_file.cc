#include "persist/ident_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "db/db.h"

namespace {

bool expect(const char** p, const char* text) {
  size_t n = strlen(text);
  if (strncmp(*p, text, n) != 0) return false;
  *p += n;
  return true;
}

int digit(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < base ? d : -1;
}

// Digits only (no sign, no blank, no prefix), exactly `exact_digits` of them
// when that is given, and within 64 bits.
bool parse_number(const char** p, int base, uint64_t* out, int exact_digits = 0) {
  uint64_t v = 0;
  const char* s = *p;
  for (; digit(*s, base) >= 0; ++s) {
    uint64_t d = static_cast<uint64_t>(digit(*s, base));
    if (v > (UINT64_MAX - d) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + d;
  }
  if (s == *p) return false;
  if (exact_digits && s - *p != exact_digits) return false;
  *p = s;
  *out = v;
  return true;
}

}  // namespace

bool write_ident_lines(FILE* out) {
  for (db_entry* e = db_next(nullptr); e; e = db_next(e)) {
    if (e->origin != 0 || !ident_present(e->id)) continue;
    fprintf(out, "dev=%llx,ino=%llu,btime=%lld.%09u\n", static_cast<unsigned long long>(e->st.dev),
            static_cast<unsigned long long>(e->st.ino), static_cast<long long>(e->id.sec),
            static_cast<unsigned>(e->id.nsec));
  }
  return !ferror(out);
}

bool parse_ident_line(const char* line, uint64_t* dev, uint64_t* ino, file_ident* id) {
  const char* p = line;
  uint64_t sec, nsec;
  if (!expect(&p, "dev=") || !parse_number(&p, 16, dev) || !expect(&p, ",ino=") ||
      !parse_number(&p, 10, ino) || !expect(&p, ",btime="))
    return false;
  bool negative = *p == '-';
  if (negative) ++p;
  if (!parse_number(&p, 10, &sec) || !expect(&p, ".") || !parse_number(&p, 10, &nsec, 9) || *p)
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

void load_ident_file(const char* path) {
  FILE* in = fopen(path, "r");
  if (!in) {
    if (errno == ENOENT) return;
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
    } else {
      fprintf(stderr, "tarnd: identity file %s, line %lu: no entry for dev=%llx,ino=%llu, skipped\n",
              path, number, static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino));
    }
  }
  if (ferror(in)) {
    fprintf(stderr, "tarnd: cannot read identity file %s: %s\n", path, strerror(errno));
    exit(1);
  }
  free(line);
  fclose(in);
}
