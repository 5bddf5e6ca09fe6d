// SPDX-License-Identifier: GPL-2.0-or-later
// The text formats of the files a save writes: the save file, the attribute
// file and the identity file, one line per record. Their fields and digits
// are spelled here only; the writers, the loaders, the crash writer, the
// fuzzers and the tests' helpers all take them from this header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ipc/ipc_msg.h"

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The value of `c` as a digit of `base` (2 to 16, either case), or -1.
constexpr int digit_value(int c, int base) {
  int d;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  else
    return -1;
  return d < base ? d : -1;
}

struct format_field {
  const char* literal;  // what comes before the value, its separator included
  int base;             // of the number that follows
};

// --- The save file ---------------------------------------------------------
// One line per entry, the status fields in this order, numbers without
// leading zeros:
//   dev=<hex>,ino=<dec>,mode=<oct>,uid=<dec>,gid=<dec>,nlink=<dec>,rdev=<dec>
// SAVE_LINE_FORMAT writes that line with printf, and the loader reads what
// scanf reads with it (the fuzzers hold the two to each other).
constexpr int SAVE_FIELD_COUNT = 7;
inline constexpr format_field SAVE_FIELDS[SAVE_FIELD_COUNT] = {
    {"dev=", 16}, {",ino=", 10}, {",mode=", 8}, {",uid=", 10}, {",gid=", 10}, {",nlink=", 10}, {",rdev=", 10}};
inline constexpr char SAVE_LINE_FORMAT[] = "dev=%llx,ino=%llu,mode=%llo,uid=%llu,gid=%llu,nlink=%llu,rdev=%llu\n";
// What the wrapper's strict load accepts in each field: the numbers a file
// can have. A device number is the kernel's 32-bit one (a 12-bit major and
// a 20-bit minor, all that mknod takes), ids are 32 bits, a mode is the
// file type and permission bits; a negative number or one past 64 bits is
// out of every range. The daemon's own load takes the rest as scanf reads it.
inline constexpr uint64_t SAVE_FIELD_MAX[SAVE_FIELD_COUNT] = {0xffffffffu, UINT64_MAX, 0177777u, 0xffffffffu,
                                                              0xffffffffu, 0xffffffffu, 0xffffffffu};
// The longest line any of the three files writes for a record's fixed
// fields (a save line is at most 7 numbers of 22 digits and their keys).
constexpr size_t SAVE_LINE_MAX = 256;

// --- The attribute file ----------------------------------------------------
// One line per attribute, each entry's list in its order (newest first):
//   dev=<hex>,ino=<dec>,name=<hex bytes>,value=<hex bytes>
// The name and value are two hex digits per byte, the name without its NUL.
inline constexpr format_field XATTR_FIELDS[2] = {{"dev=", 16}, {",ino=", 10}};
inline constexpr char XATTR_NAME_KEY[] = ",name=";
inline constexpr char XATTR_VALUE_KEY[] = ",value=";

// What the strict load accepts of an attribute: what the kernel takes
// (XATTR_NAME_MAX, XATTR_SIZE_MAX).
constexpr size_t XATTR_NAME_LIMIT = 255;
constexpr size_t XATTR_VALUE_LIMIT = 65536;

// --- The identity file -----------------------------------------------------
// One line per entry with an identity:
//   dev=<hex>,ino=<dec>,btime=<seconds, may be negative>.<9 digits of ns>
inline constexpr format_field IDENT_FIELDS[3] = {{"dev=", 16}, {",ino=", 10}, {",btime=", 10}};
constexpr int IDENT_NSEC_DIGITS = 9;

// --- Writing ---------------------------------------------------------------
// These only fill a buffer and return its new end: the crash writer uses
// them from a signal handler.

// `v` in `base` (8, 10 or 16), lower-case digits, no leading zeros. The base
// is a constant, so that no digit costs a division.
template <unsigned base>
inline char* put_number(char* p, uint64_t v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = HEX_DIGITS[v % base];
    v /= base;
  } while (v);
  while (n) *p++ = tmp[--n];
  return p;
}

inline char* put_text(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

// Two lower-case hex digits per byte.
inline char* put_hex(char* p, const char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    *p++ = HEX_DIGITS[c >> 4];
    *p++ = HEX_DIGITS[c & 15];
  }
  return p;
}

