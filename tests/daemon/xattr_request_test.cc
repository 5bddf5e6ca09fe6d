// SPDX-License-Identifier: GPL-2.0-or-later
// Extended-attribute requests: list order and the 1024-byte limit, get, the
// set flags, entries that set creates, remove, and malformed records.
#include <string.h>

#include <gtest/gtest.h>

#include <random>

#include "daemon_util.h"

namespace {

using V = std::vector<std::string>;

// Gives exactly `len` bytes: 10 is "user." and five fill letters, 1 is "u", 0 is the empty string.
// Up to length 5 the fill letter does not show, so two names of the same short length would be
// equal.
std::string name_of_len(size_t len, char fill) {
  std::string s = "user.";
  s += std::string(len > 5 ? len - 5 : 0, fill);
  return s.substr(0, len);
}

}  // namespace

TEST(xattr, list_order_newest_first) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  for (const char* n : {"user.A", "user.B", "user.C"}) ASSERT_EQ(xa_set(&d, 1, 1, n, "v").xa_code, 0);
  EXPECT_EQ(names_of(xa_list(&d, 1, 1)), (V{"user.C", "user.B", "user.A"}));
  // A replace changes the value in place and leaves the name where it was in the list. Only a name
  // that is absent goes in at the head, as user.A does below once it has been removed and set
  // again.
  ASSERT_EQ(xa_set(&d, 1, 1, "user.B", "replaced").xa_code, 0);
  EXPECT_EQ(names_of(xa_list(&d, 1, 1)), (V{"user.C", "user.B", "user.A"}));
  ASSERT_EQ(xa_remove(&d, 1, 1, "user.C").xa_code, 0);
  EXPECT_EQ(names_of(xa_list(&d, 1, 1)), (V{"user.B", "user.A"}));
  ASSERT_EQ(xa_remove(&d, 1, 1, "user.A").xa_code, 0);
  ASSERT_EQ(xa_set(&d, 1, 1, "user.A", "again").xa_code, 0);
  EXPECT_EQ(names_of(xa_list(&d, 1, 1)), (V{"user.A", "user.B"}));
  EXPECT_EQ(value_of(xa_get(&d, 1, 1, "user.B")), "replaced");
  EXPECT_EQ(value_of(xa_get(&d, 1, 1, "user.A")), "again");
}

// Each name costs its length plus one NUL. Three of 300 take 903 bytes; 120 more and a NUL make
// 1024, which fits, but 121 would make 1025. The list then stops there with code 34 and keeps the
// whole names already in the buffer, so `len` is 903 and not 0.
TEST(xattr, list_fills_at_most_1024_bytes) {
  struct {
    std::vector<size_t> lens;  // name lengths, newest first
    int32_t code;
    uint32_t len;
    size_t names;
  } cases[] = {
      {{}, 0, 0, 0},
      {{300, 300, 300, 120}, 0, 1024, 4},  // exactly 1024 with the NULs
      {{300, 300, 300, 121}, 34, 903, 3},  // one byte more
      {{300, 300, 300, 121, 5}, 34, 903, 3},  // the later, shorter one is not tried
      {{1023}, 0, 1024, 1},
      {{1023, 1}, 34, 1024, 1},
      {{600, 500, 2}, 34, 601, 1},
      {{0, 10}, 0, 12, 2},  // the empty name takes one byte
  };
  // Serves as the inode number, so each case starts with a file that has no attributes.
  int file = 0;
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  for (const auto& c : cases) {
    ++file;
    SCOPED_TRACE(file);
    V want;
    // Created oldest first, so the list reads in table order.
    for (size_t i = c.lens.size(); i-- > 0;) {
      // The letter follows the index, so names of equal length differ. With one letter for all,
      // the second name of 300 bytes would replace the first instead of adding an entry.
      std::string n = c.lens[i] == 0 ? "" : name_of_len(c.lens[i], static_cast<char>('a' + i));
      ASSERT_EQ(xa_set(&d, 2, file, n, "").xa_code, 0) << "length " << c.lens[i];
    }
    for (size_t i = 0; i < c.names; ++i)
      want.push_back(c.lens[i] == 0 ? "" : name_of_len(c.lens[i], static_cast<char>('a' + i)));
    ipc_msg m = tarn_msg(OP_LISTXATTR, 2, file);
    // The fill shows which bytes the daemon wrote: from `c.len` on, every byte must come back as
    // 0xee. The 5 and 99 below are leftovers that the reply has to overwrite, even for an empty
    // list, where both fields must be 0.
    memset(m.xa_buf, 0xee, sizeof m.xa_buf);
    m.xa_len = 5;
    m.xa_code = 99;
    ipc_msg r = call(&d, m);
    EXPECT_EQ(r.xa_code, c.code);
    EXPECT_EQ(r.xa_len, c.len);
    EXPECT_EQ(names_of(r), want);
    for (size_t i = c.len; i < XA_BUF_SIZE; ++i)
      ASSERT_EQ(static_cast<unsigned char>(r.xa_buf[i]), 0xee) << "byte " << i << " past the names was written";
  }
}

