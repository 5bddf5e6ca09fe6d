// SPDX-License-Identifier: GPL-2.0-or-later
// The entry table: hash, chain order, reuse of equal keys, erasure at every
// position of a chain, and the walk across buckets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "daemon/daemon.h"
#include "db/db.h"
#include "db/xattr.h"

namespace {

// The table under test; static, so that its blocks stay reachable.
db t;

// Zeroes the whole record before setting fields, so a later memcmp over the full struct also
// compares the bytes no test sets. The gid is derived as uid + 1, which lets a swap of the two
// show up: uid 1000 is traced as own=(1000,1001).
stat_rec rec(uint64_t dev, uint64_t ino, uint32_t uid = 0, uint32_t mode = 0100644) {
  stat_rec s;
  memset(&s, 0, sizeof s);
  s.dev = dev;
  s.ino = ino;
  s.uid = uid;
  s.gid = uid + 1;
  s.mode = mode;
  s.nlink = 1;
  s.rdev = 0;
  return s;
}

// The chain of one bucket, head to tail, as (dev, ino) pairs.
std::vector<std::pair<uint64_t, uint64_t>> chain(uint32_t bucket) {
  std::vector<std::pair<uint64_t, uint64_t>> v;
  for (db_entry* e = t.buckets[bucket]; e; e = e->next) v.emplace_back(uint64_t{e->st.dev}, uint64_t{e->st.ino});
  return v;
}

std::vector<db_entry*> walk() {
  std::vector<db_entry*> v;
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
    v.push_back(e);
    if (v.size() > 100000) break;  // a cycle would never end
  }
  return v;
}

// The length passed leaves out the terminating NUL. A failed ASSERT_NE returns from this helper
// only; the calling test goes on.
void add_xattr(db_entry* e, const char* name, const char* value) {
  ASSERT_NE(xattr_add(&e->xattrs, name, value, static_cast<uint32_t>(strlen(value))), nullptr);
}

class db_test : public ::testing::Test {
 protected:
  void SetUp() override {
    db_clear(t);
  }
  void TearDown() override {
    // Released one by one: db_clear alone would leave them to the leak checker.
    while (db_entry* e = db_next(t, nullptr)) db_erase(t, e);
    db_clear(t);
  }
};

// Keys that all land in bucket 5: ino + 10009k with dev 0, and dev 1 with
// 8328 + 1686 = 10014 = 10009 + 5.
constexpr uint64_t B5_A[2] = {0, 5};
constexpr uint64_t B5_B[2] = {0, 5 + 10009};
constexpr uint64_t B5_C[2] = {1, 1686};
constexpr uint64_t B5_D[2] = {0, 5 + 2 * 10009};

}  // namespace

// The expected values pin the hash as (dev * 8328 + ino) in wrapping 64-bit arithmetic, then
// modulo 10009. For 2051 and 131074 the sum is 17211802 = 1719 * 10009 + 6331. The large values
// catch a change to narrower or wider arithmetic.
TEST(db_hash, values) {
  struct {
    uint64_t dev, ino;
    uint32_t want;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 8328},
      {0, 10009, 0},
      {0, 10008, 10008},
      {2051, 131074, 6331},
      {1ull << 61, 0, 0},  // 2^61 * 8328 wraps to 0 (exact arithmetic: 1654)
      {~0ull, 8328, 0},    // -8328 + 8328 wraps to 0
      {1, 1686, 5},
      {0, ~0ull, static_cast<uint32_t>(~0ull % 10009)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db_hash(c.dev, c.ino), c.want) << "dev " << c.dev << " ino " << c.ino;
}

TEST_F(db_test, chain_keeps_insertion_order_in_one_bucket) {
  for (auto k : {B5_A, B5_B, B5_C, B5_D}) ASSERT_EQ(db_hash(k[0], k[1]), 5u);
  db_insert(t, rec(B5_C[0], B5_C[1]), 0);
  db_insert(t, rec(B5_A[0], B5_A[1]), 0);
  db_insert(t, rec(B5_D[0], B5_D[1]), 0);
  db_insert(t, rec(B5_B[0], B5_B[1]), 0);
  using P = std::pair<uint64_t, uint64_t>;
  std::vector<P> want{{1, 1686}, {0, 5}, {0, 5 + 2 * 10009}, {0, 5 + 10009}};
  EXPECT_EQ(chain(5), want);
  EXPECT_EQ(db_count(t), 4u);
  for (const auto& k : want) {
    db_entry* e = db_find(t, k.first, k.second, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->st.dev, k.first);
    EXPECT_EQ(e->st.ino, k.second);
  }
  EXPECT_EQ(db_find(t, 0, 5 + 3 * 10009, 0), nullptr);
  EXPECT_EQ(db_find(t, 0, 5, 1), nullptr);
}

