// SPDX-License-Identifier: GPL-2.0-or-later
// Stat queries and the one-way updates (chown, chmod, mknod, unlink).
#include <string.h>

#include <gtest/gtest.h>

#include "daemon_util.h"

namespace {

// A request whose every byte is distinctive, so that a reply shows what the
// daemon touched.
ipc_msg loud_stat(uint64_t dev, uint64_t ino) {
  // The values differ from what the daemon would put in their place: 7 and 8 are neither 0 nor the
  // recorded ids, the type is a character device, and the link count 9 occurs in no record here. A
  // field the daemon overwrites therefore shows up in the comparison.
  ipc_msg m = tarn_msg(OP_STAT, dev, ino);
  m.mtype = 42;
  m.opaque[0] = 0xdeadbeef;
  m.opaque[1] = 0xfeedface;
  m.st.uid = 7;
  m.st.gid = 8;
  m.st.mode = 0020666;
  m.st.rdev = 99;
  m.st.nlink = 9;
  m.xa_len = 33;
  // The pattern starts 1, 8, 15 and wraps within a byte. As 7 is odd, no value comes back within
  // 256 bytes, so a shifted or partly cleared buffer is noticed as well.
  for (size_t i = 0; i < sizeof m.xa_buf; ++i) m.xa_buf[i] = static_cast<char>(i * 7 + 1);
  m.xa_code = -5;
  m.origin = 77;
  return m;
}

// Compares field by field so that a failure names the field that differs. The attribute buffer is
// compared over its whole size, not just the first xa_len bytes, because a stat must hand back
// even the unused part.
void expect_same_record(const ipc_msg& got, const ipc_msg& want) {
  EXPECT_EQ(got.mtype, want.mtype);
  EXPECT_EQ(got.op, want.op);
  EXPECT_EQ(got.opaque[0], want.opaque[0]);
  EXPECT_EQ(got.opaque[1], want.opaque[1]);
  EXPECT_EQ(got.st.uid, want.st.uid);
  EXPECT_EQ(got.st.gid, want.st.gid);
  EXPECT_EQ(got.st.ino, want.st.ino);
  EXPECT_EQ(got.st.dev, want.st.dev);
  EXPECT_EQ(got.st.rdev, want.st.rdev);
  EXPECT_EQ(got.st.mode, want.st.mode);
  EXPECT_EQ(got.st.nlink, want.st.nlink);
  EXPECT_EQ(got.xa_len, want.xa_len);
  EXPECT_EQ(got.xa_code, want.xa_code);
  EXPECT_EQ(got.origin, want.origin);
  EXPECT_EQ(memcmp(got.xa_buf, want.xa_buf, sizeof got.xa_buf), 0) << "xa_buf changed";
}

}  // namespace

// The expected reply is built from the request itself, and just the fields the daemon may change
// are then edited. For an unrecorded file these are the ids, which become 0, or with
// --unknown-is-real stay the client's 7 and 8. A recorded file gets its stored uid, gid, mode and
// rdev whether or not the option is given.
TEST(stat, reply_for_recorded_and_unrecorded_files) {
  struct {
    bool recorded;
    bool unknown_is_real;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recorded ? "recorded" : "unrecorded") + (c.unknown_is_real ? ", --unknown-is-real" : ""));
    // The option is fixed at start-up, so each case needs a daemon of its own, which also begins
    // without any records.
    tarnd_proc d;
    std::vector<std::string> args;
    if (c.unknown_is_real) args.push_back("--unknown-is-real");
    ASSERT_TRUE(tarnd_up(&d, args));
    if (c.recorded) record(&d, 0x803, 0x1234, 1000, 50, 0100640, 0x1234);
    ipc_msg m = loud_stat(0x803, 0x1234);
    ipc_msg r;
    ASSERT_TRUE(raw_call(&d, m, &r));
    ipc_msg want = m;
    // Two fields change in every case: the request goes out with type 42 and comes back as type 1,
    // and origin is returned as 0 instead of the 77 sent.
    want.mtype = 1;
    want.origin = 0;
    if (c.recorded) {
      // The whole recorded mode, also of another file type; nlink stays the client's.
      want.st.uid = 1000;
      want.st.gid = 50;
      want.st.mode = 0100640;
      want.st.rdev = 0x1234;
    } else if (!c.unknown_is_real) {
      want.st.uid = 0;
      want.st.gid = 0;
    }
    expect_same_record(r, want);
    // raw_call took one reply; a second one left in the queue could be mistaken for the answer to
    // a later request.
    EXPECT_TRUE(no_reply(&d, 50));
    EXPECT_EQ(tarnd_stderr(&d), "");
  }
}

