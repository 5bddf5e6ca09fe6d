// SPDX-License-Identifier: GPL-2.0-or-later
// What the files of the daemon's side of the read table share among
// themselves (the segment's limits, the tickets, the bodies); callers use
// published.h.
#pragma once

#include <cstdint>

#include "ipc/shared_table.h"

namespace published_internal {

// Room reserved for slots. Only the pages in use take memory; a table that
// would outgrow this is switched off (every query then asks the daemon).
constexpr uint64_t MAX_SLOTS = uint64_t{1} << 24;
constexpr uint64_t MIN_SLOTS = 1024;

// Kept up to date: live, or being filled.
inline bool kept(published& pub) {
  if (!pub.table) return false;
  uint32_t st = pub.table->state;
  return st == SHARED_LIVE || st == SHARED_FILLING;
}

void bodies_withdraw(published& pub);

inline void switch_off(published& pub) {
  if (!pub.table) return;
  __atomic_store_n(&pub.table->state, SHARED_OFF, __ATOMIC_RELEASE);
  // The tickets stop moving: writers go back to the queue.
  bodies_withdraw(pub);
}

// The tickets (published_tickets.cc): the daemon's watermark, whether
// ticket k is settled, the count of tickets taken (read anew), and settling
// one.
uint64_t tickets_watermark(published& pub);
bool ticket_settled(published& pub, uint64_t k);
// The settled bits of the 64 tickets from k (a multiple of 64, at or above
// the watermark).
uint64_t tickets_settled_bits(published& pub, uint64_t k);
uint64_t tickets_taken(published& pub);
void settle(published& pub, uint64_t k);

// The bodies (published_bodies.cc): ticket k was settled, so its slot goes
// on to the next generation unless a writer holds it; and the offer taken
// back for good.
void bodies_settled(published& pub, uint64_t k);
void bodies_withdraw(published& pub);
// Whether bodies are offered, from the daemon's environment (ENV_BODIES),
// set in the header before any client can see it.
void bodies_offer_at_start(published& pub);

}  // namespace published_internal
