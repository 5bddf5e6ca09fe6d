// SPDX-License-Identifier: GPL-2.0-or-later
// Tickets: see ipc/shared_table.h for why they make the table's answers
// current.
#include <string.h>

#include "client/internal.h"
#include "client/testing.h"
#include "ipc/clock.h"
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
  // Voided, too far ahead, or (after a stop that let a whole ring pass)
  // taken over by a later ticket, whose word is not ours to write: the round
  // trip proves it applied. While bodies are offered it follows every update
  // that went on the queue, since later bodies may overtake it there (see
  // ipc/shared_table.h, 9).
  if (ticket_decide(h, k, ring_sent(k)) && !bodies_offered(h)) return 0;
  return barrier(c, timeout_ms, patient);
}

bool bodies_offered(const shared_header* h) {
  return h && __atomic_load_n(&h->bodies_state, __ATOMIC_RELAXED) != BODIES_OFF;
}

namespace {

// A body is left only for a daemon that still runs: for one that ended, the
// update goes to the queue, whose send fails once the queue is removed,
// as it would have without bodies.
bool daemon_takes_bodies(const shared_header* h) {
  return shared_daemon_life(h) == 1 && __atomic_load_n(&h->state, __ATOMIC_RELAXED) != SHARED_DEAD;
}

}  // namespace

bool body_put(const client_conn* c, uint64_t k, const ipc_msg& q, int timeout_ms, int64_t pause_ns) {
  shared_header* h = c->shared;
  if (!daemon_takes_bodies(h) || !body_claim(h, k)) return false;
  body_fill(h, k, &q);
  if (pause_ns) {
    int64_t until = monotonic_ns() + pause_ns;
    while (monotonic_ns() < until) {
    }
  }
  if (!ticket_decide(h, k, ring_ready(k))) {
    body_abandon(h, k);
    return false;
  }
  if (bodies_need_wake(h)) {
    ipc_msg w;
    memset(&w, 0, sizeof w);
    w.mtype = REPLY_MTYPE;
    w.op = SHARED_WAKE_OP;
    // Not waited on: a daemon that cannot take it is not asleep on the
    // queue, and a gone one is noticed by the next call.
    send_payload(c->req_queue, &w, COMPACT_PAYLOAD, timeout_ms);
  }
  return true;
}

uint64_t client_ticket_begin(const client_conn* c, ipc_msg* m) {
  uint64_t t = ticket_begin(c, m);
  return t;
}

int client_ticket_end(const client_conn* c, uint64_t ticket, int timeout_ms) {
  if (ticket == NO_TICKET) return 0;
  return ticket_end(c, ticket, timeout_ms, false);
}


bool client_ticket_body(const client_conn* c, uint64_t ticket, const ipc_msg* m, int pause_us,
                        int timeout_ms) {
  if (ticket == NO_TICKET || !bodies_offered(c->shared)) return false;
  ipc_msg q;
  compact_pack(*m, &q);
  return body_put(c, ticket, q, timeout_ms, int64_t{pause_us} * 1000);
}
