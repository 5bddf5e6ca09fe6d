// SPDX-License-Identifier: GPL-2.0-or-later
// The save file's line: its parser and its writer (see format.h).
#include "persist/format.h"

#include <stdio.h>
#include <string.h>

bool expect_text(const char** p, const char* text) {
  size_t n = strlen(text);
  if (strncmp(*p, text, n) != 0) return false;
  *p += n;
  return true;
}

bool parse_digits(const char** p, int base, uint64_t* out, int exact_digits) {
  uint64_t v = 0;
  const char* s = *p;
  for (int d; (d = digit_value(*s, base)) >= 0; ++s) {
    uint64_t digit = static_cast<uint64_t>(d);
    // Tested before multiplying, which would wrap: in base 10, 1844674407370955161 still takes a 5
    // but not a 6.
    if (v > (UINT64_MAX - digit) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + digit;
  }
  if (s == *p) return false;
  if (exact_digits && s - *p != exact_digits) return false;
  *p = s;
  *out = v;
  return true;
}

long parse_hex_bytes(const char** p, char stop, char* out) {
  const char* s = *p;
  long n = 0;
  while (*s && *s != stop) {
    int hi = digit_value(s[0], 16);
    // An odd last digit pairs with `stop` or the NUL, neither a digit, and fails here.
    int lo = hi < 0 ? -1 : digit_value(s[1], 16);
    if (lo < 0) return -1;
    out[n++] = static_cast<char>(hi << 4 | lo);
    s += 2;
  }
  *p = s;
  return n;
}

void field_name(const format_field& f, char* out, size_t len) {
  const char* key = f.literal + (f.literal[0] == ',');
  snprintf(out, len, "%.*s", static_cast<int>(strlen(key)) - 1, key);
}

bool read_field(const char** p, const format_field& f, uint64_t* out, line_fault* why, int exact_digits) {
  char name[32];
  field_name(f, name, sizeof name);
  if (!expect_text(p, f.literal)) {
    if (f.literal[0] != ',')
      snprintf(why->text, sizeof why->text, "the line does not begin with %s", f.literal);
    else if (**p == 0)
      snprintf(why->text, sizeof why->text, "the line ends before field %s", name);
    else
      snprintf(why->text, sizeof why->text, "field %s is missing (%s expected)", name, f.literal);
    return false;
  }
  const char* start = *p;
  if (parse_digits(p, f.base, out, exact_digits)) return true;
  const char* number = f.base == 16 ? "a hexadecimal number" : f.base == 8 ? "an octal number" : "a number";
  if (digit_value(*start, f.base) < 0)
    snprintf(why->text, sizeof why->text, "field %s is not %s", name, number);
  else if (exact_digits)
    snprintf(why->text, sizeof why->text, "field %s does not have %d digits", name, exact_digits);
  else
    snprintf(why->text, sizeof why->text, "field %s is out of range (more than 64 bits)", name);
  return false;
}
