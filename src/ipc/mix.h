// SPDX-License-Identifier: GPL-2.0-or-later
// The 64-bit finalizer that spreads a key over every bit of a hash, shared
// by the daemon's index and the read table (each keys it its own way).
#pragma once

#include <cstdint>

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 29;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 32;
  return x;
}