TEST(stat, debug_traces) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug"}));
  // The start-up traces have to be out before an offset into standard error is taken, or they
  // would be counted as output of the first request.
  ASSERT_TRUE(tarnd_stderr_has(&d, "TARNWICK: msg="));
  // Unrecorded: the trace shows the client's ids, before they become 0.
  ipc_msg m = loud_stat(0x803, 0x10);
  m.st.uid = 4294967295u;  // printed as a long, not as -1
  size_t at = tarnd_stderr(&d).size();
  ipc_msg r;
  ASSERT_TRUE(raw_call(&d, m, &r));
  // Copied from the request, not from the reply, since the trace is written with the ids still as
  // the client sent them.
  stat_rec sent = m.st;
  std::string want = "TARNWICK: r=1088, received message type=42, message=3\n"
                     "TARNWICK: process stat oldstate=" + tarn_trace_line(sent) +
                     "TARNWICK:    (previously unknown)\n";
  EXPECT_EQ(stderr_since(&d, at), want);

  // Recorded (a huge ino shows as a negative %lli).
  const uint64_t ino = 0xfffffffffffffff0ull;
  // This chown creates the entry. It carries nlink 1 while the later stat carries 9, which lets
  // the trace show whose link count is used.
  ipc_msg c = tarn_msg(OP_CHOWN, 0xabcdef, ino);
  c.st.uid = 1000;
  c.st.gid = 50;
  c.st.mode = 0100640;
  c.st.rdev = 3;
  c.st.nlink = 1;
  send1(&d, c);
  m = loud_stat(0xabcdef, ino);
  // The chown has no reply to wait for. This first stat is answered after the chown has been
  // handled, so the offset taken next lies behind the traces of both, and the second, identical
  // stat is the one compared.
  ASSERT_TRUE(raw_call(&d, m, &r));
  at = tarnd_stderr(&d).size();
  ASSERT_TRUE(raw_call(&d, m, &r));
  // The faked record is the client's own with four fields replaced from the entry; dev, ino and
  // nlink remain those of the request.
  stat_rec fake = m.st;
  fake.uid = 1000;
  fake.gid = 50;
  fake.mode = 0100640;
  fake.rdev = 3;
  want = "TARNWICK: r=1088, received message type=42, message=3\n"
         "TARNWICK: process stat oldstate=" + tarn_trace_line(m.st) +
         "TARNWICK: (previously known): fake=" + tarn_trace_line(fake);
  EXPECT_EQ(stderr_since(&d, at), want);
  // This checks the expected text, not the daemon's output again. Both sides above rely on
  // tarn_trace_line, and the literal pins its format: dev in hex, ino as signed decimal
  // (0xfffffffffffffff0 gives -16), mode in octal, and nlink 9 from the client.
  EXPECT_NE(want.find("dev:ino=(abcdef:-16), mode=0100640, own=(1000,50), nlink=9, rdev=3\n"), std::string::npos);
}

