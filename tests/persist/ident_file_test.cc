// SPDX-License-Identifier: GPL-2.0-or-later
// --ident-file: the identity of each entry's inode written beside the save
// file and given back to the entries at the next start; a save file without
// one loads as before.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "persist_util.h"

namespace {

// E1 and E2 share inode number 10 on different devices, so an identity matched by inode number
// alone would land on the wrong entry. The uids 7, 5 and 3 all differ and none is 0, which lets
// uid_seen tell the entries apart and read 0 as unrecorded.
const entry E1{0x803, 10, 0100644, 7, 7, 1, 0};
const entry E2{0x804, 10, 0100644, 5, 5, 1, 0};
const entry E3{0x803, 11, 0040755, 3, 3, 2, 0};

// IDENT_PRESENT marks the identity as known, so ident(0, 0) is a real time and not the same as an
// empty file_ident{}.
file_ident ident(int64_t sec, uint32_t nsec) { return file_ident{sec, nsec, IDENT_PRESENT}; }

// A chown that records e with identity id.
bool put_with_id(tarnd_proc* d, const entry& e, const file_ident& id) {
  ipc_msg m = tarn_msg(OP_CHOWN, e.dev, e.ino);
  m.st.mode = e.mode;
  m.st.uid = e.uid;
  m.st.gid = e.gid;
  m.st.nlink = e.nlink;
  m.st.rdev = e.rdev;
  msg_set_ident(&m, id);
  // This only sends and waits for no answer, so a caller needs sync_daemon before relying on the
  // entry.
  return client_send(&d->conn, &m, TARN_CALL_MS) == 0;
}

// The uid that a stat with identity id gets (4321 when unrecorded).
uint32_t uid_seen(tarnd_proc* d, const entry& e, const file_ident& id) {
  ipc_msg m = tarn_msg(OP_STAT, e.dev, e.ino);
  // 4321 stands for the file's real owner; no entry here uses it, so it cannot be mistaken for a
  // recorded uid.
  m.st.uid = m.st.gid = 4321;
  m.st.mode = e.mode;
  msg_set_ident(&m, id);
  // 0xdead matches no uid expected in these tests, so a failed call fails the comparison instead
  // of passing as unrecorded.
  if (client_call(&d->conn, &m, TARN_CALL_MS) != 0) return 0xdead;
  // An unrecorded file may be answered as root's with its mode unchanged; that is folded into 4321
  // so callers test one value.
  return m.st.uid == 0 && m.st.mode == e.mode ? 4321 : m.st.uid;
}

// The save text goes in through standard input, which --load reads, so the daemon may save to that
// same path or to another.
bool start_loaded(tarnd_proc* d, const std::string& save_in, const std::vector<std::string>& args) {
  tarnd_opts o;
  o.args = {"--foreground", "--load"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.feed_stdin = true;
  o.stdin_data = save_in;
  return tarnd_start(d, o) && tarnd_announce(d);
}

}  // namespace

TEST(IdentFile, RoundTripThroughTwoDaemons) {
  tarn_temp_dir t;
  std::string s = t / "save", i = t / "idents", s2 = t / "save2";
  // B shows that seconds and nanoseconds are written side by side, not as one decimal number: {-5,
  // 7} becomes -5.000000007.
  const file_ident A = ident(1798000000, 123456789), B = ident(-5, 7), C = ident(0, 0);
  {
    tarnd_proc a;
    ASSERT_TRUE(tarnd_up(&a, {"--save-file", s, "--ident-file", i}));
    ASSERT_TRUE(put_with_id(&a, E1, A));
    ASSERT_TRUE(put_with_id(&a, E2, B));
    ASSERT_TRUE(put_entry(&a, E3));  // none
    // The entries were sent one-way; this makes sure the daemon has taken them before it is
    // stopped.
    ASSERT_TRUE(sync_daemon(&a));
    EXPECT_EQ(stop_with(&a, SIGTERM), 0);
  }
  // Walk order: E2's bucket, then E1; E3 has no line.
  EXPECT_EQ(tarn_file_or(i), "dev=804,ino=10,btime=-5.000000007\ndev=803,ino=10,btime=1798000000.123456789\n");
  EXPECT_EQ(tarn_file_or(s), expected_save({E1, E2, E3})) << "the save file stays as it was";

  tarnd_proc b;
  ASSERT_TRUE(start_loaded(&b, tarn_file_or(s), {"--save-file", s2, "--ident-file", i}));
  EXPECT_EQ(uid_seen(&b, E1, A), 7u);
  // The order matters: this mismatching stat drops E2, so the next one fails even with E2's own
  // identity B.
  EXPECT_EQ(uid_seen(&b, E2, A), 4321u) << "another inode finds the loaded entry stale";
  EXPECT_EQ(uid_seen(&b, E2, B), 4321u) << "and it is gone";
  EXPECT_EQ(uid_seen(&b, E3, C), 3u) << "an entry without a line takes the first identity";
  // E3 took C from the stat before, so A now counts as another inode and E3 is dropped too.
  EXPECT_EQ(uid_seen(&b, E3, A), 4321u);
  EXPECT_EQ(stop_with(&b, SIGTERM), 0);
  // Only E1 survived the stats above, so both files shrink to its single line.
  EXPECT_EQ(tarn_file_or(i), "dev=803,ino=10,btime=1798000000.123456789\n");
  EXPECT_EQ(tarn_file_or(s2), save_line(E1));
}

TEST(IdentFile, AnOlderSaveFileWithoutOneLoadsAsBefore) {
  tarn_temp_dir t;
  std::string s = t / "save", i = t / "idents";
  ASSERT_TRUE(tarn_write_file(s, expected_save({E1, E2})));
  tarnd_proc d;
  ASSERT_TRUE(start_loaded(&d, tarn_file_or(s), {"--save-file", s, "--ident-file", i}));
  EXPECT_EQ(tarnd_stderr(&d), "");
  // A stat without an identity still finds the entry but teaches it nothing, so E1 has no line in
  // the file checked at the end.
  EXPECT_EQ(uid_seen(&d, E1, file_ident{}), 7u);
  EXPECT_EQ(uid_seen(&d, E2, ident(1, 2)), 5u);
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarn_file_or(s), expected_save({E1, E2}));
  EXPECT_EQ(tarn_file_or(i), "dev=804,ino=10,btime=1.000000002\n") << "the identity learnt is kept";
}

