// SPDX-License-Identifier: GPL-2.0-or-later
// Answers from the daemon's read table, without a round trip, where the
// table proves them current.
#include <errno.h>
#include <sched.h>
#include <string.h>

#include "client/client.h"
#include "client/internal.h"
#include "ipc/clock.h"
#include "ipc/shared_table.h"

namespace {

// Reads a slot field that the daemon may be writing meanwhile.
template <typename T>
T get(const T* field) {
  return __atomic_load_n(field, __ATOMIC_RELAXED);
}

// A slot copied under the sequence counter. 1 found, 0 absent, -1 not now.
int read_slot(const shared_header* h, uint32_t dev, uint64_t ino, shared_slot* out,
              uint32_t* hflags) {
  uint64_t s1 = __atomic_load_n(&h->seq, __ATOMIC_ACQUIRE);
  if (s1 & 1) return -1;
  uint64_t cap = get(&h->capacity);
  *hflags = get(&h->flags);
  uint32_t ndevs = get(&h->ndevs);
  if (cap == 0 || cap > h->max_slots || ndevs > SHARED_MAX_DEVS) return -1;
  uint32_t idx = SHARED_MAX_DEVS;
  for (uint32_t d = 0; d < ndevs; ++d)
    if (get(&h->devs[d]) == dev) {
      idx = d;
      break;
    }
  int found = -1;
  if (idx == SHARED_MAX_DEVS) {
    found = 0;  // no entry of this device at all
  } else {
    uint64_t i = shared_home(shared_hash(dev, ino), cap);
    for (uint64_t n = 0; n < cap; ++n) {
      const shared_slot* s = &h->slots[i];
      uint32_t word = get(&s->word);
      if (!(slot_flags(word) & SLOT_USED)) {
        found = 0;
        break;
      }
      if (get(&s->ino) == ino && slot_dev_index(word) == idx) {
        out->ino = ino;
        out->word = word;
        out->ident = get(&s->ident);
        out->rdev = get(&s->rdev);
        out->uid = get(&s->uid);
        out->gid = get(&s->gid);
        found = 1;
        break;
      }
      if (++i == cap) i = 0;
    }
  }
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&h->seq, __ATOMIC_RELAXED) != s1) return -1;
  return found;
}

// A daemon killed with SIGKILL leaves its table behind, live to look at:
// a process looks whether the daemon is still there at its first read and
// then at most every LIVENESS_NS.
constexpr int64_t LIVENESS_NS = 10 * 1000 * 1000;
int64_t last_alive_check;

bool daemon_there(const shared_header* h) {
  int64_t t = monotonic_ns();
  int64_t last = __atomic_load_n(&last_alive_check, __ATOMIC_RELAXED);
  if (last && t - last < LIVENESS_NS) return true;
  if (!shared_daemon_runs(h)) return false;
  __atomic_store_n(&last_alive_check, t, __ATOMIC_RELAXED);
  return true;
}

}  // namespace

namespace {

bool read_table(const client_conn* c, ipc_msg* m, bool wait) {
  const shared_header* h = c->shared;
  if (!h) return false;
  int saved = errno;
  bool there = daemon_there(h);
  errno = saved;
  if (!there) return false;
  uint32_t op = m->op;
  if (op != OP_STAT && op != OP_GETXATTR && op != OP_LISTXATTR) return false;
  if (op == OP_GETXATTR && !memchr(m->xa_buf, 0, XA_BUF_SIZE)) return false;
  uint64_t dev = m->st.dev, ino = m->st.ino;
  if (dev >> 32) return false;
  // Every update finished before this call has a ticket below t0.
  uint64_t t0 = __atomic_load_n(&h->next_ticket, __ATOMIC_SEQ_CST);
  shared_slot s{};
  uint32_t hflags = 0;
  int found = -1;
  int64_t start = 0;
  for (int tries = 0;; ++tries) {
    if (__atomic_load_n(&h->state, __ATOMIC_ACQUIRE) != SHARED_LIVE) return false;
    // Every update finished before this call is in the table, or those
    // still on their way are about other files. An attribute query is answered here only when the file has none, which
    // no update on its way can change: no one-way request adds attributes
    // (op_is_one_way), and those that do are round trips, published before
    // their reply.
    uint64_t w = __atomic_load_n(&h->watermark, __ATOMIC_ACQUIRE);
    if (w >= t0 || op != OP_STAT || tickets_elsewhere(h, w, t0, dev, ino)) {
      found = read_slot(h, static_cast<uint32_t>(dev), ino, &s, &hflags);
      if (found >= 0) break;
    } else if (!wait) {
      return false;
    }
    // An update still on its way, or the daemon writing: wait a little, then
    // ask the daemon instead.
    if (tries >= 16) {
      int64_t t = monotonic_ns();
      if (!start) start = t;
      if (t - start > SHARED_WAIT_NS) return false;
      sched_yield();
    }
  }
  file_ident id = msg_ident(*m);
  uint32_t sflags = slot_flags(s.word);
  if (found) {
    if (sflags & SLOT_ASK) return false;
    if (ident_present(id)) {
      // The daemon would take this identity for an entry without one, or
      // drop the entry of another.
      uint64_t packed;
      if (!(sflags & SLOT_IDENT) || !shared_pack_ident(id, &packed) || packed != s.ident)
        return false;
    }
    if (op != OP_STAT && (sflags & SLOT_XATTRS)) return false;
  } else if (hflags & SHARED_INCOMPLETE) {
    return false;
  }
  m->mtype = REPLY_MTYPE;
  m->origin = 0;
  if (op == OP_STAT) {
    if (found) {
      m->st.uid = s.uid;
      m->st.gid = s.gid;
      m->st.rdev = s.rdev;
      m->st.mode = slot_mode(s.word);
    } else if (!(hflags & SHARED_UNKNOWN_IS_REAL)) {
      m->st.uid = 0;
      m->st.gid = 0;
    }
  } else {
    // No attributes: a get finds nothing, a list is empty.
    msg_set_result(m, op == OP_GETXATTR ? XA_ENODATA : 0);
    m->xa_len = 0;
  }
  return true;
}

}  // namespace

bool client_read_table(const client_conn* c, ipc_msg* m) { return read_table(c, m, true); }

bool client_read_table_now(const client_conn* c, ipc_msg* m) { return read_table(c, m, false); }

uint32_t client_table_hints(const client_conn* c) {
  const shared_header* h = c->shared;
  if (!h) return HINT_ALL;
  int saved = errno;
  bool there = daemon_there(h);
  errno = saved;
  uint32_t state = __atomic_load_n(&h->state, __ATOMIC_ACQUIRE);
  if (!there || (state != SHARED_LIVE && state != SHARED_FILLING)) return HINT_ALL;
  return __atomic_load_n(&h->hints, __ATOMIC_ACQUIRE);
}