TEST(updates, chown_of_recorded_file_honours_minus_one) {
  // NONE32 leaves the id on its side alone, each side independently: {NONE32, 7} on a file owned
  // by 1000,50 gives 1000,7. The neighbouring value 0xfffffffe is an ordinary id and is stored as
  // it is.
  struct {
    uint32_t uid, gid, want_uid, want_gid;
  } cases[] = {
      {NONE32, NONE32, 1000, 50}, {NONE32, 7, 1000, 7}, {7, NONE32, 7, 50},
      {0, 0, 0, 0},               {0xfffffffeu, 0xfffffffeu, 0xfffffffeu, 0xfffffffeu},
  };
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  uint64_t ino = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + "," + std::to_string(c.gid));
    // A fresh inode for each case keeps them independent although they share one daemon.
    ++ino;
    record(&d, 1, ino, 1000, 50, 0100640, 0x55);
    ipc_msg m = tarn_msg(OP_CHOWN, 1, ino);
    m.st.uid = c.uid;
    m.st.gid = c.gid;
    m.st.mode = 0020777;  // chown must not touch the mode or rdev
    m.st.rdev = 0x99;
    send1(&d, m);
    ipc_msg r = stat_of(&d, 1, ino);
    EXPECT_EQ(r.st.uid, c.want_uid);
    EXPECT_EQ(r.st.gid, c.want_gid);
    EXPECT_EQ(r.st.mode, 0100640u);
    EXPECT_EQ(r.st.rdev, 0x55u);
  }
  // Updates are one-way. A reply to one of them would stay in the queue and upset the next client
  // that waits for an answer.
  expect_no_stray_reply(&d);
  EXPECT_EQ(tarnd_stderr(&d), "");
}

TEST(updates, chown_of_unrecorded_file_creates_entry) {
  // With no earlier owner to keep, NONE32 is stored as 0, so {1000, NONE32} becomes 1000,0. The
  // daemon runs with --unknown-is-real to show that the option does not alter this.
  struct {
    uint32_t uid, gid, want_uid, want_gid;
  } cases[] = {{1000, NONE32, 1000, 0}, {NONE32, NONE32, 0, 0}, {NONE32, 5, 0, 5}, {5, 6, 5, 6}, {0xfffffffeu, 1, 0xfffffffeu, 1}};
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--unknown-is-real"}));
  uint64_t ino = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + "," + std::to_string(c.gid));
    ++ino;
    ipc_msg m = tarn_msg(OP_CHOWN, 2, ino);
    m.st.uid = c.uid;
    m.st.gid = c.gid;
    // Unlike a chown of a recorded file, this one takes mode and rdev from the request, because
    // there is no entry yet to supply them.
    m.st.mode = 0060600;
    m.st.rdev = 0x0801;
    m.st.nlink = 4;
    send1(&d, m);
    ipc_msg r = stat_of(&d, 2, ino);
    EXPECT_EQ(r.st.uid, c.want_uid);
    EXPECT_EQ(r.st.gid, c.want_gid);
    EXPECT_EQ(r.st.mode, 0060600u);
    EXPECT_EQ(r.st.rdev, 0x0801u);
  }
  expect_no_stray_reply(&d);
}

// Root's chown (the request says so) drops privilege as Linux does; a plain
// chown request keeps mode and attributes.
TEST(updates, chown_marked_as_roots_drops_set_id_bits_and_capability) {
  // The set-UID bit goes from any marked non-directory, the set-GID bit only where group execute
  // is set: 0106755 becomes 0100755, but 0102745 keeps its 02000 because its group digit is 4. The
  // capability is dropped even in that row, where the mode does not change.
  struct {
    uint32_t mode;
    bool marked;
    uint32_t want_mode;
    bool cap_kept;
  } cases[] = {
      {0104755, true, 0100755, false},  {0106755, true, 0100755, false},
      {0102745, true, 0102745, false},  // no group execute: the set-GID bit stays
      {0046755, true, 0046755, true},   // directories keep theirs
      {0014755, true, 0010755, false},  // every other type loses them too
      {0106755, false, 0106755, true},  // a plain chown request changes neither
  };
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  uint64_t ino = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.marked ? " marked" : " plain"));
    ++ino;
    record(&d, 3, ino, 1000, 50, c.mode);
    // Both attributes are set before the chown. The second one shows that only security.capability
    // is removed and not the whole attribute list.
    EXPECT_EQ(xa_set(&d, 3, ino, "security.capability", "cap").xa_code, 0);
    EXPECT_EQ(xa_set(&d, 3, ino, "trusted.other", "kept").xa_code, 0);
    ipc_msg m = tarn_msg(OP_CHOWN, 3, ino);
    m.st.uid = NONE32;  // even a chown that changes nothing
    m.st.gid = NONE32;
    if (c.marked) m.xa_code = CHOWN_DROPS_PRIVILEGE;
    send1(&d, m);
    EXPECT_EQ(stat_of(&d, 3, ino).st.mode, c.want_mode);
    // 61 is the code a get returns for an attribute that is not there; the unlink test below
    // relies on the same answer.
    EXPECT_EQ(xa_get(&d, 3, ino, "security.capability").xa_code, c.cap_kept ? 0 : 61);
    EXPECT_EQ(xa_get(&d, 3, ino, "trusted.other").xa_code, 0);
  }
  // An unrecorded file is stored with its mode as the kernel leaves it.
  ipc_msg m = tarn_msg(OP_CHOWN, 3, 999);
  m.st.uid = 5;
  m.st.gid = 6;
  m.st.mode = 0106775;
  m.xa_code = CHOWN_DROPS_PRIVILEGE;
  send1(&d, m);
  EXPECT_EQ(stat_of(&d, 3, 999).st.mode, 0100775u);
  expect_no_stray_reply(&d);
}

