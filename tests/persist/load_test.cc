// SPDX-License-Identifier: GPL-2.0-or-later
// --load: what a saved database on standard input turns into, read back
// through the next save.
#include <signal.h>

#include <gtest/gtest.h>

#include "persist_util.h"

namespace {

// Feeds database text to a daemon started with `--load` and checks what it made of it. Each table
// row runs through one parameterised test body, which splits on whether a save is expected. A good
// load is stopped with SIGTERM and judged by the save file that leaves behind; a failed one is
// judged by exit status, output, IPC objects and the missing file. The last test skips the save
// file and asks the running daemon for a loaded entry instead.
struct load_case {
  const char* name;
  const char* input;
  const char* saved;  // the save file afterwards; null: the load fails
};

// Carries no state, so every case builds its own directory, key and daemon. Its instantiated suite
// is named `Inputs/Load`, which keeps it apart from the plain `TEST(Load, ...)` below.
class Load : public ::testing::TestWithParam<load_case> {};

TEST_P(Load, Case) {
  const load_case& c = GetParam();
  tarn_temp_dir t;
  std::string s = t / "save";
  // Chosen here rather than by the daemon: a failed load announces no key, yet the failure branch
  // must still look for IPC objects under it.
  int32_t key = free_key();
  tarnd_proc d;
  tarnd_watch_key(&d, key);
  tarnd_opts o;
  o.args = {"--foreground", "--key", std::to_string(key), "--load", "--save-file", s};
  o.feed_stdin = true;
  o.stdin_data = c.input;
  ASSERT_TRUE(tarnd_start(&d, o));
  if (!c.saved) {
    EXPECT_EQ(exit_code(tarnd_wait(&d)), 1);
    // Reading to end of file after the exit makes the empty check cover everything the daemon
    // printed.
    tarnd_read_stdout_eof(&d, 1000);
    EXPECT_EQ(d.out, "") << "announced after a failed load";
    EXPECT_EQ(tarnd_stderr(&d), "Database load failed\n");
    EXPECT_EQ(ipc_objects_of(key), 0);
    // A failed load must not go on to save, since that would replace a good file with a partial
    // database.
    EXPECT_EQ(tarn_file_or(s), "<missing>");
    return;
  }
  ASSERT_TRUE(tarnd_announce(&d));
  EXPECT_EQ(d.key, key);
  ASSERT_TRUE(sync_daemon(&d));
  // The shutdown writes the save, so the file is compared only after the exit.
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarn_file_or(s), c.saved);
  // Input that merely stops the reading early must leave no message either.
  EXPECT_EQ(tarnd_stderr(&d), "");
}

#define L1S "dev=803,ino=131074,mode=100644,uid=0,gid=0,nlink=1,rdev=0\n"
#define L2S "dev=0,ino=3,mode=20600,uid=5,gid=6,nlink=1,rdev=2051\n"
// Joins adjacent literals, so `fields` has to be a string literal itself.
#define REC(fields) "dev=1,ino=2," fields

