// SPDX-License-Identifier: GPL-2.0-or-later
// The state machine of a body slot (ipc/shared_table.h, 8 to 10): a
// writer's claim, copy and commit against the daemon's void, drain and
// settle, step by step on a private table, as a table of cases.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/published.h"
#include "db/db.h"
#include "db/published_internal.h"
#include "ipc/shared_table.h"

namespace {

// The table under test; static, so that its blocks stay reachable.
db tbl;

// The read table under test, and its segment by its usual name.
published pub;
shared_header*& table = pub.table;

std::vector<uint64_t> applied;  // the inos of the bodies handed to the handler

void record(void*, unsigned char* rec, long len) {
  ASSERT_EQ(len, static_cast<long>(COMPACT_PAYLOAD));
  ipc_msg m;
  memcpy(&m, rec, sizeof m);
  ASSERT_TRUE(compact_unpack(&m));
  uint64_t t;
  ASSERT_TRUE(msg_ticket(m, &t));
  applied.push_back(m.st.ino);
}

// What a writer puts in its slot: a chown of ino in short, or a record
// the daemon must drop.
enum class body_kind { update, round_trip_op, not_short, wrong_ticket };

ipc_msg body_of(body_kind kind, uint64_t ino, uint64_t ticket) {
  ipc_msg m;
  memset(&m, 0, sizeof m);
  m.mtype = REPLY_MTYPE;
  m.op = kind == body_kind::round_trip_op ? OP_STAT : OP_CHOWN;
  m.st.dev = 7;
  m.st.ino = ino;
  m.st.uid = m.st.gid = 5;
  m.st.mode = 0100644;
  msg_set_ticket(&m, kind == body_kind::wrong_ticket ? ticket + 99 : ticket);
  ipc_msg q;
  memset(&q, 0, sizeof q);
  compact_pack(m, &q);
  if (kind == body_kind::not_short) q.op = OP_CHMOD;
  return q;
}

// The daemon voids the ticket at the watermark once it has stood for
// SHARED_VOID_NS: queries keep it looking.
void daemon_voids(uint64_t k) {
  ipc_msg s;
  memset(&s, 0, sizeof s);
  s.op = OP_STAT;
  for (int i = 0; i < 200 && __atomic_load_n(&table->ring[k % SHARED_RING], __ATOMIC_ACQUIRE) != ring_void(k); ++i) {
    published_request_done(pub, s);
    timespec ts{0, 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  ASSERT_EQ(table->ring[k % SHARED_RING], ring_void(k));
}

struct step_case {
  const char* name;
  bool claim;          // the writer claims its slot
  body_kind kind;      // what it copies in
  bool void_first;     // the daemon voids the ticket before the commit (a stop)
  bool commit;         // the writer tries its commit (false: killed before it)
  // What must follow.
  bool committed;      // the commit won
  int taken, dropped;  // bodies the drain applied and dropped
  bool settled;        // the ticket is settled
  bool next_claims;    // the slot's next ticket (one generation on) can claim it
};

const step_case cases[] = {
    {"claimed, copied, committed", true, body_kind::update, false, true, true, 1, 0, true, true},
    {"voided while it copied: given up", true, body_kind::update, true, true, false, 0, 0, true, true},
    {"voided before its claim", false, body_kind::update, true, false, false, 0, 0, true, true},
    {"killed after its claim", true, body_kind::update, true, false, false, 0, 0, true, false},
    {"a round-trip request as its body", true, body_kind::round_trip_op, false, true, true, 0, 1, true, true},
    {"a record not in short", true, body_kind::not_short, false, true, true, 0, 1, true, true},
    {"another ticket in its body", true, body_kind::wrong_ticket, false, true, true, 1, 0, true, true},
    {"committed without a claim", false, body_kind::update, false, true, true, 0, 1, true, true},
};

class bodies_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(published_create_private(pub, false));
    published_fill(pub, tbl);
    ASSERT_EQ(table->bodies_state, uint32_t{BODIES_AWAKE});
  }
};

TEST_F(bodies_test, slot_steps) {
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.name);
    applied.clear();
    uint64_t taken0 = table->bodies_taken, dropped0 = table->bodies_dropped;
    uint64_t k = __atomic_fetch_add(&table->next_ticket, 1, __ATOMIC_SEQ_CST);
    uint64_t ino = 1000 + k;
    bool claimed = c.claim && body_claim(table, k);
    EXPECT_EQ(claimed, c.claim);
    if (claimed) {
      ipc_msg q = body_of(c.kind, ino, k);
      body_fill(table, k, &q);
      // Nothing of a body is applied before its commit.
      EXPECT_EQ(published_drain_bodies(pub, record, nullptr), 0);
    }
    if (c.void_first) daemon_voids(k);
    bool committed = c.commit && ticket_decide(table, k, ring_ready(k));
    EXPECT_EQ(committed, c.committed);
    if (claimed && c.commit && !committed) body_abandon(table, k);
    published_drain_bodies(pub, record, nullptr);
    EXPECT_EQ(table->bodies_taken - taken0, static_cast<uint64_t>(c.taken));
    EXPECT_EQ(table->bodies_dropped - dropped0, static_cast<uint64_t>(c.dropped));
    EXPECT_EQ(applied.size(), static_cast<size_t>(c.taken));
    if (c.taken) {
      EXPECT_EQ(applied[0], ino);
    }
    EXPECT_EQ(published_internal::ticket_settled(pub, k), c.settled);
    // A stale claim of the same ticket never succeeds again.
    EXPECT_FALSE(body_claim(table, k));
    // The slot's next owner: free for it, unless a killed writer holds it.
    uint64_t later = k + SHARED_BODIES;
    EXPECT_EQ(__atomic_load_n(&table->bodies[k % SHARED_BODIES].owner, __ATOMIC_ACQUIRE) ==
                  body_free(later),
              c.next_claims);
  }
}