TEST(updates, chmod_file_type_rule) {
  // Three outcomes, by the type bits (0170000). Equal types: the requested mode replaces the old
  // one. A request for a regular file on an entry of another type: the old type stays and only the
  // lower bits change, silently, so 0040755 with 0100600 gives 0040600. Any other mismatch: the
  // requested mode wins whole, type included, and a message is written. An entry without type bits
  // follows the same rule.
  struct {
    uint32_t old_mode, req_mode, want_mode;
    const char* message;  // written without --debug too
  } cases[] = {
      {0020644, 0100600, 0020600, nullptr},
      {0100644, 0040755, 0040755, "TARNWICK: chmod mode=40755 incompatible with existing mode=100644\n"},
      {0100644, 0000644, 0000644, "TARNWICK: chmod mode=644 incompatible with existing mode=100644\n"},
      {0100644, 0104755, 0104755, nullptr},
      {0040755, 0041700, 0041700, nullptr},
      {0040755, 0100600, 0040600, nullptr},
      {0120777, 0010644, 0010644, "TARNWICK: chmod mode=10644 incompatible with existing mode=120777\n"},
      {0000644, 0100600, 0000600, nullptr},
      {0000644, 0020600, 0020600, "TARNWICK: chmod mode=20600 incompatible with existing mode=644\n"},
      {0140755, 0147777, 0147777, nullptr},
  };
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  uint64_t ino = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.old_mode) + " -> " + std::to_string(c.req_mode));
    ++ino;
    record(&d, 3, ino, 1000, 50, c.old_mode, 0x77);
    size_t at = tarnd_stderr(&d).size();
    ipc_msg m = tarn_msg(OP_CHMOD, 3, ino);
    m.st.mode = c.req_mode;
    // Ids and rdev in a chmod request have to be ignored when the file is recorded; the checks
    // below expect 1000, 50 and 0x77 from the entry.
    m.st.uid = 1;
    m.st.gid = 2;
    m.st.rdev = 3;
    send1(&d, m);
    // Besides fetching the result, this stat waits for the chmod, so a message about the type is
    // already written when standard error is read below.
    ipc_msg r = stat_of(&d, 3, ino);
    EXPECT_EQ(r.st.mode, c.want_mode);
    EXPECT_EQ(r.st.uid, 1000u);
    EXPECT_EQ(r.st.gid, 50u);
    EXPECT_EQ(r.st.rdev, 0x77u);
    EXPECT_EQ(stderr_since(&d, at), c.message ? c.message : "");
  }
  expect_no_stray_reply(&d);
}

