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

bool offered;   // bodies were offered when the table was made
bool asleep;    // BODIES_ASLEEP is what the word says
uint64_t quiet_next = UINT64_MAX;  // next_ticket at a drain that left no ticket open

// Open tickets that one drain looks at again before it applies a later body;
// a drain that meets more stops there and goes on at its next turn.
constexpr int OPEN_LOOKS = 64;

struct alignas(8) body_area {
  unsigned char bytes[IPC_RECV_AREA];
};
body_area body;
body_apply_fn last_apply;  // for the drain at the end
void* last_ctx;

// Copies ready body k out of its slot and frees the slot for the next
// generation; false when the slot was never claimed for k (nothing of k's
// is in it).
bool take(uint64_t k) {
  shared_body* b = &table->bodies[k % SHARED_BODIES];
  if (__atomic_load_n(&b->owner, __ATOMIC_ACQUIRE) != body_writing(k)) return false;
  memcpy(body.bytes, b->rec, BODY_BYTES);
  memset(body.bytes + BODY_BYTES, 0, sizeof body.bytes - BODY_BYTES);
  __atomic_store_n(&b->owner, body_free(k + SHARED_BODIES), __ATOMIC_RELEASE);
  return true;
}

void apply_one(uint64_t k, body_apply_fn apply, void* ctx) {
  if (take(k) && published_body_checked(body.bytes, k)) {
    apply(ctx, body.bytes, static_cast<long>(COMPACT_PAYLOAD));
    __atomic_store_n(&table->bodies_taken, table->bodies_taken + 1, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&table->bodies_dropped, table->bodies_dropped + 1, __ATOMIC_RELAXED);
  }
  // The handler settled it when the table is kept; settled it is anyway.
  settle(k);
}

bool ready(uint64_t k) {
  return __atomic_load_n(&table->ring[k % SHARED_RING], __ATOMIC_ACQUIRE) == ring_ready(k);
}

}  // namespace

void published_internal::bodies_settled(uint64_t k) {
  if (!offered) return;
  uint64_t want = body_free(k);
  // Mostly taken already (a body's slot is freed when it is copied out): a
  // load, not a locked swap, says so.
  if (__atomic_load_n(&table->bodies[k % SHARED_BODIES].owner, __ATOMIC_RELAXED) != want) return;
  __atomic_compare_exchange_n(&table->bodies[k % SHARED_BODIES].owner, &want,
                              body_free(k + SHARED_BODIES), false, __ATOMIC_RELEASE,
                              __ATOMIC_RELAXED);
}

void published_internal::bodies_withdraw() {
  if (!table || __atomic_load_n(&table->bodies_state, __ATOMIC_RELAXED) == BODIES_OFF) return;
  __atomic_store_n(&table->bodies_state, BODIES_OFF, __ATOMIC_SEQ_CST);
  asleep = false;
}

void published_internal::bodies_offer_at_start() {
  const char* e = getenv(ENV_BODIES);
  offered = !(e && strcmp(e, "0") == 0);
  asleep = false;
  quiet_next = UINT64_MAX;
  table->bodies_state = offered ? BODIES_AWAKE : BODIES_OFF;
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

int published_drain_bodies(body_apply_fn apply, void* ctx) {
  if (!table || !offered) return 0;
  last_apply = apply;
  last_ctx = ctx;
  uint64_t next = tickets_taken();
  if (next == quiet_next) return 0;
  uint64_t w = tickets_watermark();
  uint64_t end = next < w + SHARED_RING ? next : w + SHARED_RING;
  uint64_t open[OPEN_LOOKS];
  int nopen = 0, applied = 0;
  bool quiet = true;
  for (uint64_t k = w; k < end; ++k) {
    if ((k & 63) == 0 && k + 64 <= end && tickets_settled_bits(k) == UINT64_MAX) {
      k += 63;
      continue;
    }
    if (ticket_settled(k)) continue;
    uint64_t v = __atomic_load_n(&table->ring[k % SHARED_RING], __ATOMIC_ACQUIRE);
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
      if (open[i] != UINT64_MAX && ready(open[i])) {
        apply_one(open[i], apply, ctx);
        open[i] = UINT64_MAX;
        ++applied;
      }
    }
    apply_one(k, apply, ctx);
    ++applied;
  }
  quiet_next = quiet ? next : UINT64_MAX;
  return applied;
}

void published_drain_bodies_left() {
  if (last_apply) published_drain_bodies(last_apply, last_ctx);
}

bool published_bodies_sleep(body_apply_fn apply, void* ctx) {
  if (!table || __atomic_load_n(&table->bodies_state, __ATOMIC_RELAXED) == BODIES_OFF) return false;
  __atomic_store_n(&table->bodies_state, BODIES_ASLEEP, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  asleep = true;
  // A writer that read the word before this store committed before it, and
  // is seen now; one that reads it after wakes us.
  quiet_next = UINT64_MAX;
  if (!published_drain_bodies(apply, ctx)) return false;
  published_bodies_awake();
  return true;
}

void published_bodies_awake() {
  if (!asleep) return;
  asleep = false;
  if (__atomic_load_n(&table->bodies_state, __ATOMIC_RELAXED) == BODIES_ASLEEP)
    __atomic_store_n(&table->bodies_state, BODIES_AWAKE, __ATOMIC_RELAXED);
}
