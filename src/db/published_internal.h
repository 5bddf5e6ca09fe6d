// SPDX-License-Identifier: GPL-2.0-or-later
// What the files of the daemon's side of the read table share among
// themselves (the segment, its limits and its state); callers use published.h.
#pragma once

#include <cstdint>

#include "ipc/shared_table.h"

namespace published_internal {

// Room reserved for slots. Only the pages in use take memory; a table that
// would outgrow this is switched off (every query then asks the daemon).
constexpr uint64_t MAX_SLOTS = uint64_t{1} << 24;
constexpr uint64_t MIN_SLOTS = 1024;

// The mapped segment (published_segment.cc); null while no table is kept.
extern shared_header* table;

// Kept up to date: live, or being filled.
inline bool kept() {
  if (!table) return false;
  uint32_t st = table->state;
  return st == SHARED_LIVE || st == SHARED_FILLING;
}

inline void switch_off() {
  if (!table) return;
  __atomic_store_n(&table->state, SHARED_OFF, __ATOMIC_RELEASE);
}

}  // namespace published_internal