TEST(updates, chmod_and_mknod_of_unrecorded_file_record_root) {
  // Both operations create an entry owned by 0,0 whatever ids the request carries, and
  // --unknown-is-real makes no difference. The rdev is taken from the request even for chmod,
  // which on a recorded file would leave it alone.
  for (uint32_t op : {OP_CHMOD, OP_MKNOD}) {
    for (bool real : {false, true}) {
      SCOPED_TRACE(std::to_string(op) + (real ? " --unknown-is-real" : ""));
      tarnd_proc d;
      ASSERT_TRUE(tarnd_up(&d, real ? std::vector<std::string>{"--unknown-is-real"} : std::vector<std::string>{}));
      ipc_msg m = tarn_msg(op, 4, 1);
      m.st.uid = 1000;
      m.st.gid = 1000;
      m.st.mode = 0020640;
      m.st.rdev = 0x0103;
      send1(&d, m);
      ipc_msg r = stat_of(&d, 4, 1);
      EXPECT_EQ(r.st.uid, 0u);
      EXPECT_EQ(r.st.gid, 0u);
      EXPECT_EQ(r.st.mode, 0020640u);
      EXPECT_EQ(r.st.rdev, 0x0103u);
      expect_no_stray_reply(&d);
      EXPECT_EQ(tarnd_stderr(&d), "");
    }
  }
}

// The type rule of chmod does not apply here: a regular file becomes a block device without its
// old type being kept. Owner and attributes belong to the entry and survive, so the 9,9 in the
// request must not appear.
TEST(updates, mknod_of_recorded_file_replaces_mode_and_rdev) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  record(&d, 5, 1, 1000, 50, 0100644, 0);
  ipc_msg x = xa_set(&d, 5, 1, "user.keep", "k");
  ASSERT_EQ(x.xa_code, 0);
  ipc_msg m = tarn_msg(OP_MKNOD, 5, 1);
  m.st.mode = 0060600;
  m.st.rdev = 0x0801;
  m.st.uid = 9;
  m.st.gid = 9;
  send1(&d, m);
  ipc_msg r = stat_of(&d, 5, 1);
  EXPECT_EQ(r.st.mode, 0060600u);
  EXPECT_EQ(r.st.rdev, 0x0801u);
  EXPECT_EQ(r.st.uid, 1000u);
  EXPECT_EQ(r.st.gid, 50u);
  EXPECT_EQ(value_of(xa_get(&d, 5, 1, "user.keep")), "k");
  expect_no_stray_reply(&d);
}

TEST(updates, unlink_forgets_only_the_last_link) {
  // nlink is the count the request reports. The entry goes at 1, and for a directory also at 2,
  // the count of an empty one on traditional file systems. A count of 0 or 0xffffffff removes
  // nothing, and a mode without type bits is treated like a plain file.
  struct {
    uint32_t mode, nlink;
    bool removed;
  } cases[] = {
      {0100644, 1, true},  {0100644, 2, false}, {0100644, 0, false}, {0040755, 2, true},
      {0040755, 1, true},  {0040755, 3, false}, {0020644, 1, true},  {0120777, 2, false},
      {0000000, 1, true},  {0100644, 0xffffffffu, false},
  };
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  uint64_t ino = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " nlink " + std::to_string(c.nlink));
    ++ino;
    // The recorded mode says directory; the request's mode decides.
    record(&d, 6, ino, 1000, 50, 0040755);
    ASSERT_EQ(xa_set(&d, 6, ino, "user.a", "1").xa_code, 0);
    ipc_msg m = tarn_msg(OP_UNLINK, 6, ino);
    m.st.mode = c.mode;
    m.st.nlink = c.nlink;
    send1(&d, m);
    EXPECT_EQ(recorded(&d, 6, ino), !c.removed);
    if (c.removed) {
      // The attributes went with the entry, also once the file is recorded again.
      record(&d, 6, ino, 1, 1, 0100644);
      EXPECT_TRUE(names_of(xa_list(&d, 6, ino)).empty());
      EXPECT_EQ(xa_get(&d, 6, ino, "user.a").xa_code, 61);
    } else {
      EXPECT_EQ(value_of(xa_get(&d, 6, ino, "user.a")), "1");
    }
  }
  expect_no_stray_reply(&d);
  EXPECT_EQ(tarnd_stderr(&d), "") << "no asterisk message";
}

