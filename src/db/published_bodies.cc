// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's side of the bodies (ipc/shared_table.h, 8 to 10): updates
// that writers put beside their tickets instead of sending them, taken in
// ticket order, checked as a queue message is, and applied by the caller's
// handler; and the word that tells writers whether the daemon must be woken.
#include "db/published.h"

#include <stdlib.h>
#include <string.h>

#include "db/published_internal.h"
#include "ipc/shared_table.h"

using namespace published_internal;

namespace {

// Open tickets that one drain looks at again before it applies a later body;
// a drain that meets more stops there and goes on at its next turn.
constexpr int OPEN_LOOKS = 64;

// Copies ready body k out of its slot and frees the slot for the next
// generation; false when the slot was never claimed for k (nothing of k's
// is in it).
bool take(published& pub, uint64_t k) {
  shared_body* b = &pub.table->bodies[k % SHARED_BODIES];
  if (__atomic_load_n(&b->owner, __ATOMIC_ACQUIRE) != body_writing(k)) return false;
  memcpy(pub.body.bytes, b->rec, BODY_BYTES);
  memset(pub.body.bytes + BODY_BYTES, 0, sizeof pub.body.bytes - BODY_BYTES);
  __atomic_store_n(&b->owner, body_free(k + SHARED_BODIES), __ATOMIC_RELEASE);
  return true;
}

void apply_one(published& pub, uint64_t k, body_apply_fn apply, void* ctx) {
  if (take(pub, k) && published_body_checked(pub.body.bytes, k)) {
    apply(ctx, pub.body.bytes, static_cast<long>(COMPACT_PAYLOAD));
    __atomic_store_n(&pub.table->bodies_taken, pub.table->bodies_taken + 1, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&pub.table->bodies_dropped, pub.table->bodies_dropped + 1, __ATOMIC_RELAXED);
  }
  // The handler settled it when the table is kept; settled it is anyway.
  settle(pub, k);
}

bool ready(published& pub, uint64_t k) {
  return __atomic_load_n(&pub.table->ring[k % SHARED_RING], __ATOMIC_ACQUIRE) == ring_ready(k);
}

}  // namespace

void published_internal::bodies_settled(published& pub, uint64_t k) {
  if (!pub.offered) return;
  uint64_t want = body_free(k);
  // Mostly taken already (a body's slot is freed when it is copied out): a
  // load, not a locked swap, says so.
  if (__atomic_load_n(&pub.table->bodies[k % SHARED_BODIES].owner, __ATOMIC_RELAXED) != want) return;
  __atomic_compare_exchange_n(&pub.table->bodies[k % SHARED_BODIES].owner, &want,
                              body_free(k + SHARED_BODIES), false, __ATOMIC_RELEASE,
                              __ATOMIC_RELAXED);
}

void published_internal::bodies_withdraw(published& pub) {
  if (!pub.table || __atomic_load_n(&pub.table->bodies_state, __ATOMIC_RELAXED) == BODIES_OFF) return;
  __atomic_store_n(&pub.table->bodies_state, BODIES_OFF, __ATOMIC_SEQ_CST);
  pub.asleep = false;
}

void published_internal::bodies_offer_at_start(published& pub) {
  const char* e = getenv(ENV_BODIES);
  pub.offered = !(e && strcmp(e, "0") == 0);
  pub.asleep = false;
  pub.quiet_next = UINT64_MAX;
  pub.table->bodies_state = pub.offered ? BODIES_AWAKE : BODIES_OFF;
}

bool published_body_checked(unsigned char* rec, uint64_t k) {
  ipc_msg& m = *reinterpret_cast<ipc_msg*>(rec);
  m.mtype = REPLY_MTYPE;  // one-way: no asker
  if (m.op != OP_COMPACT) return false;
  uint32_t op;
  memcpy(&op, m.xa_buf + COMPACT_OP_AT, sizeof op);
  if (!op_is_one_way(op)) return false;
  // Its own ticket, whatever the writer put there.
  msg_set_ticket(&m, k);
  return true;
}

int published_drain_bodies(published& pub, body_apply_fn apply, void* ctx) {
  if (!pub.table || !pub.offered) return 0;
  pub.last_apply = apply;
  pub.last_ctx = ctx;
  uint64_t next = tickets_taken(pub);
  if (next == pub.quiet_next) return 0;
  uint64_t w = tickets_watermark(pub);
  uint64_t end = next < w + SHARED_RING ? next : w + SHARED_RING;
  uint64_t open[OPEN_LOOKS];
  int nopen = 0, applied = 0;
  bool quiet = true;
  for (uint64_t k = w; k < end; ++k) {
    if ((k & 63) == 0 && k + 64 <= end && tickets_settled_bits(pub, k) == UINT64_MAX) {
      k += 63;
      continue;
    }
    if (ticket_settled(pub, k)) continue;
    uint64_t v = __atomic_load_n(&pub.table->ring[k % SHARED_RING], __ATOMIC_ACQUIRE);
    if (v != ring_ready(k)) {
      // Sent: it comes on the queue. Open: looked at again below.
      if (ring_open_for(v, k)) {
        quiet = false;
        if (nopen == OPEN_LOOKS) break;
        open[nopen++] = k;
      }
      continue;
    }
    // An update that finished before this one began is committed by now:
    // it goes first.
    for (int i = 0; i < nopen; ++i) {
      if (open[i] != UINT64_MAX && ready(pub, open[i])) {
        apply_one(pub, open[i], apply, ctx);
        open[i] = UINT64_MAX;
        ++applied;
      }
    }
    apply_one(pub, k, apply, ctx);
    ++applied;
  }
  pub.quiet_next = quiet ? next : UINT64_MAX;
  return applied;
}

void published_drain_bodies_left(published& pub) {
  if (pub.last_apply) published_drain_bodies(pub, pub.last_apply, pub.last_ctx);
}

bool published_bodies_sleep(published& pub, body_apply_fn apply, void* ctx) {
  if (!pub.table || __atomic_load_n(&pub.table->bodies_state, __ATOMIC_RELAXED) == BODIES_OFF) return false;
  __atomic_store_n(&pub.table->bodies_state, BODIES_ASLEEP, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  pub.asleep = true;
  // A writer that read the word before this store committed before it, and
  // is seen now; one that reads it after wakes us.
  pub.quiet_next = UINT64_MAX;
  if (!published_drain_bodies(pub, apply, ctx)) return false;
  published_bodies_awake(pub);
  return true;
}

void published_bodies_awake(published& pub) {
  if (!pub.asleep) return;
  pub.asleep = false;
  if (__atomic_load_n(&pub.table->bodies_state, __ATOMIC_RELAXED) == BODIES_ASLEEP)
    __atomic_store_n(&pub.table->bodies_state, BODIES_AWAKE, __ATOMIC_RELAXED);
}
