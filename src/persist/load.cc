// SPDX-License-Identifier: GPL-2.0-or-later
// The loader of the save file: a regular file read from memory, its records
// put into the table at once; anything else through its stream.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/db.h"
#include "persist/format.h"
#include "persist/load_internal.h"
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
//
// A regular file is read from memory (mapped), its records gathered and put
// into the table in one go; anything else (a pipe) through its stream, one
// record at a time. The same scanner reads both.
//
// The strict load (the wrapper's) reads the same way and then refuses a
// record with a value that scanf would have made into another number (a
// negative one, one past 64 bits) or that no file has (SAVE_FIELD_MAX).

namespace {

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct stream_source {
  FILE* in;
  scan_fault fault{};  // why the last record read did not convert whole
  int get() { return getc_unlocked(in); }
  void unget(int c) {
    if (c != EOF) ungetc(c, in);
  }
};

struct memory_source {
  const unsigned char* p;
  const unsigned char* end;
  scan_fault fault{};  // why the last record read did not convert whole
  int get() { return p < end ? *p++ : EOF; }
  void unget(int c) {
    if (c != EOF) --p;
  }
};

enum class step { ok, input_failure, matching_failure };

template <class Src>
step match_literal(Src& in, const char* text) {
  for (; *text; ++text) {
    int c = in.get();
    if (c == EOF) return step::input_failure;
    if (c != *text) {
      in.unget(c);
      return step::matching_failure;
    }
  }
  return step::ok;
}

// *wild is set when scanf's value is not the number written: a negative one
// (wrapped around) or one past 64 bits (the largest).
template <class Src>
step scan_number(Src& in, int base, unsigned long long* out, bool* wild, unsigned long* line) {
  int c;
  do {
    c = in.get();
    if (c == '\n') ++*line;
  } while (is_space(c));
  if (c == EOF) return step::input_failure;
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = in.get();
  }
  bool any = false;
  if (base == 16 && c == '0') {
    // "0x" introduces the digits; "0x" alone is the number 0.
    any = true;
    c = in.get();
    if (c == 'x' || c == 'X') c = in.get();
  }
  unsigned long long v = 0;
  bool overflow = false;
  for (int d; (d = digit_value(c, base)) >= 0; c = in.get()) {
    any = true;
    unsigned long long b = static_cast<unsigned long long>(base);
    if (v > (~0ull - static_cast<unsigned long long>(d)) / b)
      overflow = true;
    else
      v = v * b + static_cast<unsigned long long>(d);
  }
  in.unget(c);
  if (!any) return step::matching_failure;
  *out = overflow ? ~0ull : negative ? 0 - v : v;
  *wild = overflow || (negative && v != 0);
  return step::ok;
}

constexpr const format_field* FIELDS = SAVE_FIELDS;

using fault = load_fault;

// What scanf would return; *consumed tells whether any character of the
// record was taken (scanf returns EOF also for input that ends inside the
// first field, and 0 for one that breaks off inside it).
template <class Src>
int scan_record(Src& in, unsigned long long values[SAVE_FIELD_COUNT], bool wild[SAVE_FIELD_COUNT],
                unsigned long* line, bool* consumed) {
  // The first character on its own: whether the record began at all.
  *consumed = false;
  int first = in.get();
  if (first == EOF) return EOF;
  if (first != FIELDS[0].literal[0]) {
    in.unget(first);
    // Only the input's start can hold white space here: a record takes all
    // that follows it.
    in.fault.kind = is_space(first)         ? fault::leading_space
                      : in.fault.line_open ? fault::after_record
                                             : fault::no_record;
    in.fault.field = SAVE_FIELD_COUNT - 1;
    return 0;
  }
  *consumed = true;
  for (int i = 0; i < SAVE_FIELD_COUNT; ++i) {
    step s = match_literal(in, FIELDS[i].literal + (i == 0));
    bool at_literal = s != step::ok;
    if (s == step::ok) s = scan_number(in, FIELDS[i].base, &values[i], &wild[i], line);
    if (s != step::ok) {
      in.fault.field = i;
      in.fault.at_literal = at_literal;
      in.fault.kind = s == step::input_failure ? fault::input_end : at_literal ? fault::literal : fault::number;
      if (in.fault.kind == fault::literal) {
        int c = in.get();
        if (c == '\n') in.fault.kind = fault::line_end;
        in.unget(c);
      }
    }
    if (s == step::input_failure) return i > 0 ? i : EOF;
    if (s == step::matching_failure) return i;
  }
  int c;
  in.fault.line_open = true;
  do {
    c = in.get();
    if (c == '\n') {
      ++*line;
      in.fault.line_open = false;
    }
  } while (is_space(c));
  in.unget(c);
  return SAVE_FIELD_COUNT;
}

