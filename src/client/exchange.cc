// SPDX-License-Identifier: GPL-2.0-or-later
// The two exchanges: a round trip, whose reply is addressed to its asker and
// checked against its request, and a one-way send with its ticket.
#include <errno.h>
#include <string.h>
#include <sys/msg.h>

#include "client/internal.h"
#include "ipc/clock.h"
#include "ipc/shared_table.h"

namespace {


// Sends the request as its asker's: the asker as its type, the check beyond
// the record.
int send_asked(const client_conn* c, const ipc_msg* m, long asker, int timeout_ms) {
  asked_request q;
  memcpy(&q.msg, m, sizeof q.msg);
  q.msg.mtype = asker;
  q.check = static_cast<uint64_t>(asker) ^ ASKER_CHECK;
  return send_payload(c->req_queue, &q, IPC_ASK_PAYLOAD, timeout_ms);
}

// Whether a reply of our type answers this request: the same serial,
// operation and file. Anything else is a reply to an earlier call of this
// asker that gave up, or to a vfork child that died in its call.
bool answers(const ipc_msg& reply, const ipc_msg& request) {
  return reply.opaque[0] == request.opaque[0] && reply.opaque[1] == request.opaque[1] &&
         reply.op == request.op && reply.st.dev == request.st.dev &&
         reply.st.ino == request.st.ino;
}

// A wait that has lasted this long asks the daemon for the reply again (it
// may have moved it into its store: see daemon/replies.h), then again at
// growing gaps.
constexpr int64_t FETCH_FIRST_NS = 250 * 1000 * 1000;
constexpr int64_t FETCH_MAX_GAP_NS = 2000 * 1000 * 1000;

// Waits for the reply to *m, which carries our asker's type and nobody
// else's. Each `timeout_ms` without it, a patient caller looks whether the
// daemon still runs, and goes on waiting while it does.
int await_reply(const client_conn* c, ipc_msg* m, long asker, int timeout_ms, bool patient) {
  struct {
    ipc_msg msg;
    unsigned char spare[8];
  } reply;
  const shared_header* h = c->shared;
  int64_t start = monotonic_ns();
  int64_t next_fetch = start + FETCH_FIRST_NS, gap = FETCH_FIRST_NS;
  poller p = poll_start(timeout_ms);
  uint64_t seen = UINT64_MAX;
  const uint64_t* bell = h ? &h->reply_bells[reply_bell_of(asker)] : nullptr;
  for (;;) {
    // With a table, the queue is read only after our bell rang since the
    // last look (or a sleep step has passed).
    uint64_t sent = bell ? __atomic_load_n(bell, __ATOMIC_ACQUIRE) : 0;
    ssize_t n = -1;
    errno = ENOMSG;
    if (!h || sent != seen || p.sleep_ns) {
      n = msgrcv(c->reply_queue, &reply, IPC_REPLY_PAYLOAD, asker, IPC_NOWAIT | MSG_NOERROR);
      if (n < 0 && errno == ENOMSG) seen = sent;
    }
    if (n >= 0) {
      if (static_cast<size_t>(n) >= typed_reply_payload(OP_STAT) && answers(reply.msg, *m)) {
        memcpy(m, &reply.msg, sizeof(long) + static_cast<size_t>(n));
        m->mtype = REPLY_MTYPE;
        m->origin = 0;
        return 0;
      }
      ipc_msg note;
      memset(&note, 0, sizeof note);
      note.op = OP_FETCH;
      note.xa_code = FETCH_MISMATCH;  // the fetch's note
      send_asked(c, &note, asker, 0);
      continue;
    }
    if (errno != ENOMSG && errno != EINTR) return errno;
    int64_t t = monotonic_ns();
    if (t >= next_fetch) {
      ipc_msg f;
      memset(&f, 0, sizeof f);
      f.op = OP_FETCH;
      send_asked(c, &f, asker, 0);
      next_fetch = t + gap;
      gap = gap * 2 < FETCH_MAX_GAP_NS ? gap * 2 : FETCH_MAX_GAP_NS;
    }
    if (!poll_wait(&p)) {
      if (!patient || !client_daemon_alive(c)) return ETIMEDOUT;
      p = poll_start(timeout_ms);
      p.start -= POLL_SPIN_NS;  // no spinning again: sleep in steps
    }
  }
}

// Before a request goes out: the hints of what it may record, so that they
// are set before anyone can see the request finished (see
// ipc/shared_table.h).
void note_hints(const client_conn* c, const ipc_msg& m) {
  shared_header* h = c->shared;
  if (!h) return;
  uint32_t want = hints_of_request(m);
  if (want & ~__atomic_load_n(&h->hints, __ATOMIC_RELAXED))
    __atomic_fetch_or(&h->hints, want, __ATOMIC_SEQ_CST);
}

}  // namespace

int client_round_trip(const client_conn* c, ipc_msg* m, int timeout_ms, bool patient) {
  note_hints(c, *m);
  long asker = client_asker();
  m->opaque[0] = static_cast<uint32_t>(asker);
  m->opaque[1] = client_next_serial();
  int err = wait_while_alive(c, patient, timeout_ms,
                             [&](int ms) { return send_asked(c, m, asker, ms); });
  if (!err) err = await_reply(c, m, asker, timeout_ms, patient);
  return err;
}

int client_one_way(const client_conn* c, ipc_msg* m, int timeout_ms, bool patient) {
  m->mtype = REPLY_MTYPE;  // one-way: no asker, and the queue refuses types below 1
  client_stamp(m);
  note_hints(c, *m);
  uint64_t ticket = ticket_begin(c, m);
  // In short: many more fit into the queue (see ipc/ipc_msg.h).
  ipc_msg q;
  const ipc_msg* out = m;
  size_t len = IPC_REPLY_PAYLOAD;
  if (op_is_one_way(m->op)) {
    compact_pack(*m, &q);
    out = &q;
    len = COMPACT_PAYLOAD;
  }
  // Without a system call where the daemon takes it from beside its ticket.
  if (ticket != NO_TICKET && bodies_offered(c->shared) && body_put(c, ticket, q, timeout_ms))
    return 0;
  int e = wait_while_alive(c, patient, timeout_ms, [&](int ms) {
    return send_payload(c->req_queue, out, len, ms);
  });
  // A ticket whose request never went out stays open: the daemon voids it.
  if (e || ticket == NO_TICKET) return e;
  return ticket_end(c, ticket, timeout_ms, patient);
}

int client_send(const client_conn* c, ipc_msg* m, int timeout_ms) {
  return client_one_way(c, m, timeout_ms, false);
}

int client_send_patient(const client_conn* c, ipc_msg* m, int check_ms) {
  return client_one_way(c, m, check_ms, true);
}

int client_call(const client_conn* c, ipc_msg* m, int timeout_ms) {
  return client_round_trip(c, m, timeout_ms, false);
}

int client_call_patient(const client_conn* c, ipc_msg* m, int check_ms) {
  return client_round_trip(c, m, check_ms, true);
}
