// SPDX-License-Identifier: GPL-2.0-or-later
// --xattr-file: attributes written beside the save file and attached again at
// the next start.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "persist/format.h"
#include "persist_util.h"

namespace {

// Two digits per byte: the string is sized first and put_hex overwrites its zeros in place. Empty
// input gives an empty string, which is why an empty value ends its line right after "value=".
std::string hex(const std::string& bytes) {
  std::string h(2 * bytes.size(), '0');
  put_hex(h.data(), bytes.data(), bytes.size());
  return h;
}

// The attribute file's line, on the daemon's format header.
std::string xattr_line(const entry& e, const std::string& name, const std::string& value) {
  // Only the head goes through this buffer. Name and value are appended as strings, so their
  // length is not bound by SAVE_LINE_MAX.
  char b[SAVE_LINE_MAX];
  return std::string(b, put_xattr_head(b, e.dev, e.ino)) + hex(name) + XATTR_VALUE_KEY + hex(value) + "\n";
}

// Returns the daemon's result code, or -1 when the call itself fails, so a test that expects 0
// catches both. The mode and link count travel with the request, so it describes the file even if
// the daemon has no entry for it yet.
int set_xattr(tarnd_proc* d, const entry& e, const std::string& name, const std::string& value) {
  ipc_msg m = tarn_msg(OP_SETXATTR, e.dev, e.ino);
  m.st.mode = e.mode;
  m.st.nlink = e.nlink;
  tarn_set_xattr_buf(&m, name, value);
  m.xa_code = 0;
  if (client_call(&d->conn, &m, TARN_CALL_MS) != 0) return -1;
  return m.xa_code;
}

// Gives the names as the daemon packs them, each ended by a NUL. The result is built from xa_len
// because a plain C string would stop at the first name. Failures come back as text in angle
// brackets, so a failed comparison prints the cause.
std::string list_xattr(tarnd_proc* d, const entry& e) {
  ipc_msg m = tarn_msg(OP_LISTXATTR, e.dev, e.ino);
  if (client_call(&d->conn, &m, TARN_CALL_MS) != 0) return "<no reply>";
  if (m.xa_code != 0) return "<code " + std::to_string(m.xa_code) + ">";
  return std::string(m.xa_buf, m.xa_len);
}

std::string get_xattr(tarnd_proc* d, const entry& e, const std::string& name) {
  ipc_msg m = tarn_msg(OP_GETXATTR, e.dev, e.ino);
  // The request carries the name with an empty value; the reply uses the same buffer for the
  // value, which may hold NULs and is therefore cut by length.
  tarn_set_xattr_buf(&m, name, "");
  if (client_call(&d->conn, &m, TARN_CALL_MS) != 0) return "<no reply>";
  if (m.xa_code != 0) return "<code " + std::to_string(m.xa_code) + ">";
  return std::string(m.xa_buf, m.xa_len);
}

// E1 and E2 share inode 10 and differ only in device, E1 and E3 share the device and differ only
// in inode, so a lookup that ignored either half of the key would mix up their attributes.
const entry E1{0x803, 10, 0100644, 0, 0, 1, 0};
const entry E2{0x804, 10, 0100644, 5, 5, 1, 0};  // another device
const entry E3{0x803, 11, 0100644, 0, 0, 1, 0};

const std::string HIGH_NAME = "user.\xc3\xa9\xff";
// The explicit length keeps the bytes after the NUL: 76 00 78 0a fe. A line feed and a NUL inside
// a value would break a line-based file if they were not written as hex.
const std::string ODD_VALUE = std::string("v\0x\n\xfe", 5);

// The save text is fed through standard input for --load, while the attribute file is named in
// args. Attributes can only attach to entries that this text supplies.
bool start_loaded(tarnd_proc* d, const std::string& save_in, const std::vector<std::string>& args) {
  tarnd_opts o;
  o.args = {"--foreground", "--load"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.feed_stdin = true;
  o.stdin_data = save_in;
  return tarnd_start(d, o) && tarnd_announce(d);
}

TEST(XattrFile, RoundTripThroughTwoDaemons) {
  tarn_temp_dir t;
  std::string s = t / "save", x = t / "xattrs", s2 = t / "save2";
  std::vector<std::string> e3_names;
  {
    tarnd_proc a;
    ASSERT_TRUE(tarnd_up(&a, {"--save-file", s, "--xattr-file", x}));
    for (const auto& e : {E1, E2, E3}) ASSERT_TRUE(put_entry(&a, e));
    ASSERT_EQ(set_xattr(&a, E1, "user.a", "plain"), 0);
    ASSERT_EQ(set_xattr(&a, E1, HIGH_NAME, ODD_VALUE), 0);
    ASSERT_EQ(set_xattr(&a, E1, "user.empty", ""), 0);
    ASSERT_EQ(set_xattr(&a, E1, "user.a", "again"), 0);  // keeps its place
    ASSERT_EQ(set_xattr(&a, E2, "security.selinux", std::string("system_u:object_r\0", 18)), 0);
    for (int i = 0; i < 30; ++i) {
      std::string n = "user.n" + std::to_string(i);
      // Value lengths run from 0 to 29, so the first one is empty. For i = 29 the letter is 'a' +
      // 3, which gives the 29 letters 'd' checked after the reload.
      ASSERT_EQ(set_xattr(&a, E3, n, std::string(static_cast<size_t>(i), static_cast<char>('a' + i % 26))), 0);
      // Inserted at the front because the daemon lists the newest name first.
      e3_names.insert(e3_names.begin(), n);
    }
    EXPECT_EQ(stop_with(&a, SIGTERM), 0);
  }
  std::string xfile = tarn_file_or(x);
  // Walk order (E2's bucket comes first, then E1, E3), each list newest first.
  std::string want = xattr_line(E2, "security.selinux", std::string("system_u:object_r\0", 18)) +
                     xattr_line(E1, "user.empty", "") + xattr_line(E1, HIGH_NAME, ODD_VALUE) +
                     "dev=803,ino=10,name=757365722e61,value=616761696e\n";
  for (int i = 29; i >= 0; --i)
    want += xattr_line(E3, "user.n" + std::to_string(i),
                       std::string(static_cast<size_t>(i), static_cast<char>('a' + i % 26)));
  EXPECT_EQ(xfile, want);
  // The expected text above is built with the daemon's own format helpers, so an error in them
  // would appear on both sides. These literals pin the format independently.
  EXPECT_EQ(xattr_line(E1, "user.empty", ""), "dev=803,ino=10,name=757365722e656d707479,value=\n");
  EXPECT_EQ(xattr_line(E1, HIGH_NAME, ODD_VALUE), "dev=803,ino=10,name=757365722ec3a9ff,value=7600780afe\n");

  // An unusual mode, so that the check after the second save can tell a kept mode from a default
  // one.
  ASSERT_EQ(chmod(x.c_str(), 0604), 0);
  tarnd_proc b;
  // The second daemon reads and later rewrites the same attribute file, but saves its entries to
  // save2, leaving the first save for comparison.
  ASSERT_TRUE(start_loaded(&b, tarn_file_or(s), {"--debug", "--save-file", s2, "--xattr-file", x}));
  EXPECT_EQ(list_xattr(&b, E1), std::string("user.empty\0", 11) + HIGH_NAME + std::string("\0user.a\0", 8));
  EXPECT_EQ(get_xattr(&b, E1, HIGH_NAME), ODD_VALUE);
  EXPECT_EQ(get_xattr(&b, E1, "user.empty"), "");
  EXPECT_EQ(get_xattr(&b, E1, "user.a"), "again");
  EXPECT_EQ(get_xattr(&b, E2, "security.selinux"), std::string("system_u:object_r\0", 18));
  std::string names;
  for (const auto& n : e3_names) names += n + std::string(1, '\0');
  EXPECT_EQ(list_xattr(&b, E3), names);
  EXPECT_EQ(get_xattr(&b, E3, "user.n29"), std::string(29, 'd'));
  ASSERT_EQ(tarnd_signal(&b, SIGUSR1), 0);
  EXPECT_TRUE(tarnd_stderr_has(&b, "tarnwick: saved database in " + s2 + "\n"));
  // Equal bytes also prove the order: a load that simply put each attribute at the front would
  // reverse every list.
  EXPECT_EQ(tarn_file_or(x), xfile) << "the second daemon's attribute file differs";
  EXPECT_EQ(tarn_file_or(s2), tarn_file_or(s));
  struct stat st;
  ASSERT_EQ(stat(x.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // An exact listing also fails if a save leaves a temporary file behind.
  EXPECT_EQ(dir_names(t.path), (std::vector<std::string>{"save", "save2", "xattrs"}));
}

TEST(XattrFile, UpperCaseHexIsAccepted) {
  tarn_temp_dir t;
  std::string x = t / "xattrs";
  // The last byte, "Ab", mixes both cases within one pair. The value decodes to fe 0a 00 ab.
  ASSERT_TRUE(tarn_write_file(x, "dev=803,ino=10,name=757365722E61,value=FE0A00Ab\n"));
  tarnd_proc d;
  ASSERT_TRUE(start_loaded(&d, save_line(E1), {"--xattr-file", x}));
  EXPECT_EQ(list_xattr(&d, E1), std::string("user.a\0", 7));
  EXPECT_EQ(get_xattr(&d, E1, "user.a"), std::string("\xfe\n\0\xab", 4));
  EXPECT_EQ(tarnd_stderr(&d), "");
}

// The unknown entry stands between two good lines, so the test shows that loading goes on after
// the skip and that the message counts lines from 1. The skipped attribute is also gone from the
// next save.
TEST(XattrFile, MissingEntryIsReportedAndSkipped) {
  tarn_temp_dir t;
  std::string s = t / "save", x = t / "xattrs";
  ASSERT_TRUE(tarn_write_file(x, xattr_line(E1, "user.first", "1") + xattr_line({0x99, 5, 0, 0, 0, 0, 0}, "user.x", "2") +
                                xattr_line(E1, "user.third", "3")));
  tarnd_proc d;
  ASSERT_TRUE(start_loaded(&d, save_line(E1), {"--save-file", s, "--xattr-file", x}));
  EXPECT_EQ(tarnd_stderr(&d), "tarnd: attribute file " + x + ", line 2: no entry for dev=99,ino=5, skipped\n");
  EXPECT_EQ(list_xattr(&d, E1), std::string("user.first\0user.third\0", 22));
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarn_file_or(x), xattr_line(E1, "user.first", "1") + xattr_line(E1, "user.third", "3"));
}

// user.a (6 bytes), its NUL and 1018 value bytes: one byte too many.
const std::string TOO_LONG =
    "dev=803,ino=10,name=" + std::string("757365722e61") + ",value=" + std::string(2 * 1018, 'a') + "\n";

// Holds bare pointers, so the text must outlive the tests; literals do, and so does the
// namespace-scope TOO_LONG.
struct damaged_case {
  const char* name;
  const char* line;  // the second line of the file; the first one is good
};

class XattrFileDamaged : public ::testing::TestWithParam<damaged_case> {};

// One bad line stops the start, even though the line before it is good. The key is chosen
// beforehand so that, once the process has ended, the test can check that no IPC objects remain
// under it.
TEST_P(XattrFileDamaged, RefusesToStart) {
  tarn_temp_dir t;
  std::string x = t / "xattrs";
  ASSERT_TRUE(tarn_write_file(x, xattr_line(E1, "user.a", "ok") + GetParam().line));
  int32_t key = free_key();
  std::string in = save_line(E1);
  run_result r = run_tarnd({"--foreground", "--key", std::to_string(key), "--load", "--xattr-file", x}, &in, {key});
  EXPECT_EQ(exit_code(r.status), 1);
  EXPECT_EQ(r.err, "tarnd: damaged attribute file " + x + ", line 2\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ipc_objects_of(key), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, XattrFileDamaged,
    ::testing::Values(damaged_case{"bad_hex_in_name", "dev=803,ino=10,name=75zz,value=00\n"},
                      damaged_case{"bad_hex_in_value", "dev=803,ino=10,name=7573,value=0g\n"},
                      damaged_case{"odd_digits_in_name", "dev=803,ino=10,name=757,value=00\n"},
                      damaged_case{"odd_digits_in_value", "dev=803,ino=10,name=7573,value=000\n"},
                      damaged_case{"missing_value", "dev=803,ino=10,name=7573\n"},
                      damaged_case{"missing_ino", "dev=803,name=7573,value=00\n"},
                      damaged_case{"empty_dev", "dev=,ino=10,name=7573,value=00\n"},
                      damaged_case{"fields_swapped", "ino=10,dev=803,name=7573,value=00\n"},
                      damaged_case{"extra_field", "dev=803,ino=10,name=7573,value=00,more=1\n"},
                      damaged_case{"garbage", "hello world\n"},
                      damaged_case{"cut_without_line_feed", "dev=803,ino=10,na"},
                      // More than one record could carry: name, NUL and value
                      // take 1025 bytes.
                      damaged_case{"too_long_for_a_record", TOO_LONG.c_str()}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(XattrFile, UnlinkedEntryLeavesTheNextSave) {
  tarn_temp_dir t;
  std::string s = t / "save", x = t / "xattrs";
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--save-file", s, "--xattr-file", x}));
  ASSERT_TRUE(put_entry(&d, E1));
  ASSERT_TRUE(put_entry(&d, E2));
  ASSERT_EQ(set_xattr(&d, E1, "user.gone", "1"), 0);
  ASSERT_EQ(set_xattr(&d, E2, "user.stays", "2"), 0);
  // Makes the daemon work through the earlier requests before the signal asks for a save.
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  // The signal does not wait for the save, hence the wait on the file's content. Seeing both lines
  // here proves that user.gone was once saved, so its later absence comes from the unlink.
  ASSERT_TRUE(wait_file_is(x, xattr_line(E2, "user.stays", "2") + xattr_line(E1, "user.gone", "1"))) << tarn_file_or(x);
  entry u = E1;
  // A link count of 1 marks the last name of the file, so the entry goes and its attributes with
  // it.
  u.nlink = 1;
  ASSERT_TRUE(send_op(&d, OP_UNLINK, u));
  ASSERT_TRUE(sync_daemon(&d));
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarn_file_or(x), xattr_line(E2, "user.stays", "2"));
  EXPECT_EQ(tarn_file_or(s), save_line(E2));
}

// Without --save-file, neither SIGUSR1 nor the save at exit may create the attribute file, though
// an attribute is there to be written. The directory must stay empty.
TEST(XattrFile, WrittenOnlyWithASaveFile) {
  tarn_temp_dir t;
  std::string x = t / "xattrs";
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--xattr-file", x}));
  ASSERT_EQ(set_xattr(&d, E1, "user.a", "1"), 0);
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  ASSERT_TRUE(sync_daemon(&d));
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(dir_names(t.path), std::vector<std::string>{});
}

struct missing_arg_case {
  const char* name;
  const char* option;
};

class PathOptionWithoutValue : public ::testing::TestWithParam<missing_arg_case> {};

TEST_P(PathOptionWithoutValue, Refused) {
  int32_t key = free_key();
  std::string opt = GetParam().option;
  // The option comes last, so no argument follows that could be taken as its value.
  run_result r = run_tarnd({"--foreground", "--key", std::to_string(key), opt}, nullptr, {key});
  EXPECT_EQ(exit_code(r.status), 1);
  EXPECT_EQ(r.err, opt + " needs file name argument\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ipc_objects_of(key), 0);
}

// The name field becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores; the option's own dashes would not be accepted.
INSTANTIATE_TEST_SUITE_P(Options, PathOptionWithoutValue,
                         ::testing::Values(missing_arg_case{"xattr_file", "--xattr-file"},
                                           missing_arg_case{"save_file", "--save-file"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