TEST(xattr, get_returns_whole_value_or_61) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  // The length is given because the value starts with a NUL: built from the bare literal, the
  // string would be empty and the test would not cover binary values.
  std::string bin("\0bin\0ary\xff", 9);
  ASSERT_EQ(xa_set(&d, 3, 1, "user.empty", "").xa_code, 0);
  ASSERT_EQ(xa_set(&d, 3, 1, "user.bin", bin).xa_code, 0);
  ASSERT_EQ(xa_set(&d, 3, 1, "user.big", std::string(1014, 'z')).xa_code, 0);  // 8 + 1 + 1014 = 1023
  ASSERT_EQ(xa_set(&d, 3, 1, "u", std::string(1022, 'y')).xa_code, 0);         // 1 + 1 + 1022 = 1024
  // A lookup must match the whole name, byte for byte: "user.bi" is only the start of a stored
  // name and "USER.BIN" differs in case, so both count as missing.
  struct {
    const char* name;
    int32_t code;
    std::string value;
  } cases[] = {
      {"user.empty", 0, ""},
      {"user.bin", 0, bin},
      {"user.big", 0, std::string(1014, 'z')},
      {"u", 0, std::string(1022, 'y')},
      {"user.missing", 61, ""},
      {"user.bi", 61, ""},
      {"USER.BIN", 61, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipc_msg m = tarn_msg(OP_GETXATTR, 3, 1);
    tarn_set_xattr_buf(&m, c.name, "");
    m.xa_len = 3;  // the client's buffer size is not ours to know
    m.xa_code = 7;
    ipc_msg r = call(&d, m);
    EXPECT_EQ(r.xa_code, c.code);
    // The length is that of the value alone, without name or NUL: 1022 for "u". An empty value and
    // a missing name both give 0, so only the code, 0 or 61, tells them apart.
    EXPECT_EQ(r.xa_len, c.value.size());
    EXPECT_EQ(value_of(r), c.value);
    if (c.code == 61) {  // the name goes back as it came
      EXPECT_STREQ(r.xa_buf, c.name);
    }
  }
}