// After a quiet stop: the line of the first character that is not white
// space, or 0 when only white space is left.
template <class Src>
unsigned long damage_after_stop(Src& in, unsigned long line) {
  for (int c; (c = in.get()) != EOF;) {
    if (c == '\n') {
      ++line;
      in.fault.line_open = false;
    } else if (!is_space(c)) {
      if (in.fault.kind != fault::leading_space)
        in.fault.kind = in.fault.line_open ? fault::after_record : fault::no_record;
      return line;
    }
  }
  return 0;
}

stat_rec record_of(const unsigned long long v[SAVE_FIELD_COUNT]) {
  stat_rec st;
  st.dev = v[0];
  st.ino = v[1];
  st.mode = static_cast<uint32_t>(v[2]);
  st.uid = static_cast<uint32_t>(v[3]);
  st.gid = static_cast<uint32_t>(v[4]);
  st.nlink = static_cast<uint32_t>(v[5]);
  st.rdev = v[6];
  return st;
}

// The first field of a whole record that the strict load refuses, or -1.
int field_out_of_range(const unsigned long long v[SAVE_FIELD_COUNT], const bool wild[SAVE_FIELD_COUNT]) {
  for (int i = 0; i < SAVE_FIELD_COUNT; ++i)
    if (wild[i] || v[i] > SAVE_FIELD_MAX[i]) return i;
  return -1;
}

// Reads records until the input stops, handing each to `put` (false: out of
// memory, which fails the load). *damaged_line is set to the line where a
// record that did not convert whole began (0: none); *line to the line the
// input stopped on. With `bad_field`, a record with a value out of range
// fails the load too: *damaged_line is its line, *bad_field the field.
template <class Src, class Put>
load_status scan_all(Src& in, unsigned long* damaged_line, unsigned long* line, int* bad_field, Put&& put) {
  *line = 1;
  *damaged_line = 0;
  for (;;) {
    unsigned long long v[SAVE_FIELD_COUNT];
    bool wild[SAVE_FIELD_COUNT];
    unsigned long start = *line;
    bool consumed;
    int n = scan_record(in, v, wild, line, &consumed);
    // The damage begins where the record began.
    if (n != SAVE_FIELD_COUNT && (consumed || n > 0)) *damaged_line = start;
    if (n == EOF) return load_status::end_of_input;
    if (n == 0) return load_status::quiet_stop;
    if (n != SAVE_FIELD_COUNT) return load_status::failed;
    if (bad_field && (*bad_field = field_out_of_range(v, wild)) >= 0) {
      *damaged_line = start;
      return load_status::failed;
    }
    if (!put(record_of(v))) {
      // A database that does not fit is not loaded in part.
      fputs("tarnd: out of memory while loading\n", stderr);
      return load_status::failed;
    }
  }
}

// The records of a load from memory, gathered to go into the table together.
struct record_list {
  stat_rec* recs = nullptr;
  size_t n = 0;
  size_t cap = 0;
  bool add(const stat_rec& st) {
    if (n == cap) {
      size_t want = cap ? cap * 2 : 4096;
      stat_rec* more = static_cast<stat_rec*>(realloc(recs, want * sizeof *more));
      if (!more) return false;
      recs = more;
      cap = want;
    }
    recs[n++] = st;
    return true;
  }
};

// Puts the records of a load into the table: a batch at a time while they
// come in walk order (as a save writes them), so that no copy of the file's
// records builds up; from the first that does not, all the rest together,
// which db_insert_all sorts. Either way every bucket takes its records in
// input order, which is all the table's order depends on.
struct record_sink {
  static constexpr size_t BATCH = 4096;
  db& table;
  explicit record_sink(db& t) : table(t) {}
  record_list list;
  bool in_order = true;
  uint32_t last_bucket = 0;
  bool put(const stat_rec& st) {
    if (in_order) {
      uint32_t h = db_hash(st.dev, st.ino);
      in_order = h >= last_bucket;
      last_bucket = h;
    }
    if (!list.add(st)) return false;
    return !in_order || list.n < BATCH || flush();
  }
  bool flush() {
    bool ok = db_insert_all(table, list.recs, list.n, 0);
    list.n = 0;
    return ok;
  }
};

