// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/replies.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "daemon/daemon.h"
#include "daemon/signals.h"
#include "db/published.h"
#include "ipc/clock.h"
#include "settings/settings.h"

#ifndef MSG_COPY
#define MSG_COPY 040000
#endif

namespace {

// A reply that has lain this long in the queue is taken to be uncollected:
// its asker is stopped, busy elsewhere or gone. It then waits in the store,
// and an asker that is still there fetches it.
constexpr int64_t UNCOLLECTED_NS = 200 * 1000 * 1000;
// Replies kept for askers that did not collect them. A full store drops its
// oldest: after this many uncollected replies, the oldest is almost surely
// a dead asker's.
constexpr uint32_t HELD_MAX = 1024;
// Messages looked at in one snapshot (a queue at the default limit holds at
// most 16384 / 52 of the shortest replies).
constexpr uint32_t SCAN_MAX = 512;

struct held_reply {
  uint32_t len;  // payload bytes
  ipc_msg msg;   // mtype is the asker
};
held_reply* held;
uint32_t held_first, held_count;

struct seen_reply {
  long type;
  uint32_t opaque[2];
};
seen_reply snapshot[SCAN_MAX];
uint32_t snapshot_len;
int64_t snapshot_at;
bool outstanding;
bool copy_works = true;
replies_counts counts;

// A full record plus room, for receives that may meet any reply.
struct alignas(8) reply_area {
  ipc_msg msg;
  unsigned char spare[8];
};

void hold(const ipc_msg& m, size_t len) {
  if (!held) {
    held = static_cast<held_reply*>(calloc(HELD_MAX, sizeof(held_reply)));
    if (!held) {
      ++counts.dropped;
      return;
    }
  }
  if (held_count == HELD_MAX) {
    held_first = (held_first + 1) % HELD_MAX;
    --held_count;
    ++counts.dropped;
    if (debug) fputs("TARNWICK: dropped the oldest uncollected reply\n", stderr);
  }
  held_reply& h = held[(held_first + held_count) % HELD_MAX];
  h.len = static_cast<uint32_t>(len);
  memcpy(&h.msg, &m, sizeof(long) + len);
  ++held_count;
  ++counts.moved;
}

// Takes the oldest reply of `type` off the queue into the store. True when
// the queue has one message fewer than before (also when the asker took it
// itself meanwhile).
bool take(long type) {
  reply_area a;
  ssize_t r = msgrcv(reply_queue, &a, IPC_REPLY_PAYLOAD, type, IPC_NOWAIT | MSG_NOERROR);
  if (r < 0) return errno == ENOMSG;
  if (a.msg.mtype >= ASKER_MIN) hold(a.msg, static_cast<size_t>(r));
  return true;
}

// Copies out the types and opaque words of up to SCAN_MAX queued replies;
// -1 where the kernel cannot copy a message without taking it.
int scan(seen_reply* out, uint64_t qnum) {
  uint32_t n = 0;
  reply_area a;
  for (uint64_t i = 0; i < qnum && n < SCAN_MAX; ++i) {
    ssize_t r = msgrcv(reply_queue, &a, IPC_REPLY_PAYLOAD, static_cast<long>(i),
                       IPC_NOWAIT | MSG_COPY | MSG_NOERROR);
    if (r < 0) {
      if (errno == ENOSYS || (errno == EINVAL && n == 0)) return -1;
      break;  // the queue got shorter meanwhile
    }
    out[n].type = a.msg.mtype;
    out[n].opaque[0] = a.msg.opaque[0];
    out[n].opaque[1] = a.msg.opaque[1];
    ++n;
  }
  return static_cast<int>(n);
}

bool in(const seen_reply* list, uint32_t n, const seen_reply& r) {
  for (uint32_t i = 0; i < n; ++i)
    if (list[i].type == r.type && list[i].opaque[0] == r.opaque[0] &&
        list[i].opaque[1] == r.opaque[1])
      return true;
  return false;
}

// Looks at the queue: an empty one needs nothing; otherwise a first
// snapshot is taken, and once it has aged, every typed reply still in the
// queue that was already in it moves to the store.
void look(int64_t now, bool force_age) {
  msqid_ds ds;
  if (msgctl(reply_queue, IPC_STAT, &ds) < 0) {
    outstanding = false;
    return;
  }
  if (ds.msg_qnum == 0) {
    snapshot_len = 0;
    outstanding = false;
    return;
  }
  if (!copy_works) {
    // Without copies, the oldest messages are taken once a look finds the
    // queue no emptier than the last.
    if (snapshot_len && (force_age || now - snapshot_at >= UNCOLLECTED_NS)) {
      uint64_t k = ds.msg_qnum < snapshot_len ? ds.msg_qnum : snapshot_len;
      for (uint64_t i = 0; i < k; ++i) take(0);
      snapshot_len = 0;
    } else if (!snapshot_len) {
      snapshot_len = static_cast<uint32_t>(ds.msg_qnum < SCAN_MAX ? ds.msg_qnum : SCAN_MAX);
      snapshot_at = now;
    }
    return;
  }
  if (snapshot_len && !force_age && now - snapshot_at < UNCOLLECTED_NS) return;
  seen_reply cur[SCAN_MAX];
  int n = scan(cur, ds.msg_qnum);
  if (n < 0) {
    copy_works = false;
    snapshot_len = 0;
    return;
  }
  uint32_t kept = 0;
  bool typed = false;
  for (int i = 0; i < n; ++i) {
    if (cur[i].type < ASKER_MIN) continue;  // another client's type-1 reply stays
    if (snapshot_len && in(snapshot, snapshot_len, cur[i])) {
      take(cur[i].type);
      continue;
    }
    typed = true;
    cur[kept++] = cur[i];
  }
  memcpy(snapshot, cur, kept * sizeof *cur);
  snapshot_len = kept;
  snapshot_at = now;
  outstanding = typed;
}

// Sends `len` payload bytes of m without waiting; makes room when the queue
// is full. False when it could not be sent.
bool send_now(ipc_msg& m, size_t len) {
  for (int tries = 0; tries < 64; ++tries) {
    if (msgsnd(reply_queue, &m, len, IPC_NOWAIT) == 0) {
      outstanding = true;
      published_reply_sent(m.mtype);
      return true;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && replies_make_room()) continue;
    errno = err;
    perror("libtarnwick, when sending message");
    return false;
  }
  return false;
}

}  // namespace

