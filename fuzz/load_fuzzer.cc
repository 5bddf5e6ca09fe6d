// SPDX-License-Identifier: GPL-2.0-or-later
// The save-file loader against formatted input itself: every input is read
// by load_database_from (a stream) and by load_database_from_memory (a
// mapped file, with its fast path for lines as a save writes them) into an
// empty table, and here with fscanf and the save-file format. The outcome must agree, and the table must hold
// exactly the converted records: one entry per key, with the later record's
// values at the place of the first, in bucket order. A faster loader has to
// keep every corner of the scanf rules (signs, 0x prefixes, white space,
// records that run on without a line feed) to pass. The strict load's verdict
// is checked too: damage is anything but white space left from where the
// record that did not convert began, reported with the line it begins on;
// and so is its refusal of values out of range: each converted record's
// numbers are read again with strtoull (whose rules scanf's are), and the
// first record with a negative one, one past 64 bits or one above its
// field's SAVE_FIELD_MAX fails the strict load at its line and field.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/xattr.h"
#include "persist/format.h"
#include "persist/persist.h"

namespace {

// The table that the loads fill; static, so that its blocks stay reachable.
db table;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "load_fuzzer: %s\n", what);
  abort();
}

#define CHECK(cond) \
  do {              \
    if (!(cond)) fail(#cond); \
  } while (0)

// A read-only stream over the input (glibc takes a size of 0 as well).
FILE* open_input(const uint8_t* data, size_t size) {
  static uint8_t nothing[1];
  FILE* f = fmemopen(size ? const_cast<uint8_t*>(data) : nothing, size, "r");
  if (!f) fail("fmemopen");
  return f;
}

void empty_table() {
  std::vector<db_entry*> all;
  for (db_entry* e = db_next(table, nullptr); e; e = db_next(table, e)) all.push_back(e);
  for (db_entry* e : all) db_erase(table, e);
  db_clear(table);
}

struct model_t {
  load_status outcome;
  long stopped_at;             // where formatted input stopped
  unsigned long damaged_line;  // what the strict load reports, 0 for none
  std::vector<stat_rec> records;  // one per key, first place, last values
  // The strict load's refusal of a value: the line and field, 0 and -1 for none.
  unsigned long range_line = 0;
  int range_field = -1;
};

// SAVE_LINE_FORMAT with a %n before each number: where each one's text begins.
std::string format_with_places() {
  std::string f;
  for (const format_field& field : SAVE_FIELDS)
    f += std::string(field.literal) + "%n%ll" + (field.base == 16 ? "x" : field.base == 8 ? "o" : "u");
  return f + "\n";
}

// Whether the number whose text begins at `text` (white space, a sign, digits)
// is one scanf would have made into another: negative, or past 64 bits.
bool wild_number(const char* text, int base) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = *text == '-';
  errno = 0;
  unsigned long long v = strtoull(text, nullptr, base);
  return errno == ERANGE || (negative && v != 0);
}