// The whole save line of `st`, line feed included; at most SAVE_LINE_MAX bytes.
inline char* put_save_line(char* p, const stat_rec& st) {
  static_assert(SAVE_FIELDS[0].base == 16 && SAVE_FIELDS[1].base == 10 && SAVE_FIELDS[2].base == 8 &&
                SAVE_FIELDS[3].base == 10 && SAVE_FIELDS[4].base == 10 && SAVE_FIELDS[5].base == 10 &&
                SAVE_FIELDS[6].base == 10);
  p = put_text(p, SAVE_FIELDS[0].literal);
  p = put_number<16>(p, st.dev);
  p = put_text(p, SAVE_FIELDS[1].literal);
  p = put_number<10>(p, st.ino);
  p = put_text(p, SAVE_FIELDS[2].literal);
  p = put_number<8>(p, st.mode);
  p = put_text(p, SAVE_FIELDS[3].literal);
  p = put_number<10>(p, st.uid);
  p = put_text(p, SAVE_FIELDS[4].literal);
  p = put_number<10>(p, st.gid);
  p = put_text(p, SAVE_FIELDS[5].literal);
  p = put_number<10>(p, st.nlink);
  p = put_text(p, SAVE_FIELDS[6].literal);
  p = put_number<10>(p, st.rdev);
  *p++ = '\n';
  return p;
}

// An attribute line up to its name's digits: "dev=<hex>,ino=<dec>,name=".
inline char* put_xattr_head(char* p, uint64_t dev, uint64_t ino) {
  static_assert(XATTR_FIELDS[0].base == 16 && XATTR_FIELDS[1].base == 10);
  p = put_text(p, XATTR_FIELDS[0].literal);
  p = put_number<16>(p, dev);
  p = put_text(p, XATTR_FIELDS[1].literal);
  p = put_number<10>(p, ino);
  return put_text(p, XATTR_NAME_KEY);
}

// The whole identity line, line feed included.
inline char* put_ident_line(char* p, uint64_t dev, uint64_t ino, const file_ident& id) {
  static_assert(IDENT_FIELDS[0].base == 16 && IDENT_FIELDS[1].base == 10 && IDENT_FIELDS[2].base == 10);
  p = put_text(p, IDENT_FIELDS[0].literal);
  p = put_number<16>(p, dev);
  p = put_text(p, IDENT_FIELDS[1].literal);
  p = put_number<10>(p, ino);
  p = put_text(p, IDENT_FIELDS[2].literal);
  uint64_t sec = static_cast<uint64_t>(id.sec);
  if (id.sec < 0) {
    *p++ = '-';
    sec = 0 - sec;
  }
  p = put_number<10>(p, sec);
  *p++ = '.';
  // As printf's %09u: a count of nanoseconds no file holds (a hostile
  // request's) is written whole, and the loader refuses it.
  uint32_t ns = id.nsec;
  if (ns >= 1000000000u)
    p = put_number<10>(p, ns);
  else
    for (uint32_t d = 100000000u; d; d /= 10) *p++ = static_cast<char>('0' + ns / d % 10);
  *p++ = '\n';
  return p;
}

// --- Reading the attribute and identity lines --------------------------------
// Both are read strictly: exactly what the writer writes, or the line is
// damaged. (The save file's loader reads as scanf does; see load.cc.)

// Steps over `text` at *p; false, with *p unchanged, when it is not there.
bool expect_text(const char** p, const char* text);

// Digits of `base` only (no sign, no blank, no prefix), at least one, exactly
// `exact_digits` of them when that is given, and within 64 bits.
bool parse_digits(const char** p, int base, uint64_t* out, int exact_digits = 0);

// The strict load's account of a damaged line: what is wrong with it.
struct line_fault {
  char text[128] = {};
};

// Field `f` at *p: its literal, then its digits (as parse_digits reads
// them); false with what is wrong in *why ("field uid is not a number").
bool read_field(const char** p, const format_field& f, uint64_t* out, line_fault* why, int exact_digits = 0);

// The name of field `f` in messages, its separator and '=' left out, into
// `out` (of `len` bytes).
void field_name(const format_field& f, char* out, size_t len);

// Decodes hex pairs up to `stop` (a comma, or 0 for the end of the line) into
// `out`, which has room for half of what is left of the line; returns the
// byte count, or -1 on a bad digit or an odd count.
long parse_hex_bytes(const char** p, char stop, char* out);
