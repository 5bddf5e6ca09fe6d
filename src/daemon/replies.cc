// SPDX-License-Identifier: GPL-2.0-or-later
// Typed replies and the store of uncollected ones (see replies.h).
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
using held_reply = replies_store::held_reply;
using seen_reply = replies_store::seen_reply;
constexpr uint32_t SCAN_MAX = REPLIES_SCAN_MAX;

// A full record plus room, for receives that may meet any reply.
struct alignas(8) reply_area {
  ipc_msg msg;
  unsigned char spare[8];
};

void hold(replies_store& s, bool trace, const ipc_msg& m, size_t len) {
  if (!s.held) {
    s.held = static_cast<held_reply*>(calloc(HELD_MAX, sizeof(held_reply)));
    if (!s.held) {
      ++s.counts.dropped;
      return;
    }
  }
  if (s.held_count == HELD_MAX) {
    s.held_first = (s.held_first + 1) % HELD_MAX;
    --s.held_count;
    ++s.counts.dropped;
    if (trace) fputs("TARNWICK: dropped the oldest uncollected reply\n", stderr);
  }
  held_reply& h = s.held[(s.held_first + s.held_count) % HELD_MAX];
  h.len = static_cast<uint32_t>(len);
  memcpy(&h.msg, &m, sizeof(long) + len);
  ++s.held_count;
  ++s.counts.moved;
}

// Takes the oldest reply of `type` off the queue into the store. True when
// the queue has one message fewer than before (also when the asker took it
// itself meanwhile).
bool take(daemon_state& d, long type) {
  reply_area a;
  ssize_t r = d.sys->msgrcv(d.ch.reply_queue, &a, IPC_REPLY_PAYLOAD, type, IPC_NOWAIT | MSG_NOERROR);
  if (r < 0) return errno == ENOMSG;
  if (a.msg.mtype >= ASKER_MIN) hold(d.replies, d.settings.debug, a.msg, static_cast<size_t>(r));
  return true;
}

// Copies out the types and opaque words of up to SCAN_MAX queued replies;
// -1 where the kernel cannot copy a message without taking it.
int scan(daemon_state& d, seen_reply* out, uint64_t qnum) {
  uint32_t n = 0;
  reply_area a;
  for (uint64_t i = 0; i < qnum && n < SCAN_MAX; ++i) {
    ssize_t r = d.sys->msgrcv(d.ch.reply_queue, &a, IPC_REPLY_PAYLOAD, static_cast<long>(i),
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
void look(daemon_state& d, int64_t now, bool force_age) {
  replies_store& s = d.replies;
  msqid_ds ds;
  if (d.sys->msgctl(d.ch.reply_queue, IPC_STAT, &ds) < 0) {
    s.outstanding = false;
    return;
  }
  if (ds.msg_qnum == 0) {
    s.snapshot_len = 0;
    s.outstanding = false;
    return;
  }
  if (!s.copy_works) {
    // Without copies, the oldest messages are taken once a look finds the
    // queue no emptier than the last.
    if (s.snapshot_len && (force_age || now - s.snapshot_at >= UNCOLLECTED_NS)) {
      uint64_t k = ds.msg_qnum < s.snapshot_len ? ds.msg_qnum : s.snapshot_len;
      for (uint64_t i = 0; i < k; ++i) take(d, 0);
      s.snapshot_len = 0;
    } else if (!s.snapshot_len) {
      s.snapshot_len = static_cast<uint32_t>(ds.msg_qnum < SCAN_MAX ? ds.msg_qnum : SCAN_MAX);
      s.snapshot_at = now;
    }
    return;
  }
  if (s.snapshot_len && !force_age && now - s.snapshot_at < UNCOLLECTED_NS) return;
  seen_reply cur[SCAN_MAX];
  int n = scan(d, cur, ds.msg_qnum);
  if (n < 0) {
    s.copy_works = false;
    s.snapshot_len = 0;
    return;
  }
  uint32_t kept = 0;
  bool typed = false;
  for (int i = 0; i < n; ++i) {
    if (cur[i].type < ASKER_MIN) continue;  // another client's type-1 reply stays
    if (s.snapshot_len && in(s.snapshot, s.snapshot_len, cur[i])) {
      take(d, cur[i].type);
      continue;
    }
    typed = true;
    cur[kept++] = cur[i];
  }
  memcpy(s.snapshot, cur, kept * sizeof *cur);
  s.snapshot_len = kept;
  s.snapshot_at = now;
  s.outstanding = typed;
}

// Sends `len` payload bytes of m without waiting; makes room when the queue
// is full. False when it could not be sent.
bool send_now(daemon_state& d, ipc_msg& m, size_t len) {
  for (int tries = 0; tries < 64; ++tries) {
    if (d.sys->msgsnd(d.ch.reply_queue, &m, len, IPC_NOWAIT) == 0) {
      d.replies.outstanding = true;
      published_reply_sent(d.pub, m.mtype);
      return true;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && replies_make_room(d)) continue;
    errno = err;
    perror("libtarnwick, when sending message");
    return false;
  }
  return false;
}

}  // namespace

void replies_send_typed(daemon_state& d, ipc_msg& msg, long asker) {
  msg.mtype = asker;
  send_now(d, msg, typed_reply_payload(msg.op));
}

bool replies_make_room(daemon_state& d) {
  look(d, d.sys->monotonic_ns(), true);
  msqid_ds ds;
  if (d.sys->msgctl(d.ch.reply_queue, IPC_STAT, &ds) < 0) return false;
  if (ds.msg_qbytes > ds.msg_cbytes + IPC_REPLY_PAYLOAD) return true;
  // Still full: the oldest typed reply moves, collected or not.
  seen_reply cur[SCAN_MAX];
  int n = d.replies.copy_works ? scan(d, cur, ds.msg_qnum) : -1;
  if (n < 0) return take(d, 0);
  for (int i = 0; i < n; ++i)
    if (cur[i].type >= ASKER_MIN) return take(d, cur[i].type);
  return false;
}

void replies_fetch(daemon_state& d, long asker) {
  replies_store& s = d.replies;
  if (!s.held || asker < ASKER_MIN) return;
  // Out of the store first: making room while sending may add to it.
  held_reply mine[4];
  uint32_t n = 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < s.held_count; ++i) {
    held_reply& h = s.held[(s.held_first + i) % HELD_MAX];
    if (h.msg.mtype == asker && n < 4) {
      mine[n++] = h;
      continue;
    }
    if (kept != i) s.held[(s.held_first + kept) % HELD_MAX] = h;
    ++kept;
  }
  s.held_count = kept;
  for (uint32_t i = 0; i < n; ++i) {
    if (send_now(d, mine[i].msg, mine[i].len)) ++s.counts.fetched;
  }
}

bool replies_outstanding(const daemon_state& d) { return d.replies.outstanding; }

bool replies_idle_step(daemon_state& d, int64_t now) {
  look(d, now, false);
  return d.replies.outstanding;
}

void replies_note_mismatch(daemon_state& d) {
  ++d.replies.counts.mismatched;
  published_reply_mismatches(d.pub, d.replies.counts.mismatched);
  if (d.settings.debug) fputs("TARNWICK: an asker dropped a reply that did not answer its request\n", stderr);
}

replies_counts replies_stats(const daemon_state& d) {
  replies_counts c = d.replies.counts;
  c.held = d.replies.held_count;
  return c;
}