// The writer's load after its commit and the daemon's store before it
// blocks: a body committed before the daemon's last look is taken by that
// look; one after it finds the word asleep and must wake the daemon.
TEST_F(bodies_test, sleep_and_wake) {
  applied.clear();
  uint64_t k = __atomic_fetch_add(&table->next_ticket, 1, __ATOMIC_SEQ_CST);
  ASSERT_TRUE(body_claim(table, k));
  ipc_msg q = body_of(body_kind::update, 77, k);
  body_fill(table, k, &q);
  ASSERT_TRUE(ticket_decide(table, k, ring_ready(k)));
  EXPECT_FALSE(bodies_need_wake(table));
  // The last look finds it: the daemon stays awake.
  EXPECT_TRUE(published_bodies_sleep(pub, record, nullptr));
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_EQ(table->bodies_state, uint32_t{BODIES_AWAKE});
  // Nothing left: it sleeps, and a writer that commits now must wake it.
  EXPECT_FALSE(published_bodies_sleep(pub, record, nullptr));
  EXPECT_EQ(table->bodies_state, uint32_t{BODIES_ASLEEP});
  k = __atomic_fetch_add(&table->next_ticket, 1, __ATOMIC_SEQ_CST);
  ASSERT_TRUE(body_claim(table, k));
  q = body_of(body_kind::update, 78, k);
  body_fill(table, k, &q);
  ASSERT_TRUE(ticket_decide(table, k, ring_ready(k)));
  EXPECT_TRUE(bodies_need_wake(table));
  published_bodies_awake(pub);
  EXPECT_EQ(table->bodies_state, uint32_t{BODIES_AWAKE});
  EXPECT_EQ(published_drain_bodies(pub, record, nullptr), 1);
  EXPECT_EQ(applied.back(), 78u);
}

// A body committed after an earlier ticket that is still open goes first
// (the earlier one's writer is concurrent); the earlier one follows at its
// commit, and one that a later commit shows committed is taken before it.
TEST_F(bodies_test, ticket_order) {
  applied.clear();
  uint64_t a = __atomic_fetch_add(&table->next_ticket, 1, __ATOMIC_SEQ_CST);
  uint64_t b = __atomic_fetch_add(&table->next_ticket, 1, __ATOMIC_SEQ_CST);
  uint64_t c = __atomic_fetch_add(&table->next_ticket, 1, __ATOMIC_SEQ_CST);
  for (uint64_t k : {a, b, c}) {
    ASSERT_TRUE(body_claim(table, k));
    ipc_msg q = body_of(body_kind::update, 500 + k, k);
    body_fill(table, k, &q);
  }
  ASSERT_TRUE(ticket_decide(table, b, ring_ready(b)));
  EXPECT_EQ(published_drain_bodies(pub, record, nullptr), 1);
  ASSERT_TRUE(ticket_decide(table, c, ring_ready(c)));
  ASSERT_TRUE(ticket_decide(table, a, ring_ready(a)));
  EXPECT_EQ(published_drain_bodies(pub, record, nullptr), 2);
  EXPECT_EQ(applied, (std::vector<uint64_t>{500 + b, 500 + a, 500 + c}));
  EXPECT_EQ(published_internal::tickets_watermark(pub), c + 1);
}

}  // namespace
