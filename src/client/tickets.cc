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
  return ticket;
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
    if (v == ring_void(k)) return barrier(c, timeout_ms, patient);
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