// The common line exactly as a save writes it, read without the general
// rules: the literal texts, plain digits that fit, and one line feed with no
// more white space after it. Anything else is left to the general scanner,
// which reads it from the same place. At least SAVE_LINE_MAX bytes must be
// left, so that no step needs to look for the end.
constexpr uint8_t NOT_DIGIT = 0xff;
struct digit_table {
  uint8_t v[256];
  constexpr digit_table() : v() {
    for (int c = 0; c < 256; ++c) {
      int d = digit_value(c, 16);
      v[c] = d < 0 ? NOT_DIGIT : static_cast<uint8_t>(d);
    }
  }
};
constexpr digit_table DIGITS;

constexpr size_t literal_length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Field `i`: its literal, then its digits. Null when it is not there as a
// save writes it.
template <int i>
const char* fast_field(const char* p, uint64_t* out) {
  constexpr const char* lit = SAVE_FIELDS[i].literal;
  constexpr size_t len = literal_length(lit);
  constexpr unsigned base = static_cast<unsigned>(SAVE_FIELDS[i].base);
  // The most digits that cannot overflow 64 bits.
  constexpr long max_digits = base == 16 ? 15 : base == 10 ? 19 : 21;
  static_assert(base == 8 || base == 10 || base == 16);
  if (memcmp(p, lit, len) != 0) return nullptr;
  p += len;
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return nullptr;  // a prefix
  const char* digits = p;
  uint64_t v = 0;
  for (unsigned d; (d = DIGITS.v[static_cast<unsigned char>(*p)]) < base && p - digits <= max_digits; ++p)
    v = v * base + d;
  long n = p - digits;
  if (n == 0 || n > max_digits) return nullptr;
  *out = v;
  return p;
}

// The values of the line as written (no sign, within 64 bits), before
// record_of narrows them.
const char* fast_line(const char* p, unsigned long long out[SAVE_FIELD_COUNT]) {
  static_assert(SAVE_FIELD_COUNT == 7);
  uint64_t v[SAVE_FIELD_COUNT];
  if (!(p = fast_field<0>(p, &v[0])) || !(p = fast_field<1>(p, &v[1])) || !(p = fast_field<2>(p, &v[2])) ||
      !(p = fast_field<3>(p, &v[3])) || !(p = fast_field<4>(p, &v[4])) || !(p = fast_field<5>(p, &v[5])) ||
      !(p = fast_field<6>(p, &v[6])))
    return nullptr;
  if (p[0] != '\n' || is_space(static_cast<unsigned char>(p[1]))) return nullptr;
  for (int i = 0; i < SAVE_FIELD_COUNT; ++i) out[i] = v[i];
  return p + 1;
}

// scan_all over memory, with the common line read by fast_line.
template <class Put>
load_status scan_memory(memory_source& in, unsigned long* damaged_line, unsigned long* line, int* bad_field,
                        Put&& put) {
  *line = 1;
  *damaged_line = 0;
  static constexpr bool TAME[SAVE_FIELD_COUNT] = {};
  for (;;) {
    unsigned long long v[SAVE_FIELD_COUNT];
    const char* p = reinterpret_cast<const char*>(in.p);
    const char* next = in.end - in.p > static_cast<long>(SAVE_LINE_MAX) ? fast_line(p, v) : nullptr;
    if (next) {
      if (bad_field && (*bad_field = field_out_of_range(v, TAME)) >= 0) {
        *damaged_line = *line;
        return load_status::failed;
      }
      in.p = reinterpret_cast<const unsigned char*>(next);
      ++*line;
      in.fault.line_open = false;
      if (!put(record_of(v))) {
        fputs("tarnd: out of memory while loading\n", stderr);
        return load_status::failed;
      }
      continue;
    }
    bool wild[SAVE_FIELD_COUNT];
    unsigned long start = *line;
    bool consumed;
    int n = scan_record(in, v, wild, line, &consumed);
    if (n != SAVE_FIELD_COUNT && (consumed || n > 0)) *damaged_line = start;
    if (n == EOF) return load_status::end_of_input;
    if (n == 0) return load_status::quiet_stop;
    if (n != SAVE_FIELD_COUNT) return load_status::failed;
    if (bad_field && (*bad_field = field_out_of_range(v, wild)) >= 0) {
      *damaged_line = start;
      return load_status::failed;
    }
    if (!put(record_of(v))) {
      fputs("tarnd: out of memory while loading\n", stderr);
      return load_status::failed;
    }
  }
}

}  // namespace