// An unrecognised start of a line ends the load quietly and keeps the earlier records, while a
// fault after `dev=` has been read fails the whole load. Numbers wrap to the field's width: gid
// 4294967297 becomes 1, and mode -1 becomes 37777777777 in octal, all 32 bits set. In
// `duplicate_keys`, ino 10012 is 3 + 10009, the spacing that puts entries in one bucket.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Load,
    ::testing::Values(
        load_case{"empty", "", ""},
        load_case{"one_record", L1S, L1S},
        // Entries come back in walk order, whatever the input order.
        load_case{"two_records_walk_order", L1S L2S, L2S L1S},
        load_case{"cut_after_ino", L1S "dev=0,ino=3\n", nullptr},
        load_case{"cut_before_rdev_value", L1S "dev=0,ino=3,mode=20600,uid=5,gid=6,nlink=1,rdev=", nullptr},
        load_case{"cut_in_a_key", "dev=0,ino=3,mo", nullptr},
        load_case{"no_final_line_feed", "dev=0,ino=3,mode=20600,uid=5,gid=6,nlink=1,rdev=2051", L2S},
        load_case{"blank_lines_between", L1S "\n\n  \t\n" L2S "\n\n", L2S L1S},
        load_case{"leading_blank", " " L1S, ""},
        load_case{"leading_line_feed", "\n" L1S, ""},
        load_case{"upper_case_key_stops_quietly", L1S "DEV=0,ino=3,mode=20600,uid=5,gid=6,nlink=1,rdev=2051\n", L1S},
        load_case{"line_starting_with_ino_stops", L1S "ino=3,dev=0\n" L2S, L1S},
        load_case{"garbage_line_stops", L1S "hello\n" L2S, L1S},
        load_case{"blank_after_comma_fails", "dev=803, ino=5,mode=100644,uid=0,gid=0,nlink=1,rdev=0\n", nullptr},
        load_case{"blank_after_equals_is_skipped",
                  "dev= 803,ino= 5,mode=\t100644,uid= 1,gid= 2,nlink= 1,rdev= 3\n",
                  "dev=803,ino=5,mode=100644,uid=1,gid=2,nlink=1,rdev=3\n"},
        load_case{"hex_digits_either_case", "dev=AbC,ino=1,mode=0,uid=0,gid=0,nlink=0,rdev=0\n",
                  "dev=abc,ino=1,mode=0,uid=0,gid=0,nlink=0,rdev=0\n"},
        load_case{"hex_prefix_lower", "dev=0x803,ino=5,mode=644,uid=0,gid=0,nlink=1,rdev=0\n",
                  "dev=803,ino=5,mode=644,uid=0,gid=0,nlink=1,rdev=0\n"},
        load_case{"hex_prefix_upper", "dev=0X803,ino=5,mode=644,uid=0,gid=0,nlink=1,rdev=0\n",
                  "dev=803,ino=5,mode=644,uid=0,gid=0,nlink=1,rdev=0\n"},
        load_case{"octal_mode_leading_zeros", REC("mode=0100644,uid=007,gid=0,nlink=01,rdev=010\n"),
                  REC("mode=100644,uid=7,gid=0,nlink=1,rdev=10\n")},
        load_case{"mode_nine_is_not_octal", REC("mode=9,uid=0,gid=0,nlink=1,rdev=0\n"), nullptr},
        load_case{"uid_beyond_32_bits", REC("mode=100644,uid=4294967296,gid=4294967297,nlink=1,rdev=0\n"),
                  REC("mode=100644,uid=0,gid=1,nlink=1,rdev=0\n")},
        load_case{"negative_values", REC("mode=-1,uid=-1,gid=-2,nlink=-1,rdev=-1\n"),
                  REC("mode=37777777777,uid=4294967295,gid=4294967294,nlink=4294967295,"
                      "rdev=18446744073709551615\n")},
        load_case{"plus_sign", REC("mode=+644,uid=+5,gid=0,nlink=1,rdev=+2\n"),
                  REC("mode=644,uid=5,gid=0,nlink=1,rdev=2\n")},
        load_case{"no_checks_on_values", "dev=0,ino=0,mode=0,uid=0,gid=0,nlink=0,rdev=0\n",
                  "dev=0,ino=0,mode=0,uid=0,gid=0,nlink=0,rdev=0\n"},
        // One entry, the second record's values, the first record's place.
        load_case{"duplicate_keys",
                  "dev=0,ino=3,mode=100644,uid=5,gid=5,nlink=1,rdev=0\n"
                  "dev=0,ino=10012,mode=100644,uid=6,gid=6,nlink=1,rdev=0\n"
                  "dev=0,ino=3,mode=20600,uid=9,gid=9,nlink=2,rdev=7\n",
                  "dev=0,ino=3,mode=20600,uid=9,gid=9,nlink=2,rdev=7\n"
                  "dev=0,ino=10012,mode=100644,uid=6,gid=6,nlink=1,rdev=0\n"},
        load_case{"trailing_extra_field", "dev=0,ino=3,mode=20600,uid=5,gid=6,nlink=1,rdev=2051,extra=1\n" L1S,
                  L2S}),
    [](const auto& i) { return std::string(i.param.name); });

// The loaded entries answer stats like recorded ones.
TEST(Load, LoadedEntriesAnswerStats) {
  tarnd_proc d;
  tarnd_opts o;
  o.args = {"--foreground", "--load"};
  o.feed_stdin = true;
  // The text has `dev` in hex, `mode` in octal and `rdev` in decimal, hence 0x803, 020640 and 1025
  // below.
  o.stdin_data = "dev=803,ino=5,mode=20640,uid=4294967295,gid=7,nlink=3,rdev=1025\n";
  ASSERT_TRUE(tarnd_start(&d, o));
  ASSERT_TRUE(tarnd_announce(&d));
  ipc_msg m = tarn_msg(OP_STAT, 0x803, 5);
  // The reply arrives in the same `m`, so its fields mean nothing unless the call returned 0.
  ASSERT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
  // The largest 32-bit uid, which chown(2) takes as "leave unchanged", must come back as ordinary
  // data.
  EXPECT_EQ(m.st.uid, 4294967295u);
  EXPECT_EQ(m.st.gid, 7u);
  EXPECT_EQ(m.st.mode, 020640u);
  EXPECT_EQ(m.st.rdev, 1025u);
}

}  // namespace