TEST(xattr, set_flags_on_present_and_absent_names) {
  // Only the exact values 1 (must be absent) and 2 (must be present) restrict a set; all other
  // flags here act like 0. They are not tested as bits: -2 has the bit of 2 set, yet it creates an
  // absent name where 2 fails with 61.
  struct {
    int32_t flags;
    bool present;
    int32_t code;
    const char* after;  // value afterwards; null: absent
  } cases[] = {
      {0, true, 0, "new"},  {1, true, 17, "old"}, {2, true, 0, "new"},  {3, true, 0, "new"},
      {7, true, 0, "new"},  {-1, true, 0, "new"}, {0, false, 0, "new"}, {1, false, 0, "new"},
      {2, false, 61, nullptr}, {3, false, 0, "new"}, {-2, false, 0, "new"},
  };
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  uint64_t ino = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + (c.present ? " present" : " absent"));
    ++ino;
    record(&d, 4, ino, 1, 1, 0100644);
    // A second attribute that stays put, so the list at the end can show where user.n went and
    // that a failed set left the rest alone.
    ASSERT_EQ(xa_set(&d, 4, ino, "user.other", "o").xa_code, 0);
    if (c.present) {
      ASSERT_EQ(xa_set(&d, 4, ino, "user.n", "old").xa_code, 0);
    }
    ipc_msg m = tarn_msg(OP_SETXATTR, 4, ino);
    tarn_set_xattr_buf(&m, "user.n", "new");
    // The field works both ways: flags in the request, result code in the reply.
    m.xa_code = c.flags;
    // Owner and mode differ from the recorded 1 and 0100644, so the stat at the end would show it
    // if a set copied them into the entry.
    m.st.uid = 31;
    m.st.mode = 0020600;
    ipc_msg r = call(&d, m);
    EXPECT_EQ(r.xa_code, c.code);
    EXPECT_EQ(r.xa_len, 0u);
    EXPECT_EQ(r.st.uid, 31u) << "the reply carries the request's st";
    EXPECT_EQ(r.st.mode, 0020600u);
    ipc_msg g = xa_get(&d, 4, ino, "user.n");
    if (c.after) {
      EXPECT_EQ(g.xa_code, 0);
      EXPECT_EQ(value_of(g), c.after);
    } else {
      EXPECT_EQ(g.xa_code, 61);
    }
    // Created after user.other, or inserted at the head: user.n comes first.
    V want = c.after ? V{"user.n", "user.other"} : V{"user.other"};
    EXPECT_EQ(names_of(xa_list(&d, 4, ino)), want);
    // A set never changes a recorded status.
    ipc_msg s = stat_of(&d, 4, ino);
    EXPECT_EQ(s.st.uid, 1u);
    EXPECT_EQ(s.st.mode, 0100644u);
  }
}

TEST(xattr, set_on_unrecorded_file_creates_entry) {
  // An owner or group of NONE32 is stored as 0, while 0xfffffffe, one below it, is an ordinary id
  // and is kept. The conversion is for the entry only: in the first case the reply still carries
  // NONE32 although the stat then gives 0.
  struct {
    int32_t flags;
    uint32_t uid, gid, want_uid, want_gid;
    int32_t code;
    size_t names;
  } cases[] = {
      {0, NONE32, 7, 0, 7, 0, 1},
      {0, 5, NONE32, 5, 0, 0, 1},
      {0, 0xfffffffeu, NONE32, 0xfffffffeu, 0, 0, 1},
      {2, NONE32, NONE32, 0, 0, 61, 0},  // failed replace-only set: the entry stays, empty
      {1, 8, 9, 8, 9, 0, 1},
  };
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--unknown-is-real"}));
  uint64_t ino = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(ino + 1);
    ++ino;
    ipc_msg m = tarn_msg(OP_SETXATTR, 5, ino);
    tarn_set_xattr_buf(&m, "user.s", "val");
    m.xa_code = c.flags;
    m.st.uid = c.uid;
    m.st.gid = c.gid;
    m.st.mode = 0100604;
    m.st.rdev = 17;
    ipc_msg r = call(&d, m);
    EXPECT_EQ(r.xa_code, c.code);
    EXPECT_EQ(r.xa_len, 0u);
    EXPECT_EQ(r.st.uid, c.uid) << "the reply must carry the request's st unchanged";
    EXPECT_EQ(r.st.gid, c.gid);
    // With --unknown-is-real a stat of an unrecorded file would echo 4321.
    ipc_msg s = stat_of(&d, 5, ino);
    EXPECT_EQ(s.st.uid, c.want_uid);
    EXPECT_EQ(s.st.gid, c.want_gid);
    EXPECT_EQ(s.st.mode, 0100604u);
    EXPECT_EQ(s.st.rdev, 17u);
    // An entry without attributes lists as a success with no names, so the failed replace-only set
    // is told from the others by the name count, not by the code.
    ipc_msg l = xa_list(&d, 5, ino);
    EXPECT_EQ(l.xa_code, 0);
    EXPECT_EQ(names_of(l).size(), c.names);
  }
}

