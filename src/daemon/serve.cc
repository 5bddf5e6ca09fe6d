// SPDX-License-Identifier: GPL-2.0-or-later
// The receive loop: the wait for requests, the dispatch table, and the
// replies sent back.
#include "daemon/serve.h"
#include "daemon/signals.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <time.h>

#include "daemon/daemon.h"
#include "daemon/replies.h"
#include "db/published.h"
#include "handlers/handlers.h"

const dispatch_slot dispatch_table[OP_COUNT] = {
    {process_chown, nullptr, false},       // 0 OP_CHOWN
    {process_chmod, nullptr, false},       // 1 OP_CHMOD
    {process_mknod, nullptr, false},       // 2 OP_MKNOD
    {process_stat, nullptr, true},         // 3 OP_STAT
    {process_unlink, nullptr, false},      // 4 OP_UNLINK
    {nullptr, nullptr, false},             // 5
    {nullptr, nullptr, false},             // 6
    {process_listxattr, nullptr, true},    // 7 OP_LISTXATTR
    {process_getxattr, nullptr, true},     // 8 OP_GETXATTR
    {process_setxattr, nullptr, true},     // 9 OP_SETXATTR
    {process_removexattr, nullptr, true},  // 10 OP_REMOVEXATTR
    {nullptr, nullptr, false},             // 11
    {nullptr, nullptr, false},             // 12
    {nullptr, nullptr, false},             // 13
    {nullptr, nullptr, false},             // 14
    {nullptr, nullptr, false},             // 15
    {process_create, nullptr, false},      // 16 OP_CREATE
    {nullptr, process_fetch, false},       // 17 OP_FETCH
};

namespace {

// Clients send in bursts (a tar run asks two or three things per file, a few
// microseconds apart). A daemon that went to sleep at once would have to be
// woken for each of them, which costs more than the exchange itself; so it
// looks for the next request for a short while before it blocks.
constexpr int64_t SPIN_NS = 300 * 1000;
// A run of one-way updates and nothing else (chown -R, say) needs no quick
// answer: after this many in a row the loop sleeps BATCH_NS when the queue
// is empty and then takes what came meanwhile, instead of spinning. Senders
// then find it asleep, not waiting, so that no send has to wake it, and it
// takes many updates for each wake-up. A request that wants an answer
// ends the run.
constexpr int ONE_WAY_RUN = 16;
constexpr long BATCH_NS = 20 * 1000;
// Only for senders that make calls of their own between their updates:
// when a sleep's worth of updates is more than this, they send back to back,
// keep the daemon busy anyway, and while it sleeps would fill the queue.
constexpr int FULL_BATCH = 48;
// While typed replies may lie uncollected, the loop looks for requests at
// growing gaps up to this one instead of blocking, so that it can move those
// replies to the store.
constexpr int64_t IDLE_FIRST_NS = 50 * 1000;
constexpr int64_t IDLE_POLL_NS = 2 * 1000 * 1000;

// What a look returns when it applied updates left in the read table
// (ipc/shared_table.h, 8) instead of taking a message: the loop goes round
// again.
constexpr ssize_t RECEIVE_DRAINED = -2;

ssize_t drained(serve_state& l, int n) {
  if (l.since_sleep >= 0) l.since_sleep += n;
  errno = EAGAIN;
  return RECEIVE_DRAINED;
}

void apply_body(void* d, unsigned char* rec, long len) {
  handle_received(*static_cast<daemon_state*>(d), rec, len);
}

// They change the table, so they are applied outside the signal window that
// the receive runs in (see daemon/signals.cc), as a queue message is.
int drain_outside_window(daemon_state& d, void* into, bool before_sleep) {
  signals_close(d);
  int n = before_sleep ? published_bodies_sleep(d.pub, apply_body, &d) : published_drain_bodies(d.pub, apply_body, &d);
  signals_open(d, static_cast<volatile long*>(into));
  return n;
}

// One look for work: the updates in the table first, then the queue
// without waiting.
ssize_t look(daemon_state& d, void* into) {
  if (int n = drain_outside_window(d, into, false)) return drained(d.loop, n);
  return d.sys->msgrcv(d.ch.req_queue, into, IPC_RECV_LIMIT, 0, IPC_NOWAIT);
}

}  // namespace

void process_fetch(daemon_state& d, ipc_msg& msg) {
  if (msg_fetch_notes_mismatch(msg)) replies_note_mismatch(d);
  replies_fetch(d, d.loop.current_asker);
}

ssize_t receive_request(daemon_state& d, void* into) {
  const system_calls& sys = *d.sys;
  serve_state& l = d.loop;
  int queue = d.ch.req_queue;
  ssize_t r = look(d, into);
  if (r >= 0 || errno != ENOMSG) return r;
  // Idle: publish more of a large loaded database meanwhile.
  while (published_fill_step(d.pub, d.table)) {
    r = look(d, into);
    if (r >= 0 || errno != ENOMSG) return r;
  }
  if (l.since_sleep > FULL_BATCH) l.one_way_run = 0;
  l.since_sleep = -1;
  if (l.one_way_run >= ONE_WAY_RUN) {
    timespec ts{0, BATCH_NS};
    nanosleep(&ts, nullptr);
    l.since_sleep = 0;
    r = look(d, into);
    if (r >= 0 || errno != ENOMSG) return r;
    // Nothing came for a while: the senders are busy elsewhere or done, and
    // nobody waits for an answer, so it blocks without spinning; one more
    // update resumes the run.
    l.one_way_run = ONE_WAY_RUN - 1;
  } else {
    int64_t until = sys.monotonic_ns() + SPIN_NS;
    do {
      sched_yield();
      r = look(d, into);
      if (r >= 0 || errno != ENOMSG) return r;
    } while (sys.monotonic_ns() < until);
  }
  // From here on it may sleep for long: writers must wake it.
  if (drain_outside_window(d, into, true)) return drained(l, 1);
  // Typed replies may lie uncollected: look at the reply queue between
  // short, growing sleeps until it is empty (mostly at the first look) or
  // its leftovers have moved to the store, and only then block.
  int64_t step = IDLE_FIRST_NS;
  while (replies_outstanding(d) && replies_idle_step(d, sys.monotonic_ns())) {
    timespec ts{0, static_cast<long>(step)};
    nanosleep(&ts, nullptr);
    if (step < IDLE_POLL_NS) step *= 2;
    r = look(d, into);
    if (r >= 0 || errno != ENOMSG) {
      int e = errno;
      published_bodies_awake(d.pub);
      errno = e;
      return r;
    }
  }
  r = sys.msgrcv(queue, into, IPC_RECV_LIMIT, 0, 0);
  int e = errno;
  published_bodies_awake(d.pub);
  errno = e;
  return r;
}

