#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "db/db.h"
#include "persist/format.h"
#include "persist/persist.h"

// The loader reads what
//   fscanf(in, SAVE_LINE_FORMAT, ...)
// reads, with the same result, but several times faster: scanf's generic
// machinery costs more than the rest of the load together. The rules below
// are those of the C library's scanf (checked against it by the loader fuzz
// target): literal characters match exactly; each number may follow white
// space, then a sign, then (for hexadecimal) a 0x or 0X prefix, then digits;
// a value too large for 64 bits reads as the largest one; the final line feed
// of the format matches any run of white space. The result counts the values
// converted, or is EOF when the input ends before the first one.

namespace {

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class step { ok, input_failure, matching_failure };

step match_literal(FILE* in, const char* text) {
  for (; *text; ++text) {
    int c = getc_unlocked(in);
    if (c == EOF) return step::input_failure;
    if (c != *text) {
      ungetc(c, in);
      return step::matching_failure;
    }
  }
  return step::ok;
}

step scan_number(FILE* in, int base, unsigned long long* out, unsigned long* line) {
  int c;
  do {
    c = getc_unlocked(in);
    if (c == '\n') ++*line;
  } while (is_space(c));
  if (c == EOF) return step::input_failure;
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = getc_unlocked(in);
  }
  bool any = false;
  if (base == 16 && c == '0') {
    // "0x" introduces the digits; "0x" alone is the number 0.
    any = true;
    c = getc_unlocked(in);
    if (c == 'x' || c == 'X') c = getc_unlocked(in);
  }
  unsigned long long v = 0;
  bool overflow = false;
  for (int d; (d = digit_value(c, base)) >= 0; c = getc_unlocked(in)) {
    any = true;
    unsigned long long b = static_cast<unsigned long long>(base);
    if (v > (~0ull - static_cast<unsigned long long>(d)) / b)
      overflow = true;
    else
      v = v * b + static_cast<unsigned long long>(d);
  }
  if (c != EOF) ungetc(c, in);
  if (!any) return step::matching_failure;
  *out = overflow ? ~0ull : negative ? 0 - v : v;
  return step::ok;
}

constexpr const format_field* FIELDS = SAVE_FIELDS;

// What scanf would return; *consumed tells whether any character of the
// record was taken (scanf returns EOF also for input that ends inside the
// first field, and 0 for one that breaks off inside it).
int scan_record(FILE* in, unsigned long long values[SAVE_FIELD_COUNT], unsigned long* line, bool* consumed) {
  // The first character on its own: whether the record began at all.
  *consumed = false;
  int first = getc_unlocked(in);
  if (first == EOF) return EOF;
  if (first != FIELDS[0].literal[0]) {
    ungetc(first, in);
    return 0;
  }
  *consumed = true;
  for (int i = 0; i < SAVE_FIELD_COUNT; ++i) {
    step s = match_literal(in, FIELDS[i].literal + (i == 0));
    if (s == step::ok) s = scan_number(in, FIELDS[i].base, &values[i], line);
    if (s == step::input_failure) return i > 0 ? i : EOF;
    if (s == step::matching_failure) return i;
  }
  int c;
  do {
    c = getc_unlocked(in);
    if (c == '\n') ++*line;
  } while (is_space(c));
  if (c != EOF) ungetc(c, in);
  return SAVE_FIELD_COUNT;
}

// After a quiet stop: the line of the first character that is not white
// space, or 0 when only white space is left.
unsigned long damage_after_stop(FILE* in, unsigned long line) {
  for (int c; (c = getc_unlocked(in)) != EOF;) {
    if (c == '\n')
      ++line;
    else if (!is_space(c))
      return line;
  }
  return 0;
}

}  // namespace

load_status load_database_from(FILE* in, unsigned long* damaged_line) {
  unsigned long line = 1;
  if (damaged_line) *damaged_line = 0;
  for (;;) {
    unsigned long long v[SAVE_FIELD_COUNT];
    unsigned long start = line;
    bool consumed;
    int n = scan_record(in, v, &line, &consumed);
    if (n != SAVE_FIELD_COUNT && damaged_line) {
      // The damage begins where the record began; a stop before it began
      // leaves only white space behind, or damage further on.
      if (consumed || n > 0)
        *damaged_line = start;
      else if (n == 0)
        *damaged_line = damage_after_stop(in, line);
    }
    if (n == EOF) return load_status::end_of_input;
    if (n == 0) return load_status::quiet_stop;
    if (n != SAVE_FIELD_COUNT) return load_status::failed;
    stat_rec st;
    st.dev = v[0];
    st.ino = v[1];
    st.mode = static_cast<uint32_t>(v[2]);
    st.uid = static_cast<uint32_t>(v[3]);
    st.gid = static_cast<uint32_t>(v[4]);
    st.nlink = static_cast<uint32_t>(v[5]);
    st.rdev = v[6];
    if (!db_insert(st, 0)) {
      // A database that does not fit is not loaded in part.
      fputs("tarnd: out of memory while loading\n", stderr);
      return load_status::failed;
    }
  }
}

void load_database(const char* strict_name) {
  // A saved line takes some 50 bytes or more: size the index for the file at
  // once instead of rehashing it on the way.
  struct stat st;
  if (fstat(fileno(stdin), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    db_reserve(static_cast<uint64_t>(st.st_size) / 50);
  note_loaded_save(fileno(stdin));
  unsigned long damaged = 0;
  // The plain load leaves the rest of its input unread, as specified.
  load_status r = load_database_from(stdin, strict_name ? &damaged : nullptr);
  if (strict_name && damaged) {
    // A database read only in part would be saved back shortened.
    fprintf(stderr, "tarnwick: damaged database %s, line %lu\n", strict_name, damaged);
    exit(1);
  }
  if (r == load_status::failed) {
    fputs("Database load failed\n", stderr);
    exit(1);
  }
  if (strict_name && ferror(stdin)) {
    fprintf(stderr, "tarnwick: cannot read database %s: %s\n", strict_name, strerror(errno));
    exit(1);
  }
}