model_t scan(const uint8_t* data, size_t size) {
  model_t m;
  std::map<std::pair<uint64_t, uint64_t>, size_t> place;
  static const std::string with_places = format_with_places();
  // For strtoull; a converted record holds no NUL byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  FILE* f = open_input(data, size);
  for (;;) {
    unsigned long long dev, ino, mode, uid, gid, nlink, rdev;
    int at[SAVE_FIELD_COUNT];
    long start = ftell(f);
    int n = fscanf(f, with_places.c_str(), &at[0], &dev, &at[1], &ino, &at[2], &mode, &at[3], &uid, &at[4], &gid,
                   &at[5], &nlink, &at[6], &rdev);
    if (n == 7 && m.range_field < 0) {
      const unsigned long long v[SAVE_FIELD_COUNT] = {dev, ino, mode, uid, gid, nlink, rdev};
      for (int i = 0; i < SAVE_FIELD_COUNT && m.range_field < 0; ++i)
        if (wild_number(text.c_str() + start + at[i], SAVE_FIELDS[i].base) || v[i] > SAVE_FIELD_MAX[i]) {
          m.range_field = i;
          m.range_line = 1 + static_cast<unsigned long>(std::count(data, data + start, '\n'));
        }
    }
    if (n != 7) {
      m.stopped_at = ftell(f);
      m.outcome = n == EOF ? load_status::end_of_input : n == 0 ? load_status::quiet_stop : load_status::failed;
      // Damaged: anything but white space from where the record began; the
      // line is that of its first character that is not white space.
      size_t q = static_cast<size_t>(start);
      auto space = [](uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      while (q < size && space(data[q])) ++q;
      m.damaged_line = q < size ? 1 + static_cast<unsigned long>(std::count(data, data + q, '\n')) : 0;
      break;
    }
    stat_rec st;
    st.dev = dev;
    st.ino = ino;
    st.rdev = rdev;
    st.mode = static_cast<uint32_t>(mode);
    st.uid = static_cast<uint32_t>(uid);
    st.gid = static_cast<uint32_t>(gid);
    st.nlink = static_cast<uint32_t>(nlink);
    auto [it, fresh] = place.try_emplace({st.dev, st.ino}, m.records.size());
    if (fresh)
      m.records.push_back(st);
    else
      m.records[it->second] = st;
  }
  fclose(f);
  // The walk order: bucket by bucket, each chain in order of first insertion.
  std::stable_sort(m.records.begin(), m.records.end(), [](const stat_rec& a, const stat_rec& b) {
    return db_hash(a.dev, a.ino) < db_hash(b.dev, b.ino);
  });
  return m;
}

void check_table(const model_t& want) {
  CHECK(db_count(table) == want.records.size());
  size_t i = 0;
  for (const db_entry* e = db_next(table, nullptr); e; e = db_next(table, e), ++i) {
    CHECK(i < want.records.size());
    CHECK(memcmp(&e->st, &want.records[i], sizeof e->st) == 0);
    CHECK(e->origin == 0);
    CHECK(e->xattrs == nullptr);
    CHECK(db_find(table, e->st.dev, e->st.ino, 0) == e);
  }
  CHECK(i == want.records.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  db_clear(table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  model_t want = scan(data, size);

  FILE* f = open_input(data, size);
  unsigned long damaged = 99;
  load_status got = load_database_from(table, f, &damaged);
  fclose(f);

  CHECK(got == want.outcome);
  CHECK(damaged == want.damaged_line);
  // A failed load ends the daemon; what it had stored by then is not kept.
  if (got != load_status::failed) check_table(want);
  empty_table();

  // The same from memory, as a regular file is read: the same verdict, the
  // same table, and (for a quiet stop) the same place to leave the offset.
  size_t stopped = 0;
  damaged = 99;
  got = load_database_from_memory(table, reinterpret_cast<const char*>(data), size, &damaged, &stopped);
  CHECK(got == want.outcome);
  CHECK(damaged == want.damaged_line);
  if (got == load_status::quiet_stop) CHECK(static_cast<long>(stopped) == want.stopped_at);
  if (got != load_status::failed) check_table(want);
  empty_table();

  // The strict load, by both readers: refused at the first record with a
  // value out of range, else the same verdict as above.
  for (bool memory : {false, true}) {
    damaged = 99;
    int bad = 99;
    if (memory) {
      got = load_database_from_memory(table, reinterpret_cast<const char*>(data), size, &damaged, &stopped, &bad);
    } else {
      f = open_input(data, size);
      got = load_database_from(table, f, &damaged, &bad);
      fclose(f);
    }
    CHECK(bad == want.range_field);
    if (want.range_field >= 0) {
      CHECK(got == load_status::failed);
      CHECK(damaged == want.range_line);
    } else {
      CHECK(got == want.outcome);
      CHECK(damaged == want.damaged_line);
      if (got != load_status::failed) check_table(want);
    }
    empty_table();
  }
  return 0;
}