void handle_received(daemon_state& d, unsigned char* bytes, long len) {
  // Bytes the request did not send read as zero, never as what an earlier
  // request left there.
  size_t got = sizeof(long) + static_cast<size_t>(len);
  if (got < IPC_RECV_AREA) memset(bytes + got, 0, IPC_RECV_AREA - got);
  ipc_msg& msg = *reinterpret_cast<ipc_msg*>(bytes);
  msg.origin = 0;
  d.loop.current_asker = request_asker(bytes, len);
  // A one-way update in short becomes the update itself.
  compact_unpack(&msg);
  uint32_t op = msg.op;
  if (op >= OP_COUNT) return;
  const dispatch_slot& slot = dispatch_table[op];
  if (!slot.handle && !slot.daemon_handle) return;
  // The handler may rewrite the record's key (a reply carries the entry's).
  uint64_t dev = msg.st.dev, ino = msg.st.ino;
  if (slot.handle)
    slot.handle(d.table, d.settings, msg);
  else
    slot.daemon_handle(d, msg);
  // Whatever the handler did to the entry of this key (a change, a new
  // entry, a stale one dropped) is published before the reply goes out, so
  // that a client that has its reply finds the table as the reply says, and
  // the request's ticket is settled only after that.
  published_sync(d.pub, d.table, dev, ino);
  if (slot.replies) send_reply(d, msg);
  published_request_done(d.pub, msg);
  d.loop.one_way_run = slot.replies ? 0 : d.loop.one_way_run + 1;
}

void serve_requests(daemon_state& d) {
  recv_area& area = d.loop.area;
  ipc_msg& msg = *reinterpret_cast<ipc_msg*>(area.bytes);
  // The kernel's default slack (50 µs) would more than triple the short
  // sleeps above, and a fast sender could fill the queue meanwhile.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  for (;;) {
    // mtype stays 0 until a message lands (see signals_open); a failed
    // receive leaves the area as it was.
    long previous_type = msg.mtype;
    msg.mtype = 0;
    signals_open(d, reinterpret_cast<volatile long*>(area.bytes));  // mtype, at 0
    ssize_t r = receive_request(d, area.bytes);
    int err = errno;
    signals_close(d);
    if (r < 0) msg.mtype = previous_type;
    if (r == RECEIVE_DRAINED) continue;
    if (d.settings.debug)
      fprintf(stderr, "TARNWICK: r=%i, received message type=%li, message=%i\n",
              static_cast<int>(r), msg.mtype, static_cast<int>(msg.op));
    if (r < 0) {
      if (err == EINTR) continue;
      if (err == E2BIG) {
        // One oversized message must not end the service for every client:
        // take it off the queue (truncated) and drop it.
        if (d.sys->msgrcv(d.ch.req_queue, area.bytes, IPC_RECV_LIMIT, 0, IPC_NOWAIT | MSG_NOERROR) >= 0)
          fprintf(stderr, "tarnd: dropped a request larger than %zu bytes\n", IPC_RECV_LIMIT);
        continue;
      }
      if (d.settings.debug) {
        errno = err;
        perror("TARNWICK, get_msg");
        fprintf(stderr, "errno=%i, EINTR=%i\n", err, EINTR);
      }
      return;
    }
    if (d.loop.since_sleep >= 0) ++d.loop.since_sleep;
    // Every update left in the table before this message was sent goes
    // first.
    if (int n = published_drain_bodies(d.pub, apply_body, &d); n && d.loop.since_sleep >= 0)
      d.loop.since_sleep += n;
    handle_received(d, area.bytes, r);
  }
}

void send_reply(daemon_state& d, ipc_msg& msg) {
  long asker = d.loop.current_asker;
  msg.mtype = asker ? asker : REPLY_MTYPE;
  if (asker) {
    replies_send_typed(d, msg, asker);
    return;
  }
  // A full queue of typed replies that nobody collects must not hold this
  // one back for ever: room is made first, and only a queue full of other
  // type-1 replies is waited for.
  bool nowait = true;
  for (;;) {
    signals_open(d);
    int r = d.sys->msgsnd(d.ch.reply_queue, &msg, IPC_REPLY_PAYLOAD, nowait ? IPC_NOWAIT : 0);
    int err = errno;
    signals_close(d);
    if (r == 0) return;
    if (err == EINTR) continue;
    if (err == EAGAIN && nowait) {
      nowait = replies_make_room(d);
      continue;
    }
    errno = err;
    perror("libtarnwick, when sending message");
    return;
  }
}