TEST(xattr, remove_and_unlink) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  record(&d, 6, 1, 1000, 50, 0100644);
  ASSERT_EQ(xa_set(&d, 6, 1, "user.only", "x").xa_code, 0);
  ipc_msg r = xa_remove(&d, 6, 1, "user.only");
  EXPECT_EQ(r.xa_code, 0);
  EXPECT_EQ(r.xa_len, 0u);
  // The second remove finds the entry but no such name, and gets the same 61 as for a file that
  // was never recorded.
  r = xa_remove(&d, 6, 1, "user.only");
  EXPECT_EQ(r.xa_code, 61);
  EXPECT_EQ(r.xa_len, 0u);
  // The entry outlives its last attribute.
  EXPECT_EQ(stat_of(&d, 6, 1).st.uid, 1000u);
  ipc_msg l = xa_list(&d, 6, 1);
  EXPECT_EQ(l.xa_code, 0);
  EXPECT_EQ(l.xa_len, 0u);

  ASSERT_EQ(xa_set(&d, 6, 2, "user.a", "1").xa_code, 0);
  ASSERT_EQ(xa_set(&d, 6, 2, "user.b", "2").xa_code, 0);
  ipc_msg u = tarn_msg(OP_UNLINK, 6, 2);
  // With a link count of 1 the unlink drops the entry and both attributes with it.
  u.st.nlink = 1;
  send1(&d, u);
  EXPECT_FALSE(recorded(&d, 6, 2));
  // The same inode number again, as for a new file: only user.c may show up, nothing left from the
  // entry that was dropped.
  ASSERT_EQ(xa_set(&d, 6, 2, "user.c", "3").xa_code, 0);
  EXPECT_EQ(names_of(xa_list(&d, 6, 2)), V{"user.c"});
}

TEST(xattr, list_get_remove_of_unrecorded_file_store_nothing) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  // For an unrecorded file a list succeeds with nothing in it, while get and remove answer 61.
  // None of the three may create an entry, which is checked after all of them have run.
  ipc_msg l = xa_list(&d, 7, 1);
  EXPECT_EQ(l.xa_code, 0);
  EXPECT_EQ(l.xa_len, 0u);
  ipc_msg g = xa_get(&d, 7, 1, "user.x");
  EXPECT_EQ(g.xa_code, 61);
  EXPECT_EQ(g.xa_len, 0u);
  ipc_msg r = xa_remove(&d, 7, 1, "user.x");
  EXPECT_EQ(r.xa_code, 61);
  EXPECT_EQ(r.xa_len, 0u);
  EXPECT_FALSE(recorded(&d, 7, 1));
  expect_no_stray_reply(&d);
}

