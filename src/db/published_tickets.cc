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
uint64_t settled[SHARED_RING / 64];
uint64_t watermark;
uint64_t known_next;  // next_ticket as last read
uint64_t void_watch = UINT64_MAX;  // the watermark when it was last seen to stand
int64_t void_since;

}  // namespace

uint64_t published_internal::tickets_watermark() { return watermark; }

bool published_internal::ticket_settled(uint64_t k) {
  return k < watermark || (k < watermark + SHARED_RING && (settled[k % SHARED_RING / 64] >> (k % 64) & 1));
}

uint64_t published_internal::tickets_settled_bits(uint64_t k) {
  return settled[k % SHARED_RING / 64];
}

uint64_t published_internal::tickets_taken() {
  uint64_t n = __atomic_load_n(&table->next_ticket, __ATOMIC_ACQUIRE);
  if (n > known_next) known_next = n;
  return known_next;
}

void published_internal::settle(uint64_t k) {
  if (k < watermark) return;
  if (k >= watermark + SHARED_RING) {
    // Beyond what the window holds: no proof can be kept any more.
    switch_off();
    return;
  }
  bodies_settled(k);
  settled[k % SHARED_RING / 64] |= uint64_t{1} << (k % 64);
  uint64_t w = watermark;
  for (;;) {
    uint64_t& word = settled[w % SHARED_RING / 64];
    uint64_t bit = uint64_t{1} << (w % 64);
    if (!(word & bit)) break;
    word &= ~bit;
    ++w;
  }
  if (w != watermark) {
    watermark = w;
    __atomic_store_n(&table->watermark, w, __ATOMIC_RELEASE);
  }
}

namespace {

// Voids the ticket at the watermark when it has stood for SHARED_VOID_NS and
// its sender has not said that it sent it.
void void_stuck(bool look) {
  // The senders' counter is read only when needed: it is the cache line that
  // every sender writes.
  if (look || watermark < known_next)
    known_next = __atomic_load_n(&table->next_ticket, __ATOMIC_ACQUIRE);
  if (watermark >= known_next) {
    void_watch = UINT64_MAX;
    return;
  }
  // While the watermark moves (a burst of updates), no clock is read.
  if (void_watch != watermark) {
    void_watch = watermark;
    void_since = 0;
    return;
  }
  int64_t t = monotonic_ns();
  if (!void_since) {
    void_since = t;
    return;
  }
  if (t - void_since < SHARED_VOID_NS) return;
  uint64_t k = watermark;
  uint64_t* word = &table->ring[k % SHARED_RING];
  uint64_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  // Sent: it is in the queue. Only a word still open for k is voided (its
  // writer swaps the same way), so the race with the writer's mark has one
  // winner.
  if (!ring_open_for(v, k)) return;
  if (__atomic_compare_exchange_n(word, &v, ring_void(k), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    settle(k);
    void_watch = UINT64_MAX;
  }
}

}  // namespace

void published_request_done(const ipc_msg& m) {
  if (!kept()) return;
  bool ticketed = false;
  if (op_is_one_way(m.op)) {
    uint64_t ticket;
    if (msg_ticket(m, &ticket)) {
      if (ticket >= known_next) known_next = __atomic_load_n(&table->next_ticket, __ATOMIC_ACQUIRE);
      // Only a ticket that was taken counts.
      if (ticket < known_next) {
        settle(ticket);
        ticketed = true;
      }
    }
    // An update from a client that takes no tickets may be overtaken by a
    // later body (see ipc/shared_table.h, 9): no more bodies, then.
    if (!ticketed) bodies_withdraw();
  }
  // A query may come from a reader that waits for a stuck ticket.
  void_stuck(!ticketed);
}

void published_reply_sent(long asker) {
  if (!table || asker < ASKER_MIN) return;
  __atomic_add_fetch(&table->reply_bells[reply_bell_of(asker)], 1, __ATOMIC_RELEASE);
}

void published_reply_mismatches(uint64_t n) {
  if (table) __atomic_store_n(&table->reply_mismatches, n, __ATOMIC_RELEASE);
}