TEST_F(db_test, insert_with_equal_key_reuses_entry_in_place_and_empties_attributes) {
  db_insert(t, rec(B5_A[0], B5_A[1], 10), 0);
  db_insert(t, rec(B5_B[0], B5_B[1], 20), 0);
  db_insert(t, rec(B5_C[0], B5_C[1], 30), 0);
  db_entry* mid = db_find(t, B5_B[0], B5_B[1], 0);
  ASSERT_NE(mid, nullptr);
  add_xattr(mid, "user.a", "1");
  add_xattr(mid, "user.b", "2");

  stat_rec n = rec(B5_B[0], B5_B[1], 99, 020600);
  n.rdev = 0x0801;
  n.nlink = 7;
  db_insert(t, n, 0);

  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(chain(5), (std::vector<P>{{0, 5}, {0, 5 + 10009}, {1, 1686}}));
  EXPECT_EQ(db_count(t), 3u);
  db_entry* e = db_find(t, B5_B[0], B5_B[1], 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(memcmp(&e->st, &n, sizeof n), 0);
  EXPECT_EQ(e->xattrs, nullptr);
  EXPECT_EQ(e->origin, 0u);
}

TEST_F(db_test, insert_or_overwrite_keeps_attributes_and_place) {
  db_insert(t, rec(B5_A[0], B5_A[1], 10), 0);
  db_insert(t, rec(B5_B[0], B5_B[1], 20), 0);
  db_insert(t, rec(B5_C[0], B5_C[1], 30), 0);
  db_entry* mid = db_find(t, B5_B[0], B5_B[1], 0);
  ASSERT_NE(mid, nullptr);
  add_xattr(mid, "user.a", "1");

  stat_rec n = rec(B5_B[0], B5_B[1], 77, 0100600);
  n.nlink = 3;
  n.rdev = 12;
  testing::internal::CaptureStderr();
  db_entry* got = insert_or_overwrite(t, n, 0, false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");

  db_entry* e = db_find(t, B5_B[0], B5_B[1], 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(got, e);
  EXPECT_EQ(memcmp(&e->st, &n, sizeof n), 0);
  ASSERT_NE(e->xattrs, nullptr);
  EXPECT_STREQ(e->xattrs->name, "user.a");
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(chain(5), (std::vector<P>{{0, 5}, {0, 5 + 10009}, {1, 1686}}));
}

TEST_F(db_test, insert_or_overwrite_of_new_key_appends_and_traces_only_under_debug) {
  db_insert(t, rec(B5_A[0], B5_A[1]), 0);
  testing::internal::CaptureStderr();
  insert_or_overwrite(t, rec(B5_C[0], B5_C[1], 5), 0, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  stat_rec s = rec(0x803, 0x2a, 1000, 0100644);
  s.nlink = 2;
  s.rdev = 9;
  testing::internal::CaptureStderr();
  insert_or_overwrite(t, s, 0, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "TARNWICK: insert_or_overwrite unknown stat:\n"
            "dev:ino=(803:42), mode=0100644, own=(1000,1001), nlink=2, rdev=9\n");
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(chain(5), (std::vector<P>{{0, 5}, {1, 1686}}));
}

// Erasing at each position of a chain of three, then inserting again: the new
// entry must go behind the true tail.
TEST_F(db_test, erase_at_every_position_then_insert_appends_at_tail) {
  using P = std::pair<uint64_t, uint64_t>;
  struct {
    const char* what;
    int erase;  // index into A, B, C
    std::vector<P> left;
  } cases[] = {
      {"head", 0, {{0, 5 + 10009}, {1, 1686}}},
      {"middle", 1, {{0, 5}, {1, 1686}}},
      {"tail", 2, {{0, 5}, {0, 5 + 10009}}},
  };
  const uint64_t* keys[3] = {B5_A, B5_B, B5_C};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    while (db_entry* e = db_next(t, nullptr)) db_erase(t, e);
    for (auto k : keys) db_insert(t, rec(k[0], k[1]), 0);
    db_entry* e = db_find(t, keys[c.erase][0], keys[c.erase][1], 0);
    ASSERT_NE(e, nullptr);
    add_xattr(e, "user.x", "value");
    db_erase(t, e);
    EXPECT_EQ(chain(5), c.left);
    EXPECT_EQ(db_find(t, keys[c.erase][0], keys[c.erase][1], 0), nullptr);
    EXPECT_EQ(db_count(t), 2u);
    db_insert(t, rec(B5_D[0], B5_D[1]), 0);
    std::vector<P> want = c.left;
    want.emplace_back(B5_D[0], B5_D[1]);
    EXPECT_EQ(chain(5), want);
    // The erased key comes back as a new entry at the tail.
    db_insert(t, rec(keys[c.erase][0], keys[c.erase][1]), 0);
    want.emplace_back(keys[c.erase][0], keys[c.erase][1]);
    EXPECT_EQ(chain(5), want);
    EXPECT_EQ(walk().size(), 4u);
  }
}

TEST_F(db_test, erase_only_entry_empties_bucket_and_insert_makes_new_head) {
  db_insert(t, rec(B5_A[0], B5_A[1]), 0);
  db_entry* e = db_find(t, B5_A[0], B5_A[1], 0);
  ASSERT_NE(e, nullptr);
  db_erase(t, e);
  EXPECT_EQ(t.buckets[5], nullptr);
  EXPECT_EQ(db_count(t), 0u);
  EXPECT_EQ(db_next(t, nullptr), nullptr);
  db_insert(t, rec(B5_C[0], B5_C[1]), 0);
  db_insert(t, rec(B5_B[0], B5_B[1]), 0);
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(chain(5), (std::vector<P>{{1, 1686}, {0, 5 + 10009}}));
}

TEST_F(db_test, walk_goes_through_buckets_in_order_and_survives_erasures) {
  EXPECT_EQ(db_next(t, nullptr), nullptr);
  // Buckets 10008, 0, 5 (three deep), 9000, inserted out of order.
  db_insert(t, rec(0, 10008), 0);
  db_insert(t, rec(B5_A[0], B5_A[1]), 0);
  db_insert(t, rec(0, 9000), 0);
  db_insert(t, rec(0, 0), 0);
  db_insert(t, rec(B5_B[0], B5_B[1]), 0);
  db_insert(t, rec(B5_C[0], B5_C[1]), 0);
  using P = std::pair<uint64_t, uint64_t>;
  auto keys = [] {
    std::vector<P> v;
    for (db_entry* e : walk()) v.emplace_back(uint64_t{e->st.dev}, uint64_t{e->st.ino});
    return v;
  };
  EXPECT_EQ(keys(), (std::vector<P>{{0, 0}, {0, 5}, {0, 5 + 10009}, {1, 1686}, {0, 9000}, {0, 10008}}));
  // The last entry of the last bucket ends the walk.
  EXPECT_EQ(db_next(t, db_find(t, 0, 10008, 0)), nullptr);

  db_erase(t, db_find(t, 0, 0, 0));
  db_erase(t, db_find(t, B5_B[0], B5_B[1], 0));
  EXPECT_EQ(keys(), (std::vector<P>{{0, 5}, {1, 1686}, {0, 9000}, {0, 10008}}));
  db_erase(t, db_find(t, 0, 10008, 0));
  db_erase(t, db_find(t, 0, 9000, 0));
  EXPECT_EQ(keys(), (std::vector<P>{{0, 5}, {1, 1686}}));
  // The tail of bucket 5 with every later bucket empty.
  EXPECT_EQ(db_next(t, db_find(t, B5_C[0], B5_C[1], 0)), nullptr);
  EXPECT_EQ(db_count(t), 2u);
}

TEST_F(db_test, entries_differing_only_in_origin_are_distinct) {
  db_insert(t, rec(7, 8, 100), 0);
  db_insert(t, rec(7, 8, 200), 3);
  db_insert(t, rec(7, 8, 300), 0xffffffffu);
  EXPECT_EQ(db_count(t), 3u);
  uint32_t b = db_hash(7, 8);
  int n = 0;
  for (db_entry* e = t.buckets[b]; e; e = e->next) ++n;
  EXPECT_EQ(n, 3);
  struct {
    uint32_t origin, uid;
  } cases[] = {{0, 100}, {3, 200}, {0xffffffffu, 300}};
  for (const auto& c : cases) {
    db_entry* e = db_find(t, 7, 8, c.origin);
    ASSERT_NE(e, nullptr) << c.origin;
    EXPECT_EQ(e->origin, c.origin);
    EXPECT_EQ(e->st.uid, c.uid);
  }
  EXPECT_EQ(db_find(t, 7, 8, 1), nullptr);
  // Overwriting one origin leaves the others.
  insert_or_overwrite(t, rec(7, 8, 400), 3, false);
  EXPECT_EQ(db_find(t, 7, 8, 0)->st.uid, 100u);
  EXPECT_EQ(db_find(t, 7, 8, 3)->st.uid, 400u);
  db_erase(t, db_find(t, 7, 8, 0));
  EXPECT_EQ(db_find(t, 7, 8, 0), nullptr);
  ASSERT_NE(db_find(t, 7, 8, 3), nullptr);
  ASSERT_NE(db_find(t, 7, 8, 0xffffffffu), nullptr);
}

TEST_F(db_test, many_entries_all_found_and_walked_once) {
  // Enough to give every bucket several entries.
  const uint64_t n = 40000;
  for (uint64_t i = 0; i < n; ++i) db_insert(t, rec(i % 3, i * 7919), 0);
  EXPECT_EQ(db_count(t), n);
  std::vector<db_entry*> v = walk();
  EXPECT_EQ(v.size(), n);
  uint32_t last = 0;
  for (db_entry* e : v) {
    uint32_t h = db_hash(e->st.dev, e->st.ino);
    ASSERT_GE(h, last);
    last = h;
  }
  for (uint64_t i = 0; i < n; i += 2) db_erase(t, db_find(t, i % 3, i * 7919, 0));
  EXPECT_EQ(db_count(t), n / 2);
  EXPECT_EQ(walk().size(), n / 2);
  for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(db_find(t, i % 3, i * 7919, 0) != nullptr, i % 2 == 1) << i;
}
