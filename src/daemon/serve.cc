// SPDX-License-Identifier: GPL-2.0-or-later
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
#include "ipc/clock.h"

const dispatch_slot dispatch_table[OP_COUNT] = {
    {process_chown, false},       // 0 OP_CHOWN
    {process_chmod, false},       // 1 OP_CHMOD
    {process_mknod, false},       // 2 OP_MKNOD
    {process_stat, true},         // 3 OP_STAT
    {process_unlink, false},      // 4 OP_UNLINK
    {nullptr, false},             // 5
    {nullptr, false},             // 6
    {process_listxattr, true},    // 7 OP_LISTXATTR
    {process_getxattr, true},     // 8 OP_GETXATTR
    {process_setxattr, true},     // 9 OP_SETXATTR
    {process_removexattr, true},  // 10 OP_REMOVEXATTR
    {nullptr, false},             // 11
    {nullptr, false},             // 12
    {nullptr, false},             // 13
    {nullptr, false},             // 14
    {nullptr, false},             // 15
    {process_create, false},      // 16 OP_CREATE
    {process_fetch, false},       // 17 OP_FETCH
};

namespace {

// The one receive area: a record plus room for the longest payload a receive
// may deliver.
struct alignas(8) recv_area {
  unsigned char bytes[IPC_RECV_AREA];
};
recv_area area;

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
int one_way_run;
int since_sleep = -1;  // requests taken since the last sleep; -1: none yet
// While typed replies may lie uncollected, the loop looks for requests at
// growing gaps up to this one instead of blocking, so that it can move those
// replies to the store.
constexpr int64_t IDLE_FIRST_NS = 50 * 1000;
constexpr int64_t IDLE_POLL_NS = 2 * 1000 * 1000;

// The asker of the request being handled (0: it named none).
long current_asker;

// What a look returns when it applied bodies (ipc/shared_table.h, 8)
// instead of taking a message: the loop goes round again.
constexpr ssize_t RECEIVE_DRAINED = -2;

ssize_t drained(int n) {
  if (since_sleep >= 0) since_sleep += n;
  errno = EAGAIN;
  return RECEIVE_DRAINED;
}

// Bodies change the table, so they are applied outside the signal window
// that the receive runs in (see daemon/signals.cc), as a queue message is.
int drain_outside_window(void* into, bool before_sleep) {
  signals_close();
  int n = before_sleep ? published_bodies_sleep(handle_received) : published_drain_bodies(handle_received);
  signals_open(static_cast<volatile long*>(into));
  return n;
}

// One look for work: the bodies first, then the queue without waiting.
ssize_t look(int queue, void* into) {
  if (int n = drain_outside_window(into, false)) return drained(n);
  return msgrcv(queue, into, IPC_RECV_LIMIT, 0, IPC_NOWAIT);
}

}  // namespace

void process_fetch(ipc_msg& msg) {
  if (msg_fetch_notes_mismatch(msg)) replies_note_mismatch();
  replies_fetch(current_asker);
}

ssize_t receive_request(int queue, void* into) {
  ssize_t r = look(queue, into);
  if (r >= 0 || errno != ENOMSG) return r;
  // Idle: publish more of a large loaded database meanwhile.
  while (published_fill_step()) {
    r = look(queue, into);
    if (r >= 0 || errno != ENOMSG) return r;
  }
  if (since_sleep > FULL_BATCH) one_way_run = 0;
  since_sleep = -1;
  if (one_way_run >= ONE_WAY_RUN) {
    timespec ts{0, BATCH_NS};
    nanosleep(&ts, nullptr);
    since_sleep = 0;
    r = look(queue, into);
    if (r >= 0 || errno != ENOMSG) return r;
    // Nothing came for a while: the senders are busy elsewhere or done, and
    // nobody waits for an answer, so it blocks without spinning; one more
    // update resumes the run.
    one_way_run = ONE_WAY_RUN - 1;
  } else {
    int64_t until = monotonic_ns() + SPIN_NS;
    do {
      sched_yield();
      r = look(queue, into);
      if (r >= 0 || errno != ENOMSG) return r;
    } while (monotonic_ns() < until);
  }
  // From here on it may sleep for long: writers of bodies must wake it.
  if (drain_outside_window(into, true)) return drained(1);
  // Typed replies may lie uncollected: look at the reply queue between
  // short, growing sleeps until it is empty (mostly at the first look) or
  // its leftovers have moved to the store, and only then block.
  int64_t step = IDLE_FIRST_NS;
  while (replies_outstanding() && replies_idle_step(monotonic_ns())) {
    timespec ts{0, static_cast<long>(step)};
    nanosleep(&ts, nullptr);
    if (step < IDLE_POLL_NS) step *= 2;
    r = look(queue, into);
    if (r >= 0 || errno != ENOMSG) {
      int e = errno;
      published_bodies_awake();
      errno = e;
      return r;
    }
  }
  r = msgrcv(queue, into, IPC_RECV_LIMIT, 0, 0);
  int e = errno;
  published_bodies_awake();
  errno = e;
  return r;
}