TEST(xattr, debug_traces) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug"}));
  // The startup output has to be there before `run` takes its first offset, or it would be counted
  // as part of the first request's trace.
  ASSERT_TRUE(tarnd_stderr_has(&d, "TARNWICK: msg="));
  // Sends one request and returns what it added to the daemon's stderr, after checking and cutting
  // off the common "received message" line. The calls below share one file and build on each
  // other, so their order matters.
  auto run = [&](uint32_t op, const std::string& name, const std::string& value, int32_t flags) {
    ipc_msg m = tarn_msg(op, 8, 1);
    tarn_set_xattr_buf(&m, name, value);
    m.xa_code = flags;
    m.st.mode = 0100644;
    size_t at = tarnd_stderr(&d).size();
    ipc_msg r;
    EXPECT_TRUE(raw_call(&d, m, &r));  // names no asker: the plain trace line
    std::string err = stderr_since(&d, at);
    std::string recv = "TARNWICK: r=1088, received message type=1, message=" + std::to_string(op) + "\n";
    EXPECT_EQ(err.substr(0, recv.size()), recv);
    // Clamped because substr throws when the start lies past the end; a trace that is too short
    // gives an empty string and a plain mismatch instead.
    return err.substr(recv.size() < err.size() ? recv.size() : err.size());
  };
  const std::string unknown = "TARNWICK:    (previously unknown)\n";
  EXPECT_EQ(run(OP_LISTXATTR, "", "", 0), "TARNWICK: process listxattr\n" + unknown);
  EXPECT_EQ(run(OP_GETXATTR, "user.a", "", 0), "TARNWICK: process getxattr key = user.a\n" + unknown);
  EXPECT_EQ(run(OP_REMOVEXATTR, "user.a", "", 0), "TARNWICK: process removexattr key = user.a\n" + unknown);
  stat_rec st{};
  st.dev = 8;
  st.ino = 1;
  st.mode = 0100644;
  // The failed replace still creates the entry, with the stat from the request, but no attribute.
  // That is why the next set no longer prints "previously unknown" and reports "Inserted".
  EXPECT_EQ(run(OP_SETXATTR, "user.a", "va\0lue", 2),
            "TARNWICK: process setxattr key = user.a\n" + unknown +
                "TARNWICK: insert_or_overwrite unknown stat:\n" + tarn_trace_line(st) +
                "TARNWICK:    Replace requested but no previous entry found\n");
  EXPECT_EQ(run(OP_SETXATTR, "user.a", std::string("va\0lue", 6), 0),
            "TARNWICK: process setxattr key = user.a\nTARNWICK:    Inserted\n");
  EXPECT_EQ(run(OP_SETXATTR, "user.a", "x", 1), "TARNWICK: process setxattr key = user.a\nTARNWICK:    Already exists\n");
  EXPECT_EQ(run(OP_SETXATTR, "user.a", std::string("va\0lue", 6), 0),
            "TARNWICK: process setxattr key = user.a\nTARNWICK:    Replaced\n");
  EXPECT_EQ(run(OP_LISTXATTR, "", "", 0), "TARNWICK: process listxattr\nTARNWICK: (previously known): xattr=user.a\n");
  // The stored value is six bytes, but the trace prints it only up to its NUL, hence "va".
  EXPECT_EQ(run(OP_GETXATTR, "user.a", "", 0),
            "TARNWICK: process getxattr key = user.a\nTARNWICK: (previously known): va\n");
  EXPECT_EQ(run(OP_REMOVEXATTR, "user.a", "", 0),
            "TARNWICK: process removexattr key = user.a\nTARNWICK: (previously known): va\n");
  // The entry is still there, but without attributes the list trace says "previously unknown" all
  // the same.
  EXPECT_EQ(run(OP_LISTXATTR, "", "", 0), "TARNWICK: process listxattr\n" + unknown);
}