TEST(IdentFile, MissingEntryIsReportedAndSkipped) {
  tarn_temp_dir t;
  std::string i = t / "idents";
  ASSERT_TRUE(tarn_write_file(i, "dev=99,ino=5,btime=1.000000000\ndev=803,ino=10,btime=2.000000000\n"));
  tarnd_proc d;
  ASSERT_TRUE(start_loaded(&d, save_line(E1), {"--ident-file", i}));
  EXPECT_EQ(tarnd_stderr(&d), "tarnd: identity file " + i + ", line 1: no entry for dev=99,ino=5, skipped\n");
  // The matching stat must come first, since the mismatching one would drop the entry.
  EXPECT_EQ(uid_seen(&d, E1, ident(2, 0)), 7u);
  EXPECT_EQ(uid_seen(&d, E1, ident(1, 0)), 4321u);
}

struct damaged_case {
  const char* name;
  // A std::string and not a char pointer, because one case holds a NUL byte in the middle.
  std::string line;  // the second line of the file; the first one is good
};

class IdentFileDamaged : public ::testing::TestWithParam<damaged_case> {};

TEST_P(IdentFileDamaged, RefusesToStart) {
  tarn_temp_dir t;
  std::string i = t / "idents";
  ASSERT_TRUE(tarn_write_file(i, std::string("dev=803,ino=10,btime=1.000000000\n") + GetParam().line));
  int32_t key = free_key();
  // Only inode 10 is loaded while most bad lines name inode 11: a damaged line must stop the
  // start, not be skipped as one without an entry.
  std::string in = save_line(E1);
  run_result r = run_tarnd({"--foreground", "--key", std::to_string(key), "--load", "--ident-file", i}, &in, {key});
  EXPECT_EQ(exit_code(r.status), 1);
  EXPECT_EQ(r.err, "tarnd: damaged identity file " + i + ", line 2\n");
  EXPECT_EQ(r.out, "");
  // The refused start must leave no queues or other IPC objects under its key.
  EXPECT_EQ(ipc_objects_of(key), 0);
}

