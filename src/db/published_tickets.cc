// SPDX-License-Identifier: GPL-2.0-or-later
// The tickets of one-way updates (settled by the daemon, voided when stuck)
// and the reply counters: what clients wait on before they trust the table or
// look for their reply.
#include "db/published.h"

#include <string.h>

#include "db/published_internal.h"
#include "ipc/clock.h"
#include "ipc/shared_table.h"

using namespace published_internal;

namespace {

// Tickets settled above the watermark, bit k % SHARED_RING.

}  // namespace

uint64_t published_internal::tickets_watermark(published& pub) { return pub.watermark; }

bool published_internal::ticket_settled(published& pub, uint64_t k) {
  return k < pub.watermark || (k < pub.watermark + SHARED_RING && (pub.settled[k % SHARED_RING / 64] >> (k % 64) & 1));
}

uint64_t published_internal::tickets_settled_bits(published& pub, uint64_t k) {
  return pub.settled[k % SHARED_RING / 64];
}

uint64_t published_internal::tickets_taken(published& pub) {
  uint64_t n = __atomic_load_n(&pub.table->next_ticket, __ATOMIC_ACQUIRE);
  if (n > pub.known_next) pub.known_next = n;
  return pub.known_next;
}

void published_internal::settle(published& pub, uint64_t k) {
  if (k < pub.watermark) return;
  if (k >= pub.watermark + SHARED_RING) {
    // Beyond what the window holds: no proof can be kept any more.
    switch_off(pub);
    return;
  }
  bodies_settled(pub, k);
  pub.settled[k % SHARED_RING / 64] |= uint64_t{1} << (k % 64);
  uint64_t w = pub.watermark;
  for (;;) {
    uint64_t& word = pub.settled[w % SHARED_RING / 64];
    uint64_t bit = uint64_t{1} << (w % 64);
    if (!(word & bit)) break;
    word &= ~bit;
    ++w;
  }
  if (w != pub.watermark) {
    pub.watermark = w;
    __atomic_store_n(&pub.table->watermark, w, __ATOMIC_RELEASE);
  }
}

namespace {

// Voids the ticket at the watermark when it has stood for SHARED_VOID_NS and
// its sender has not said that it sent it.
void void_stuck(published& pub, bool look) {
  // The senders' counter is read only when needed: it is the cache line that
  // every sender writes.
  if (look || pub.watermark < pub.known_next)
    pub.known_next = __atomic_load_n(&pub.table->next_ticket, __ATOMIC_ACQUIRE);
  if (pub.watermark >= pub.known_next) {
    pub.void_watch = UINT64_MAX;
    return;
  }
  // While the watermark moves (a burst of updates), no clock is read.
  if (pub.void_watch != pub.watermark) {
    pub.void_watch = pub.watermark;
    pub.void_since = 0;
    return;
  }
  int64_t t = monotonic_ns();
  if (!pub.void_since) {
    pub.void_since = t;
    return;
  }
  if (t - pub.void_since < SHARED_VOID_NS) return;
  uint64_t k = pub.watermark;
  uint64_t* word = &pub.table->ring[k % SHARED_RING];
  uint64_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  // Sent: it is in the queue. Only a word still open for k is voided (its
  // writer swaps the same way), so the race with the writer's mark has one
  // winner.
  if (!ring_open_for(v, k)) return;
  if (__atomic_compare_exchange_n(word, &v, ring_void(k), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    settle(pub, k);
    pub.void_watch = UINT64_MAX;
  }
}

}  // namespace

void published_request_done(published& pub, const ipc_msg& m) {
  if (!kept(pub)) return;
  bool ticketed = false;
  if (op_is_one_way(m.op)) {
    uint64_t ticket;
    if (msg_ticket(m, &ticket)) {
      if (ticket >= pub.known_next) pub.known_next = __atomic_load_n(&pub.table->next_ticket, __ATOMIC_ACQUIRE);
      // Only a ticket that was taken counts.
      if (ticket < pub.known_next) {
        settle(pub, ticket);
        ticketed = true;
      }
    }
    // An update from a client that takes no tickets may be overtaken by a
    // later body (see ipc/shared_table.h, 9): no more bodies, then.
    if (!ticketed) bodies_withdraw(pub);
  }
  // A query may come from a reader that waits for a stuck ticket.
  void_stuck(pub, !ticketed);
}

void published_reply_sent(published& pub, long asker) {
  if (!pub.table || asker < ASKER_MIN) return;
  __atomic_add_fetch(&pub.table->reply_bells[reply_bell_of(asker)], 1, __ATOMIC_RELEASE);
}

void published_reply_mismatches(published& pub, uint64_t n) {
  if (pub.table) __atomic_store_n(&pub.table->reply_mismatches, n, __ATOMIC_RELEASE);
}