TEST(updates, unlink_of_unrecorded_file_does_nothing_even_under_debug) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug"}));
  ASSERT_TRUE(tarnd_stderr_has(&d, "TARNWICK: msg="));
  size_t at = tarnd_stderr(&d).size();
  ipc_msg m = tarn_msg(OP_UNLINK, 7, 7);
  m.st.nlink = 1;
  m.st.mode = 0100644;
  send1(&d, m);
  expect_no_stray_reply(&d);
  std::string err = stderr_since(&d, at);
  std::string line = "TARNWICK: r=1088, received message type=1, message=4\n";
  EXPECT_EQ(err.substr(0, line.size()), line);
  // The receive line of the next stat must begin exactly where that of the unlink ends, which
  // proves that the unlink of an unknown file wrote nothing in between.
  EXPECT_EQ(err.find("TARNWICK: r=1088, received message type=1, message=3\n"), line.size()) << err;
  EXPECT_FALSE(recorded(&d, 7, 7));
}

TEST(updates, debug_traces) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug"}));
  ASSERT_TRUE(tarnd_stderr_has(&d, "TARNWICK: msg="));
  const std::string recv = "TARNWICK: r=1088, received message type=1, message=";
  // Each one-way request, then a stat to wait for it; compare what it wrote.
  auto run = [&](ipc_msg m) {
    size_t at = tarnd_stderr(&d).size();
    send1(&d, m);
    // A request that names no asker, whose trace line is the plain one.
    ipc_msg s = tarn_msg(OP_STAT, 0, 0), r;
    // EXPECT and not ASSERT: a failing ASSERT does a bare return, which does not compile in a
    // lambda that returns a string.
    EXPECT_TRUE(raw_call(&d, s, &r));
    std::string err = stderr_since(&d, at);
    // Cuts the output where the stat's own receive line begins. If that line is missing, the whole
    // text is returned, so that the failed comparison shows everything that was written.
    size_t stat_at = err.find(recv + "3\n");
    return stat_at == std::string::npos ? err : err.substr(0, stat_at);
  };
  ipc_msg c = tarn_msg(OP_CHOWN, 8, 1);
  c.st.uid = 1000;
  c.st.gid = NONE32;
  c.st.mode = 0100644;
  c.st.nlink = 1;
  // The chown line prints the request with gid still NONE32, while the insert line prints the
  // entry as stored, with gid 0.
  stat_rec stored = c.st;
  stored.gid = 0;
  EXPECT_EQ(run(c), recv + "0\nTARNWICK: chown " + tarn_trace_line(c.st) +
                        "TARNWICK: insert_or_overwrite unknown stat:\n" + tarn_trace_line(stored));
  // The file is recorded by now, so no insert line follows. The gid is still NONE32 and leaves the
  // stored 0 in place.
  c.st.uid = 5;
  EXPECT_EQ(run(c), recv + "0\nTARNWICK: chown " + tarn_trace_line(c.st));
  ipc_msg ch = tarn_msg(OP_CHMOD, 8, 1);
  ch.st.mode = 0100600;
  EXPECT_EQ(run(ch), recv + "1\nTARNWICK: chmod, mode=100600\n");
  // Inode 2 has no entry yet, which is why this mknod writes the insert line that the chmod of
  // inode 1 did not.
  ipc_msg mk = tarn_msg(OP_MKNOD, 8, 2);
  mk.st.mode = 0020600;
  mk.st.rdev = 5;
  stat_rec mk_stored = mk.st;
  EXPECT_EQ(run(mk), recv + "2\nTARNWICK: mknod, mode=20600\n"
                     "TARNWICK: insert_or_overwrite unknown stat:\n" + tarn_trace_line(mk_stored));
  ipc_msg u = tarn_msg(OP_UNLINK, 8, 1);
  u.st.nlink = 1;
  u.st.mode = 0100644;
  // The old record adds up the earlier steps, so their order matters: gid 0 from the first chown,
  // uid 5 from the second, mode 0100600 from the chmod.
  stat_rec old = stored;
  old.uid = 5;
  old.mode = 0100600;
  EXPECT_EQ(run(u), recv + "4\nTARNWICK: unlink known file, old stat=" + tarn_trace_line(old));
}
