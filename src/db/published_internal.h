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

void bodies_withdraw();

inline void switch_off() {
  if (!table) return;
  __atomic_store_n(&table->state, SHARED_OFF, __ATOMIC_RELEASE);
  // The tickets stop moving: writers go back to the queue.
  bodies_withdraw();
}

// The tickets (published_tickets.cc): the daemon's watermark, whether
// ticket k is settled, the count of tickets taken (read anew), and settling
// one.
uint64_t tickets_watermark();
bool ticket_settled(uint64_t k);
// The settled bits of the 64 tickets from k (a multiple of 64, at or above
// the watermark).
uint64_t tickets_settled_bits(uint64_t k);
uint64_t tickets_taken();
void settle(uint64_t k);

// The bodies (published_bodies.cc): ticket k was settled, so its slot goes
// on to the next generation unless a writer holds it; and the offer taken
// back for good.
void bodies_settled(uint64_t k);
void bodies_withdraw();
// Whether bodies are offered, from the daemon's environment (ENV_BODIES),
// set in the header before any client can see it.
void bodies_offer_at_start();

}  // namespace published_internal