void handle_received(unsigned char* bytes, long len) {
  // Bytes the request did not send read as zero, never as what an earlier
  // request left there.
  size_t got = sizeof(long) + static_cast<size_t>(len);
  if (got < IPC_RECV_AREA) memset(bytes + got, 0, IPC_RECV_AREA - got);
  ipc_msg& msg = *reinterpret_cast<ipc_msg*>(bytes);
  msg.origin = 0;
  current_asker = request_asker(bytes, len);
  // A one-way update in short becomes the update itself.
  compact_unpack(&msg);
  uint32_t op = msg.op;
  if (op >= OP_COUNT || !dispatch_table[op].handle) return;
  // The handler may rewrite the record's key (a reply carries the entry's).
  uint64_t dev = msg.st.dev, ino = msg.st.ino;
  dispatch_table[op].handle(msg);
  // Whatever the handler did to the entry of this key (a change, a new
  // entry, a stale one dropped) is published before the reply goes out, so
  // that a client that has its reply finds the table as the reply says, and
  // the request's ticket is settled only after that.
  published_sync(dev, ino);
  if (dispatch_table[op].replies) send_reply(msg);
  published_request_done(msg);
  one_way_run = dispatch_table[op].replies ? 0 : one_way_run + 1;
}

void serve_requests() {
  ipc_msg& msg = *reinterpret_cast<ipc_msg*>(area.bytes);
  // The kernel's default slack (50 µs) would more than triple the short
  // sleeps above, and a fast sender could fill the queue meanwhile.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  for (;;) {
    // mtype stays 0 until a message lands (see signals_open); a failed
    // receive leaves the area as it was.
    long previous_type = msg.mtype;
    msg.mtype = 0;
    signals_open(reinterpret_cast<volatile long*>(area.bytes));  // mtype, at 0
    ssize_t r = receive_request(req_queue, area.bytes);
    int err = errno;
    signals_close();
    if (r < 0) msg.mtype = previous_type;
    if (r == RECEIVE_DRAINED) continue;
    if (debug)
      fprintf(stderr, "TARNWICK: r=%i, received message type=%li, message=%i\n",
              static_cast<int>(r), msg.mtype, static_cast<int>(msg.op));
    if (r < 0) {
      if (err == EINTR) continue;
      if (err == E2BIG) {
        // One oversized message must not end the service for every client:
        // take it off the queue (truncated) and drop it.
        if (msgrcv(req_queue, area.bytes, IPC_RECV_LIMIT, 0, IPC_NOWAIT | MSG_NOERROR) >= 0)
          fprintf(stderr, "tarnd: dropped a request larger than %zu bytes\n", IPC_RECV_LIMIT);
        continue;
      }
      if (debug) {
        errno = err;
        perror("TARNWICK, get_msg");
        fprintf(stderr, "errno=%i, EINTR=%i\n", err, EINTR);
      }
      return;
    }
    if (since_sleep >= 0) ++since_sleep;
    // Every body committed before this message was sent goes first.
    if (int n = published_drain_bodies(handle_received); n && since_sleep >= 0) since_sleep += n;
    handle_received(area.bytes, r);
  }
}

void (*send_reply_hook)(ipc_msg& msg);

void send_reply(ipc_msg& msg) {
  msg.mtype = current_asker ? current_asker : REPLY_MTYPE;
  if (send_reply_hook) {
    send_reply_hook(msg);
    return;
  }
  if (current_asker) {
    replies_send_typed(msg, current_asker);
    return;
  }
  // A full queue of typed replies that nobody collects must not hold this
  // one back for ever: room is made first, and only a queue full of other
  // type-1 replies is waited for.
  bool nowait = true;
  for (;;) {
    signals_open();
    int r = msgsnd(reply_queue, &msg, IPC_REPLY_PAYLOAD, nowait ? IPC_NOWAIT : 0);
    int err = errno;
    signals_close();
    if (r == 0) return;
    if (err == EINTR) continue;
    if (err == EAGAIN && nowait) {
      nowait = replies_make_room();
      continue;
    }
    errno = err;
    perror("libtarnwick, when sending message");
    return;
  }
}
