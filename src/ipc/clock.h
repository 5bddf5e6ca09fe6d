// SPDX-License-Identifier: GPL-2.0-or-later
// The one clock the programs measure waits with: monotonic, in nanoseconds.
#pragma once

#include <stdint.h>
#include <time.h>

inline int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
