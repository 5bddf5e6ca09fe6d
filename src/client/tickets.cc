// SPDX-License-Identifier: GPL-2.0-or-later
// Tickets: see ipc/shared_table.h for why they make the table's answers
// current.
#include <string.h>

#include "client/internal.h"
#include "client/testing.h"
#include "ipc/shared_table.h"

uint64_t ticket_begin(const client_conn* c, ipc_msg* m) {
  shared_header* h = c->shared;
  if (!h || !op_is_one_way(m->op)) return NO_TICKET;
  uint64_t ticket = __atomic_fetch_add(&h->next_ticket, 1, __ATOMIC_SEQ_CST);
  msg_set_ticket(m, ticket);
  // Before the send, and so before this call can be seen to finish: which
  // file the update is about (see ipc/shared_table.h, 7).
  __atomic_store_n(&h->ticket_keys[ticket % SHARED_RING], ticket_key_word(ticket, m->st.dev, m->st.ino),
                   __ATOMIC_RELEASE);
  return ticket;
}

bool tickets_elsewhere(const shared_header* h, uint64_t from, uint64_t to, uint64_t dev, uint64_t ino) {
  if (to - from > TICKETS_LOOKED_AT) return false;
  for (uint64_t k = from; k < to; ++k) {
    uint64_t word = __atomic_load_n(&h->ticket_keys[k % SHARED_RING], __ATOMIC_ACQUIRE);
    uint64_t mine = ticket_key_word(k, dev, ino);
    // Not written yet, an older ticket's, or this very file's: wait for it.
    if ((word >> TICKET_KEY_HASH_BITS) != (mine >> TICKET_KEY_HASH_BITS) || word == mine) return false;
  }
  return true;
}

namespace {

// The round trip after which the daemon has applied everything this
// process sent before.
int barrier(const client_conn* c, int timeout_ms, bool patient) {
  ipc_msg b;
  memset(&b, 0, sizeof b);
  b.mtype = 1;
  b.op = OP_STAT;
  return client_round_trip(c, &b, timeout_ms, patient);
}

}  // namespace

int ticket_end(const client_conn* c, uint64_t k, int timeout_ms, bool patient) {
  shared_header* h = c->shared;
  uint64_t w = __atomic_load_n(&h->watermark, __ATOMIC_ACQUIRE);
  if (k >= w + SHARED_RING) return barrier(c, timeout_ms, patient);  // no ring word of its own
  uint64_t* word = &h->ring[k % SHARED_RING];
  uint64_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  for (;;) {
    // Voided, or (after a stop that let a whole ring pass) taken over by a
    // later ticket, whose word is not ours to write.
    if (!ring_open_for(v, k)) return barrier(c, timeout_ms, patient);
    if (__atomic_compare_exchange_n(word, &v, ring_sent(k), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return 0;
  }
}


uint64_t client_ticket_begin(const client_conn* c, ipc_msg* m) {
  uint64_t t = ticket_begin(c, m);
  return t;
}

int client_ticket_end(const client_conn* c, uint64_t ticket, int timeout_ms) {
  if (ticket == NO_TICKET) return 0;
  return ticket_end(c, ticket, timeout_ms, false);
}