// Nine fraction digits are required, and a minus sign needs nonzero seconds, as -0 could not be
// kept apart from 0 in an integer. The NUL case passes its length, 35, so that the bytes after the
// NUL stay in the string.
INSTANTIATE_TEST_SUITE_P(
    Lines, IdentFileDamaged,
    ::testing::Values(damaged_case{"short_nanoseconds", "dev=803,ino=11,btime=1.5\n"},
                      damaged_case{"long_nanoseconds", "dev=803,ino=11,btime=1.0000000000\n"},
                      damaged_case{"nanoseconds_past_a_second", "dev=803,ino=11,btime=1.999999999x\n"},
                      damaged_case{"no_fraction", "dev=803,ino=11,btime=17\n"},
                      damaged_case{"plus_sign", "dev=803,ino=11,btime=+1.000000000\n"},
                      damaged_case{"minus_zero", "dev=803,ino=11,btime=-0.000000001\n"},
                      damaged_case{"seconds_past_64_bits", "dev=803,ino=11,btime=9223372036854775808.000000000\n"},
                      damaged_case{"blank", "dev=803, ino=11,btime=1.000000000\n"},
                      damaged_case{"missing_ino", "dev=803,btime=1.000000000\n"},
                      damaged_case{"empty_dev", "dev=,ino=11,btime=1.000000000\n"},
                      damaged_case{"extra_field", "dev=803,ino=11,btime=1.000000000,x=1\n"},
                      damaged_case{"empty_line", "\n"},
                      damaged_case{"nul_inside", std::string("dev=803,ino=11,btime=1.000000000\0x\n", 35)},
                      damaged_case{"cut_without_line_feed", "dev=803,ino=11,bt"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(IdentFile, ExtremesAreAccepted) {
  tarn_temp_dir t;
  std::string s = t / "save", i = t / "idents";
  // The smallest and largest 64-bit seconds. The lines stand in the order the daemon writes them,
  // so the file can be compared whole after the save.
  const std::string lines =
      "dev=803,ino=10,btime=-9223372036854775808.999999999\n"
      "dev=803,ino=11,btime=9223372036854775807.000000000\n";
  ASSERT_TRUE(tarn_write_file(i, lines));
  tarnd_proc d;
  // No stat is sent, so the identities written at the stop can only come from the file that was
  // loaded.
  ASSERT_TRUE(start_loaded(&d, expected_save({E1, E3}), {"--save-file", s, "--ident-file", i}));
  EXPECT_EQ(tarnd_stderr(&d), "");
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarn_file_or(i), lines);
}

// The lines find their entries in any order (the load tries the walk's next
// entry first), a last line without its line feed counts, and a FIFO, read
// as a stream, loads as a regular file does, also when its writer comes
// after the daemon opened it.
TEST(IdentFile, LinesInAnyOrderFromAFileOrAFifo) {
  const file_ident A = ident(11, 1), B = ident(22, 2), C = ident(33, 3);
  const std::string lines =
      "dev=803,ino=11,btime=33.000000003\ndev=803,ino=10,btime=11.000000001\ndev=804,ino=10,btime=22.000000002";
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a regular file");
    tarn_temp_dir t;
    std::string i = t / "idents";
    pid_t writer = -1;
    if (fifo) {
      ASSERT_EQ(mkfifo(i.c_str(), 0600), 0);
      writer = fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        // Late, so that the daemon opens the FIFO before any writer has.
        usleep(100 * 1000);
        int fd = open(i.c_str(), O_WRONLY);
        _exit(fd >= 0 && write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) ? 0 : 1);
      }
    } else {
      ASSERT_TRUE(tarn_write_file(i, lines));
    }
    // A writer the daemon never opened the FIFO for must not outlive a
    // failed start: it would hold the test's output open.
    struct reaper {
      pid_t& p;
      ~reaper() {
        if (p > 0) {
          kill(p, SIGKILL);
          waitpid(p, nullptr, 0);
        }
      }
    } reap_writer{writer};
    tarnd_proc d;
    ASSERT_TRUE(start_loaded(&d, expected_save({E1, E2, E3}), {"--ident-file", i}));
    EXPECT_EQ(tarnd_stderr(&d), "");
    EXPECT_EQ(uid_seen(&d, E1, A), 7u);
    EXPECT_EQ(uid_seen(&d, E2, B), 5u);
    EXPECT_EQ(uid_seen(&d, E3, C), 3u);
    EXPECT_EQ(uid_seen(&d, E3, A), 4321u) << "E3's identity is C's";
    EXPECT_EQ(stop_with(&d, SIGTERM), 0);
    if (writer > 0) {
      // Done once the daemon has read it all; one still waiting for a
      // reader is the reaper's.
      int st = -1;
      for (int tries = 0; tries < 1000 && waitpid(writer, &st, WNOHANG) == 0; ++tries) usleep(10 * 1000);
      EXPECT_EQ(st, 0) << "the FIFO's writer did not finish";
      if (st != -1) writer = -1;
    }
  }
}
