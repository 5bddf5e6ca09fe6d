/*
 * Small steps of a strict line reader, each moving the caller's cursor only once its whole piece
 * has matched, so that calls chain with &&.
 */
#include "persist/format.h"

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