void replies_send_typed(ipc_msg& msg, long asker) {
  msg.mtype = asker;
  send_now(msg, typed_reply_payload(msg.op));
}

bool replies_make_room() {
  look(monotonic_ns(), true);
  msqid_ds ds;
  if (msgctl(reply_queue, IPC_STAT, &ds) < 0) return false;
  if (ds.msg_qbytes > ds.msg_cbytes + IPC_REPLY_PAYLOAD) return true;
  // Still full: the oldest typed reply moves, collected or not.
  seen_reply cur[SCAN_MAX];
  int n = copy_works ? scan(cur, ds.msg_qnum) : -1;
  if (n < 0) return take(0);
  for (int i = 0; i < n; ++i)
    if (cur[i].type >= ASKER_MIN) return take(cur[i].type);
  return false;
}

void replies_fetch(long asker) {
  if (!held || asker < ASKER_MIN) return;
  // Out of the store first: making room while sending may add to it.
  held_reply mine[4];
  uint32_t n = 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < held_count; ++i) {
    held_reply& h = held[(held_first + i) % HELD_MAX];
    if (h.msg.mtype == asker && n < 4) {
      mine[n++] = h;
      continue;
    }
    if (kept != i) held[(held_first + kept) % HELD_MAX] = h;
    ++kept;
  }
  held_count = kept;
  for (uint32_t i = 0; i < n; ++i) {
    if (send_now(mine[i].msg, mine[i].len)) ++counts.fetched;
  }
}

bool replies_outstanding() { return outstanding; }

bool replies_idle_step(int64_t now) {
  look(now, false);
  return outstanding;
}

void replies_note_mismatch() {
  ++counts.mismatched;
  published_reply_mismatches(counts.mismatched);
  if (debug) fputs("TARNWICK: an asker dropped a reply that did not answer its request\n", stderr);
}

replies_counts replies_stats() {
  replies_counts c = counts;
  c.held = held_count;
  return c;
}