load_status load_database_from(db& t, FILE* in, unsigned long* damaged_line, int* bad_field, scan_fault* fault) {
  stream_source src{in};
  unsigned long damaged, line;
  if (bad_field) *bad_field = -1;
  load_status r =
      scan_all(src, &damaged, &line, bad_field, [&t](const stat_rec& st) { return db_insert(t, st, 0) != nullptr; });
  // A stop before a record began leaves only white space behind, or damage
  // further on; only the strict load looks.
  if (r == load_status::quiet_stop && !damaged && damaged_line) damaged = damage_after_stop(src, line);
  if (damaged_line) *damaged_line = damaged;
  if (fault) *fault = src.fault;
  return r;
}

load_status load_database_from_memory(db& t, const char* data, size_t size, unsigned long* damaged_line,
                                      size_t* stopped_at, int* bad_field, scan_fault* fault) {
  const unsigned char* base = reinterpret_cast<const unsigned char*>(data);
  memory_source src{base, base + size};
  // Sized for the file at once (a saved line takes some 50 bytes or more)
  // instead of growing on the way.
  db_reserve(t, db_count(t) + size / 50);
  record_sink sink(t);
  unsigned long damaged, line;
  if (bad_field) *bad_field = -1;
  load_status r = scan_memory(src, &damaged, &line, bad_field, [&](const stat_rec& st) { return sink.put(st); });
  if (stopped_at) *stopped_at = static_cast<size_t>(src.p - base);
  if (r == load_status::quiet_stop && !damaged && damaged_line) damaged = damage_after_stop(src, line);
  if (damaged_line) *damaged_line = damaged;
  if (fault) *fault = src.fault;
  if (r != load_status::failed && !sink.flush()) {
    fputs("tarnd: out of memory while loading\n", stderr);
    r = load_status::failed;
  }
  free(sink.list.recs);
  return r;
}

namespace {

// The load of a regular file on standard input, from where its offset
// stands: mapped and read from memory. A quiet stop leaves the offset after
// what was read, as a stream would. False when it cannot be mapped.
bool load_mapped(db& t, const struct stat& st, off_t at, unsigned long* damaged, int* bad_field, scan_fault* fault,
                 load_status* r) {
  // A file that tells no size (as some of /proc) is read as a stream.
  if (st.st_size == 0) return false;
  if (st.st_size <= at) {
    *r = load_status::end_of_input;
    return true;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, STDIN_FILENO, 0);
  if (map == MAP_FAILED) return false;
  size_t stopped = 0;
  const char* from = static_cast<const char*>(map) + at;
  *r = load_database_from_memory(t, from, size - static_cast<size_t>(at), damaged, &stopped, bad_field, fault);
  munmap(map, size);
  if (*r == load_status::quiet_stop) lseek(STDIN_FILENO, at + static_cast<off_t>(stopped), SEEK_SET);
  return true;
}

}  // namespace

bool load_database(db& t, persist_state& ps, const daemon_settings& s, const char* strict_name) {
  scan_fault fault;
  struct stat st;
  bool regular = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  off_t at = regular ? lseek(STDIN_FILENO, 0, SEEK_CUR) : -1;
  note_loaded_save(ps, STDIN_FILENO);
  // The plain load leaves the rest of its input unread.
  unsigned long damaged = 0;
  unsigned long* want_damage = strict_name ? &damaged : nullptr;
  // Only the strict load looks at the values' ranges.
  int bad_field = -1;
  int* want_range = strict_name ? &bad_field : nullptr;
  load_status r;
  if (at < 0 || !load_mapped(t, st, at, want_damage, want_range, &fault, &r)) {
    if (regular && st.st_size > 0) db_reserve(t, static_cast<uint64_t>(st.st_size) / 50);
    r = load_database_from(t, stdin, want_damage, want_range, &fault);
  }
  if (strict_name && bad_field >= 0) {
    // Narrowed to the table's fields, it would be saved back as another file.
    report_out_of_range(strict_name, damaged, bad_field);
    return false;
  }
  if (strict_name && damaged) {
    // A database read only in part would be saved back shortened.
    report_damage(strict_name, damaged, fault);
    return false;
  }
  if (r == load_status::failed) {
    fputs("Database load failed\n", stderr);
    exit(1);
  }
  if (strict_name && ferror(stdin)) {
    fprintf(stderr, "tarnwick: cannot read database %s: %s\n", strict_name, strerror(errno));
    return false;
  }
  // Read to its end from its start, the file loads into what the table now
  // holds: a save that would write the same may then be left out.
  note_loaded_whole(ps, s, regular && at == 0 && r == load_status::end_of_input, STDIN_FILENO);
  return true;
}
