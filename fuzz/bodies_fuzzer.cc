// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's reading of the body slots in the read table (ipc/
// shared_table.h, 8 to 10), which any client may fill with any bytes: the
// fuzzer plays hostile writers on a private table, the daemon drains through
// the real receive path (handle_received, the handlers), and after every
// input the read table must agree with the table, and once the tickets
// still standing are ended as the daemon would end them, none is left.
//
// An input is a run of writer steps of 1 + 8 + BODY_BYTES bytes each:
//   s0  bits 0-2: what the writer does with its ticket
//         0 claim, copy, commit (a writer that follows the protocol)
//         1 commit without a claim
//         2 claim and copy, never commit (killed; the daemon voids it)
//         3 store the given owner word, then commit
//         4 store the given ring word (any value) over its ticket's word
//         5 claim, copy, commit, then copy again (a writer that goes on
//           writing after its commit)
//         6 the same as 0 with a stale ticket (bits 4-7 generations back)
//         7 a drain of the daemon between steps
//       bit 3: the record is a well-formed short update of ino s0 >> 4
//       before the bytes of the step are laid over its status fields
//   8 bytes: the owner or ring word of steps 3 and 4
//   BODY_BYTES: the record
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "daemon/daemon.h"
#include "daemon/serve.h"
#include "db/db.h"
#include "db/published.h"
#include "db/published_internal.h"
#include "ipc/shared_table.h"

namespace {

constexpr size_t STEP = 1 + 8 + BODY_BYTES;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bodies_fuzzer: %s\n", what);
  abort();
}

int no_reply(int, const void*, size_t, int) { fail("a body got a reply"); }

system_calls fuzz_system() {
  system_calls s = real_system;
  s.msgsnd = no_reply;
  return s;
}
const system_calls FUZZ_SYSTEM = fuzz_system();
daemon_state fuzz_daemon;
// The daemon's segment, which the hostile writers write.
shared_header*& table = fuzz_daemon.pub.table;

void apply(void* d, unsigned char* rec, long len) {
  handle_received(*static_cast<daemon_state*>(d), rec, len);
}

uint64_t take_ticket() { return __atomic_fetch_add(&table->next_ticket, 1, __ATOMIC_SEQ_CST); }

void drain() { published_drain_bodies(fuzz_daemon.pub, apply, &fuzz_daemon); }

// The end of every ticket still standing: one whose word is open is voided
// (as the daemon does after a while), one that says sent or names another
// ticket is settled as if its message came. Then no ticket is left.
void settle_the_rest() {
  uint64_t next = table->next_ticket;
  for (uint64_t k = published_internal::tickets_watermark(fuzz_daemon.pub); k < next; ++k) {
    if (published_internal::ticket_settled(fuzz_daemon.pub, k)) continue;
    uint64_t v = table->ring[k % SHARED_RING];
    if (ring_open_for(v, k))
      __atomic_compare_exchange_n(&table->ring[k % SHARED_RING], &v, ring_void(k), false,
                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    published_internal::settle(fuzz_daemon.pub, k);
  }
}

void one_step(const uint8_t* p) {
  uint8_t s0 = p[0];
  uint64_t word;
  memcpy(&word, p + 1, sizeof word);
  unsigned char rec[BODY_BYTES];
  memcpy(rec, p + 9, sizeof rec);
  unsigned what = s0 & 7;
  if (what == 7) {
    drain();
    return;
  }
  uint64_t k = take_ticket();
  if (what == 6) {
    uint64_t back = static_cast<uint64_t>(s0 >> 4) * SHARED_BODIES;
    k = back <= k ? k - back : k;
  }
  if (s0 & 8) {
    ipc_msg m;
    memset(&m, 0, sizeof m);
    m.mtype = REPLY_MTYPE;
    m.op = (s0 >> 4) % 3 == 0 ? OP_CHOWN : (s0 >> 4) % 3 == 1 ? OP_CHMOD : OP_CREATE;
    memcpy(&m.st, rec + 8, sizeof m.st < 48 ? sizeof m.st : 48);
    m.st.dev = 3;
    m.st.ino = 1 + (s0 >> 4);
    msg_set_ticket(&m, k);
    ipc_msg q;
    memset(&q, 0, sizeof q);
    compact_pack(m, &q);
    memcpy(rec, &q, sizeof rec);
  }
  switch (what) {
    case 0:
    case 5:
    case 6:
      if (!body_claim(table, k)) break;
      body_fill(table, k, rec);
      if (!ticket_decide(table, k, ring_ready(k))) body_abandon(table, k);
      if (what == 5) memset(table->bodies[k % SHARED_BODIES].rec, s0, BODY_BYTES);
      break;
    case 1:
      ticket_decide(table, k, ring_ready(k));
      break;
    case 2:
      if (body_claim(table, k)) body_fill(table, k, rec);
      break;
    case 3:
      __atomic_store_n(&table->bodies[k % SHARED_BODIES].owner, word, __ATOMIC_RELEASE);
      body_fill(table, k, rec);
      ticket_decide(table, k, ring_ready(k));
      break;
    case 4:
      __atomic_store_n(&table->ring[k % SHARED_RING], word, __ATOMIC_RELEASE);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_daemon.sys = &FUZZ_SYSTEM;
  db_clear(fuzz_daemon.table);
  if (!published_create_private(fuzz_daemon.pub, false)) fail("no memory for the read table");
  published_fill(fuzz_daemon.pub, fuzz_daemon.table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t at = 0; at + STEP <= size; at += STEP) one_step(data + at);
  drain();
  settle_the_rest();
  drain();
  if (table->state != SHARED_OFF) {
    uint64_t next = table->next_ticket;
    if (published_internal::tickets_watermark(fuzz_daemon.pub) != next) fail("a ticket was left unsettled");
    if (!published_consistent(fuzz_daemon.pub, fuzz_daemon.table)) fail("the read table disagrees with the table");
  }
  if (db_count(fuzz_daemon.table) > 4096) db_clear(fuzz_daemon.table);
  return 0;
}