// Agreed: a set outside the record's limits gets one reply with an error and
// changes nothing; so does a get or remove whose name has no NUL.
TEST(xattr, malformed_records_are_refused) {
  // A missing NUL gives 34 whatever the length, even 0, so it is judged before a length that is
  // too short. With a NUL, "user.a" needs 7 bytes: 6 and 0 cannot hold it and give 22, and
  // anything over 1024 gives 34. The two huge lengths would be negative as signed numbers and must
  // still count as too long.
  struct {
    uint32_t op;
    bool nul;  // false: xa_buf is 1024 bytes without a NUL
    uint32_t len;
    int32_t code;
  } cases[] = {
      {OP_SETXATTR, false, 1024, 34},     {OP_SETXATTR, false, 10, 34},
      {OP_SETXATTR, false, 0, 34},        {OP_SETXATTR, true, 6, 22},
      {OP_SETXATTR, true, 0, 22},         {OP_SETXATTR, true, 1025, 34},
      {OP_SETXATTR, true, 2000, 34},      {OP_SETXATTR, true, 0xffffffffu, 34},
      {OP_SETXATTR, true, 0x80000005u, 34}, {OP_GETXATTR, false, 5, 34},
      {OP_REMOVEXATTR, false, 5, 34},
  };
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  record(&d, 9, 1, 1000, 50, 0100644);
  ASSERT_EQ(xa_set(&d, 9, 1, "user.a", "keep").xa_code, 0);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    for (uint64_t ino : {1, 2}) {  // recorded, unrecorded
      ipc_msg m = tarn_msg(c.op, 9, ino);
      if (c.nul) {
        tarn_set_xattr_buf(&m, "user.a", "changed");
        memset(m.xa_buf + 15, 'q', sizeof m.xa_buf - 15);
      } else {
        memset(m.xa_buf, 'a', sizeof m.xa_buf);
        // The buffer begins with a name that exists but runs on without an end, so a get or remove
        // must not take it for user.a.
        memcpy(m.xa_buf, "user.a", 6);
      }
      m.xa_len = c.len;
      m.xa_code = 0;
      ipc_msg r = call(&d, m);
      EXPECT_EQ(r.xa_code, c.code) << "ino " << ino;
      EXPECT_EQ(names_of(xa_list(&d, 9, 1)), V{"user.a"});
      EXPECT_EQ(value_of(xa_get(&d, 9, 1, "user.a")), "keep");
      EXPECT_FALSE(recorded(&d, 9, 2)) << "a refused request created an entry";
    }
  }
  expect_no_stray_reply(&d);
  EXPECT_EQ(stat_of(&d, 9, 1).st.uid, 1000u);
}

TEST(xattr, hostile_records_each_get_one_reply) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ASSERT_EQ(xa_set(&d, 10, 1, "user.sane", "sane").xa_code, 0);
  // A fixed seed, so that a failing record number means the same record when the test is run
  // again.
  std::mt19937 gen(20240611);
  const uint32_t ops[] = {OP_LISTXATTR, OP_GETXATTR, OP_SETXATTR, OP_REMOVEXATTR};
  int lost = 0;
  for (int i = 0; i < 3000; ++i) {
    // Inodes 2 to 7 only; file 1 is left out so that its attribute can be checked at the end.
    ipc_msg m = tarn_msg(ops[gen() % 4], 10, 2 + gen() % 6);
    // Varies how dense the NULs are: 1 makes every byte a NUL, while near 2000 most of them come
    // from the random byte itself, about one in 256.
    int nul_every = 1 + static_cast<int>(gen() % 2000);
    for (size_t j = 0; j < sizeof m.xa_buf; ++j)
      m.xa_buf[j] = static_cast<int>(gen() % static_cast<unsigned>(nul_every)) == 0 ? '\0' : static_cast<char>(gen());
    // Lengths over the whole 32-bit range, then 0 to 1099, then 1020 to 1029, close around the
    // limit of 1024.
    switch (gen() % 3) {
      case 0: m.xa_len = static_cast<uint32_t>(gen()); break;
      case 1: m.xa_len = gen() % 1100; break;
      default: m.xa_len = 1020 + gen() % 10; break;
    }
    m.xa_code = static_cast<int32_t>(gen() % 5) - 1;
    m.st.uid = static_cast<uint32_t>(gen());
    // A call without an answer is counted and the loop goes on, unless the daemon has exited: then
    // the test stops at once and names the record.
    if (client_call(&d.conn, &m, TARN_CALL_MS) != 0) {
      ++lost;
      ASSERT_EQ(tarnd_wait(&d, 10), -1) << "the daemon died at record " << i << ": " << tarnd_stderr(&d);
    }
  }
  EXPECT_EQ(lost, 0);
  expect_no_stray_reply(&d);
  EXPECT_EQ(value_of(xa_get(&d, 10, 1, "user.sane")), "sane");
  EXPECT_EQ(tarnd_wait(&d, 10), -1);
}
