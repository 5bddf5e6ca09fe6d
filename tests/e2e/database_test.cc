// SPDX-License-Identifier: GPL-2.0-or-later
// The database a user keeps with --db, run after run, as the unprivileged
// test user: a damaged file is refused before anything runs, a save that
// fails fails the run and keeps the old file byte for byte, one run at a
// time, only regular files, no hang on a FIFO, and a daemon's own crash is
// reported with the crash file it left. The commands speak to the daemon
// with the record tool under a stand-in library, except where the real
// library is the point.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "e2e_support.h"
#include "fault_preload.h"

namespace {

const std::string L1 = "dev=e2e,ino=1,mode=100644,uid=10,gid=11,nlink=1,rdev=0\n";
const std::string L2 = "dev=e2e,ino=2,mode=100644,uid=20,gid=21,nlink=1,rdev=0\n";

class database : public e2e_test {
 protected:
  env_list with(const std::string& db, env_list extra = {}) const {
    extra.emplace_back("TARNWICK_LIB", stub_lib);
    extra.emplace_back("DB", db);
    return extra;
  }
  // A file of the test user's with exactly these bytes.
  void put(const std::string& path, const std::string& data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << data;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  }
  bool exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }
};

// The case as a user meets it, through the real library: a line gets
// damaged between two runs.
TEST_F(database, damaged_line_refuses_the_run_and_keeps_the_file) {
  user_result r = run(
      ": > a; : > b; : > c; \"$TARNWICK\" --db ../s.db \"$KEYLOG\" sh -c 'chown 1:1 a; chown 2:2 b; chown 3:3 c' && "
      "sed -i '1a ###' ../s.db && cp ../s.db ../before && "
      "{ \"$TARNWICK\" --db ../s.db \"$KEYLOG\" stat -c '%n %u' a b c; echo rc=$?; } && cmp ../s.db ../before && "
      "ls ..");
  EXPECT_EQ(r.out, "rc=125\nbefore\nkeylog\nkeys\ns.db\ns.db.ident\ns.db.xattr\nw\n") << describe("", r);
  // One message, which says what is wrong, and no word of the daemon.
  EXPECT_EQ(r.err, "tarnwick: damaged database " + work + "/../s.db, line 2: the line does not begin with dev=\n");
}

struct load_case {
  const char* name;
  std::string data;
  int damaged_line;          // 0: the file loads whole and the command runs
  const char* why = nullptr;  // what the message says after the line: what is wrong with it
  std::string out = "20:21\n";  // what the command prints of entry 2 when it runs
};

// L2 with field `key` written as `value`.
std::string l2_with(const std::string& key, const std::string& value) {
  size_t at = L2.find("," + key + "=") + 1;
  if (key == "dev") at = 0;
  size_t end = L2.find_first_of(",\n", at);
  return L2.substr(0, at + key.size() + 1) + value + L2.substr(end);
}

// Enough lines after a record that it is read by the loader's quick path for
// lines as a save writes them, not only by its general one.
std::string more_lines() {
  std::string m;
  for (int i = 3; i < 12; ++i) m += "dev=e2e,ino=" + std::to_string(i) + ",mode=100644,uid=1,gid=1,nlink=1,rdev=0\n";
  return m;
}

const load_case LOAD_CASES[] = {
    {"garbage_line", L1 + "###\n" + L2, 2, "the line does not begin with dev="},
    {"run_of_nul_bytes", L1 + std::string(8, '\0') + "\n" + L2, 2, "the line does not begin with dev="},
    {"extra_field", L1.substr(0, L1.size() - 1) + ",extra=1\n" + L2, 1, "text after the last field rdev"},
    {"last_line_cut_to_dev", L1 + L2 + "dev=", 3, "the file ends inside the record, in field dev"},
    {"last_line_cut_after_uid", L1 + L2 + "dev=e2e,ino=3,mode=100644,uid=0", 3,
     "the file ends inside the record, before field gid"},
    {"blank_line_before_the_first_record", "\n" + L1, 2,
     "blank space before the first record (the file must begin with dev=)"},
    {"upper_case_key", L1 + "DEV=e2e,ino=2,mode=100644,uid=20,gid=21,nlink=1,rdev=0\n", 2,
     "the line does not begin with dev="},
    {"uid_not_a_number", L1 + l2_with("uid", "x20"), 2, "field uid is not a number"},
    {"uid_not_a_number_among_more_lines", L1 + l2_with("uid", "x20") + more_lines(), 2, "field uid is not a number"},
    {"mode_not_octal", L1 + l2_with("mode", "9") + more_lines(), 2, "field mode is not an octal number"},
    {"dev_not_hexadecimal", L1 + l2_with("dev", "xyz"), 2, "field dev is not a hexadecimal number"},
    {"gid_left_out", L1 + "dev=e2e,ino=2,mode=100644,uid=20,nlink=1,rdev=0\n", 2,
     "field gid is missing (,gid= expected)"},
    {"whole_file", L1 + L2, 0},
    {"trailing_blank_lines", L1 + L2 + "\n\n \t\n", 0},
    {"last_line_without_line_feed", L1 + L2.substr(0, L2.size() - 1), 0},
    {"empty_file", "", 0, nullptr, "0:0\n"},
    // Values that no file has: read as scanf reads them, they would be saved
    // back as other numbers.
    {"uid_past_32_bits", L1 + l2_with("uid", "99999999999"), 2, "uid out of range (0 to 4294967295)"},
    {"uid_past_32_bits_among_more_lines", L1 + l2_with("uid", "99999999999") + more_lines(), 2,
     "uid out of range (0 to 4294967295)"},
    {"gid_negative", L1 + l2_with("gid", "-1"), 2, "gid out of range (0 to 4294967295)"},
    {"gid_negative_among_more_lines", L1 + l2_with("gid", "-1") + more_lines(), 2,
     "gid out of range (0 to 4294967295)"},
    {"nlink_past_32_bits", L1 + l2_with("nlink", "4294967296") + more_lines(), 2,
     "nlink out of range (0 to 4294967295)"},
    {"mode_beyond_type_and_permissions", L1 + l2_with("mode", "1777777") + more_lines(), 2,
     "mode out of range (0 to 177777)"},
    {"rdev_past_32_bits", L1 + l2_with("rdev", "4294967296") + more_lines(), 2,
     "rdev out of range (0 to 4294967295)"},
    {"rdev_past_64_bits", L1 + l2_with("rdev", "99999999999999999999999") + more_lines(), 2,
     "rdev out of range (0 to 4294967295)"},
    {"dev_past_32_bits", L1 + l2_with("dev", "100000000") + more_lines(), 2, "dev out of range (0 to ffffffff)"},
    {"ino_past_64_bits", L1 + l2_with("ino", "18446744073709551616") + more_lines(), 2,
     "ino out of range (0 to 18446744073709551615)"},
    {"largest_ids", L1 + l2_with("uid", "4294967295") + more_lines(), 0, nullptr, "4294967295:21\n"},
    {"largest_mode_and_rdev", L1 + "dev=e2e,ino=2,mode=177777,uid=20,gid=21,nlink=1,rdev=4294967295\n" + more_lines(),
     0},
};

void PrintTo(const load_case& c, std::ostream* os) { *os << c.name; }

class database_load : public database, public ::testing::WithParamInterface<load_case> {};

TEST_P(database_load, runs_only_on_a_database_read_to_its_end) {
  const load_case& c = GetParam();
  const std::string db = root + "/state.db";
  put(db, c.data);
  user_result r = wrapped("--db \"$DB\"", "touch ran; \"$E2E_TOOL\" stat 2", with(db));
  std::string now;
  {
    std::ifstream f(db, std::ios::binary);
    now.assign(std::istreambuf_iterator<char>(f), {});
  }
  if (c.damaged_line) {
    EXPECT_EQ(exit_code(r), 125) << describe("", r);
    // One message, the wrapper's, which says what is wrong with the line.
    EXPECT_EQ(r.err, "tarnwick: damaged database " + db + ", line " + std::to_string(c.damaged_line) + ": " + c.why +
                         "\n");
    EXPECT_FALSE(exists(work + "/ran")) << "the command ran on a database read in part";
    EXPECT_EQ(now, c.data) << "the damaged file was changed";
  } else {
    EXPECT_EQ(exit_code(r), 0) << describe("", r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(exists(work + "/ran"));
  }
  EXPECT_FALSE(exists(db + ".lock")) << "the lock file stayed";
}

INSTANTIATE_TEST_SUITE_P(cases, database_load, ::testing::ValuesIn(LOAD_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// An attribute file a save of ours cannot have written: more than the kernel
// lets a file hold.
TEST_F(database, attribute_longer_than_the_kernel_takes_is_refused) {
  auto hex = [](const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) h += std::string{digits[c >> 4], digits[c & 15]};
    return h;
  };
  const std::string db = root + "/state.db", x = db + ".xattr";
  const std::string name255 = "trusted." + std::string(247, 'n');
  const struct {
    std::string line;
    std::string why;  // empty: the run goes on
  } cases[] = {
      {"dev=e2e,ino=1,name=" + hex(name255) + ",value=" + hex("v") + "\n", ""},
      {"dev=e2e,ino=1,name=" + hex(name255 + "x") + ",value=" + hex("v") + "\n", "a name of 256 bytes (at most 255)"},
      {"dev=e2e,ino=1,name=" + hex("trusted.v") + ",value=" + hex(std::string(65537, 'v')) + "\n",
       "a value of 65537 bytes (at most 65536)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why.empty() ? "a name of 255 bytes" : c.why);
    put(db, L1);
    put(x, c.line);
    unlink((work + "/ran").c_str());
    unlink((db + ".ident").c_str());
    user_result r = wrapped("--db \"$DB\"", "touch ran", with(db));
    if (c.why.empty()) {
      EXPECT_EQ(exit_code(r), 0) << describe("", r);
      continue;
    }
    EXPECT_EQ(exit_code(r), 125) << describe("", r);
    EXPECT_NE(r.err.find("tarnwick: damaged attribute file " + x + ", line 1: " + c.why + "\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(work + "/ran"));
    EXPECT_EQ(tarn_file_or(db), L1);
    EXPECT_EQ(tarn_file_or(x), c.line);
    EXPECT_FALSE(exists(db + ".ident")) << "a refused run saved";
  }
}

// A damaged side file: one message from the wrapper, naming the file, the
// line and what is wrong with it, and nothing about the daemon.
struct side_case {
  const char* name;
  const char* suffix;  // ".xattr" or ".ident"
  std::string data;
  int line;
  const char* why;
};

const std::string X1 = "dev=e2e,ino=1,name=747275737465642e78,value=6b657074\n";  // trusted.x=kept
const std::string I1 = "dev=e2e,ino=1,btime=1700000000.000000001\n";

const side_case SIDE_CASES[] = {
    {"xattr_garbage", ".xattr", "###\n", 1, "the line does not begin with dev="},
    {"xattr_ino_not_a_number", ".xattr", X1 + "dev=e2e,ino=x,name=78,value=\n", 2, "field ino is not a number"},
    {"xattr_name_left_out", ".xattr", "dev=e2e,ino=1,value=6b\n", 1, "field name is missing (,name= expected)"},
    {"xattr_name_not_hex", ".xattr", "dev=e2e,ino=1,name=zz,value=6b\n", 1,
     "field name is not pairs of hexadecimal digits"},
    {"xattr_value_odd_digits", ".xattr", "dev=e2e,ino=1,name=78,value=6b6\n", 1,
     "field value is not pairs of hexadecimal digits"},
    {"xattr_line_cut", ".xattr", "dev=e2e\n", 1, "the line ends before field ino"},
    {"ident_btime_left_out", ".ident", "dev=e2e,ino=1\n", 1, "the line ends before field btime"},
    {"ident_seconds_not_a_number", ".ident", "dev=e2e,ino=1,btime=x.000000000\n", 1,
     "field btime is not a number of seconds"},
    {"ident_no_nanoseconds", ".ident", I1 + "dev=e2e,ino=1,btime=12\n", 2,
     "field btime has no '.' before its nanoseconds"},
    {"ident_short_nanoseconds", ".ident", "dev=e2e,ino=1,btime=12.5\n", 1,
     "field btime does not end in nine digits of nanoseconds"},
    {"ident_dev_not_hex", ".ident", "dev=g,ino=1,btime=12.000000000\n", 1, "field dev is not a hexadecimal number"},
};

void PrintTo(const side_case& c, std::ostream* os) { *os << c.name; }

class database_side : public database, public ::testing::WithParamInterface<side_case> {};

TEST_P(database_side, damaged_side_file_gets_one_message_that_says_what_is_wrong) {
  const side_case& c = GetParam();
  const std::string db = root + "/state.db", side = db + c.suffix;
  put(db, L1);
  put(side, c.data);
  user_result r = wrapped("--db \"$DB\"", "touch ran", with(db));
  EXPECT_EQ(exit_code(r), 125) << describe("", r);
  const char* kind = std::string(c.suffix) == ".xattr" ? "attribute" : "identity";
  EXPECT_EQ(r.err, std::string("tarnwick: damaged ") + kind + " file " + side + ", line " + std::to_string(c.line) +
                       ": " + c.why + "\n");
  EXPECT_FALSE(exists(work + "/ran"));
  EXPECT_EQ(tarn_file_or(db), L1);
  EXPECT_EQ(tarn_file_or(side), c.data);
}

INSTANTIATE_TEST_SUITE_P(cases, database_side, ::testing::ValuesIn(SIDE_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(database, each_damaged_file_of_the_set_gets_its_own_message) {
  const std::string db = root + "/state.db";
  put(db, L1 + l2_with("uid", "x20"));
  put(db + ".xattr", X1 + "dev=e2e,ino=2,name=7,value=\n");
  put(db + ".ident", I1 + I1 + "dev=e2e,ino=1,btime=1\n");
  user_result r = wrapped("--db \"$DB\"", "touch ran", with(db));
  EXPECT_EQ(exit_code(r), 125) << describe("", r);
  EXPECT_EQ(r.err, "tarnwick: damaged database " + db + ", line 2: field uid is not a number\n"
                   "tarnwick: damaged attribute file " + db + ".xattr, line 2: field name is not pairs of "
                   "hexadecimal digits\n"
                   "tarnwick: damaged identity file " + db + ".ident, line 3: field btime has no '.' before its "
                   "nanoseconds\n");
  EXPECT_FALSE(exists(work + "/ran"));
  // Whole side files beside a damaged database are no fault of theirs.
  put(db + ".xattr", X1);
  put(db + ".ident", I1);
  r = wrapped("--db \"$DB\"", "touch ran", with(db));
  EXPECT_EQ(r.err, "tarnwick: damaged database " + db + ", line 2: field uid is not a number\n");
}

// --- a set that does not agree with itself ---------------------------------------

// The key ("dev=..,ino=..") of a line of any file of the set.
std::string key_of(const std::string& line) {
  size_t comma = line.find(',', line.find(",ino=") + 1);
  return line.substr(0, comma == std::string::npos ? line.size() : comma);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

struct damage {
  const char* name;
  const char* snippet;  // run in root with the good set in place; GOOD is a copy of the good database
};

const damage DAMAGES[] = {
    {"database_cut_to_0_bytes", ": > s.db"},
    {"database_cut_to_its_first_line", "head -n 1 GOOD > s.db"},
    {"database_replaced_by_another", "cat other.db > s.db"},
    {"database_rolled_back", "cat older.db > s.db"},
    {"database_removed", "rm s.db"},
};

void PrintTo(const damage& c, std::ostream* os) { *os << c.name; }

class database_set : public database, public ::testing::WithParamInterface<damage> {};

// Made as a user makes it, through the real library: the side files name
// entries that the damaged database no longer holds. The run is refused
// before its command runs, and no file of the set is written, so putting
// the right database back brings everything back.
TEST_P(database_set, set_that_does_not_agree_with_itself_is_refused_and_kept) {
  const damage& c = GetParam();
  user_result made = run(
      "cd .. && touch a b c d e && "
      "\"$TARNWICK\" --db s.db sh -c 'chown 1:1 a; chown 2:2 b' && cp s.db older.db && "
      "\"$TARNWICK\" --db s.db sh -c 'chown 3:3 c; setfattr -n trusted.x -v kept c; chown 4:4 d' && "
      "\"$TARNWICK\" --db other.db chown 5:5 e && rm other.db.* && cp s.db GOOD");
  ASSERT_EQ(exit_code(made), 0) << describe("making the set", made);
  const std::string db = root + "/s.db", x = db + ".xattr", i = db + ".ident";
  const std::string good = tarn_file_or(db), xattrs = tarn_file_or(x), idents = tarn_file_or(i);
  ASSERT_NE(xattrs.find("747275737465642e78"), std::string::npos) << xattrs;  // trusted.x
  ASSERT_EQ(lines_of(idents).size(), 4u) << idents;

  user_result damaged = run(std::string("cd .. && ") + c.snippet + " && ls");
  ASSERT_EQ(exit_code(damaged), 0) << describe(c.snippet, damaged);
  const std::string listing = damaged.out;
  const std::string now = tarn_file_or(db);

  // The line refused: the first of the attribute file, then of the identity
  // file, whose entry the damaged database does not hold.
  std::vector<std::string> held;
  for (const std::string& l : lines_of(now == "<missing>" ? "" : now)) held.push_back(key_of(l));
  std::string want;
  for (const auto& [kind, path, text] : {std::tuple{"attribute", x, xattrs}, std::tuple{"identity", i, idents}}) {
    std::vector<std::string> lines = lines_of(text);
    for (size_t n = 0; n < lines.size() && want.empty(); ++n)
      if (std::find(held.begin(), held.end(), key_of(lines[n])) == held.end())
        want = std::string("tarnwick: ") + kind + " file " + path + ", line " + std::to_string(n + 1) + ": " +
               key_of(lines[n]) + " is not in the database " + work + "/../s.db: ";
  }
  ASSERT_FALSE(want.empty()) << "the damage left a set that agrees";

  user_result r = run("\"$TARNWICK\" --db ../s.db \"$KEYLOG\" touch ran; echo rc=$?; ls ..");
  EXPECT_EQ(r.out, "rc=125\n" + listing) << describe(c.name, r);
  EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  EXPECT_FALSE(exists(work + "/ran")) << "the command ran";
  EXPECT_EQ(tarn_file_or(db), now);
  EXPECT_EQ(tarn_file_or(x), xattrs) << "the attribute file was written";
  EXPECT_EQ(tarn_file_or(i), idents) << "the identity file was written";

  // With its own database back, the set is whole again.
  user_result back = run("cd .. && cp GOOD s.db && \"$TARNWICK\" --db s.db sh -c "
                         "'stat -c %u a b c d; getfattr --only-values -n trusted.x c; echo'");
  EXPECT_EQ(back.out, "1\n2\n3\n4\nkept\n") << describe("the good set", back);
}

INSTANTIATE_TEST_SUITE_P(cases, database_set, ::testing::ValuesIn(DAMAGES),
                         [](const auto& i) { return std::string(i.param.name); });

// --- saves that fail -----------------------------------------------------------

struct mount_guard {
  std::string path;
  ~mount_guard() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

struct save_case {
  const char* name;
  const char* dir;        // below root, holding the database ("mnt": a 12 KiB tmpfs)
  const char* snippet;    // what the command does besides its requests
  const char* failing;    // the file named in the report, below root
  const char* reason;
  bool old_file_stays;    // false: the directory is gone
};

const save_case SAVE_CASES[] = {
    {"database_made_read_only", "d", "chmod 444 \"$DB\"", "d/state.db", "Permission denied", true},
    {"attribute_file_cannot_be_written", "d", "mkdir \"$DB.xattr\"", "d/state.db.xattr", "Is a directory", true},
    {"directory_removed", "d", "rm -rf \"$E2E_ROOT/d\"", "d/state.db", "No such file or directory", false},
    {"full_disk", "mnt", "", "mnt/state.db", "No space left on device", true},
};

void PrintTo(const save_case& c, std::ostream* os) { *os << c.name; }

class database_save : public database, public ::testing::WithParamInterface<save_case> {};

TEST_P(database_save, failed_save_fails_the_run_and_keeps_the_old_file) {
  const save_case& c = GetParam();
  const std::string dir = root + "/" + c.dir;
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  mount_guard g;
  if (std::string(c.dir) == "mnt") {
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=12k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
    g.path = dir;
  }
  ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
  const std::string db = dir + "/state.db";
  put(db, L1);
  // Some 3000 lines: more than the small file system holds.
  std::string snippet = std::string(c.snippet) + (*c.snippet ? "; " : "") + "\"$E2E_TOOL\" chowns 3000";
  for (int command_status : {0, 3}) {
    SCOPED_TRACE("the command ends with " + std::to_string(command_status));
    if (!c.old_file_stays && command_status) break;
    user_result r = wrapped("--db \"$DB\"", snippet + "; exit " + std::to_string(command_status), with(db));
    // The command's own failure wins; its success does not survive a lost save.
    EXPECT_EQ(exit_code(r), command_status ? command_status : 125) << describe(snippet, r);
    const std::string failing = root + "/" + c.failing;
    EXPECT_NE(r.err.find("tarnwick: database save FAILED\ntarnd: cannot save " + failing + ": " + c.reason + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the database could not be saved into " + db), std::string::npos) << r.err;
    if (c.old_file_stays) {
      std::ifstream f(db, std::ios::binary);
      std::string now(std::istreambuf_iterator<char>(f), {});
      EXPECT_EQ(now, L1) << "the last good copy was not kept";
      EXPECT_FALSE(exists(db + ".lock"));
    }
    // Undo what the command did to the file, for the second round.
    chmod(db.c_str(), 0644);
    rmdir((db + ".xattr").c_str());
  }
  if (c.old_file_stays) {
    user_result ls = run("ls -a \"$E2E_ROOT/" + std::string(c.dir) + "\"");
    EXPECT_EQ(ls.out, ".\n..\nstate.db\n") << "temporary files were left";
  }
}

INSTANTIATE_TEST_SUITE_P(cases, database_save, ::testing::ValuesIn(SAVE_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// --- one run at a time ---------------------------------------------------------

TEST_F(database, second_run_on_the_same_database_is_refused) {
  user_proc first;
  env_list e = with(root + "/x.db");
  e.emplace_back("E2E_SNIPPET",
                 "\"$E2E_TOOL\" sync-chown 5 50 51 >/dev/null; touch ../started; "
                 "while [ ! -e ../go ]; do sleep 0.05; done");
  ASSERT_TRUE(start(&first, "\"$TARNWICK\" --db ../x.db \"$KEYLOG\" sh -c \"$E2E_SNIPPET\"", e));
  for (int i = 0; i < 6000 && !exists(root + "/started"); ++i) usleep(10000);
  ASSERT_TRUE(exists(root + "/started")) << "the first run did not start";
  for (const char* opts : {"--db ../x.db", "--save-file ../x.db", "--db=../x.db --load /dev/null"}) {
    SCOPED_TRACE(opts);
    user_result r = run("\"$TARNWICK\" " + std::string(opts) + " \"$KEYLOG\" touch ran", with(""));
    EXPECT_EQ(exit_code(r), 125) << describe(opts, r);
    EXPECT_NE(r.err.find("tarnwick: the database " + work + "/../x.db is in use by another run (pid "),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(work + "/ran")) << "the second run ran its command";
  }
  put(root + "/go", "");
  finish(&first);
  EXPECT_EQ(exit_code(first.r), 0) << describe("first run", first.r);
  // The first run's work is whole, and the database is free again.
  user_result r = run("\"$TARNWICK\" --db ../x.db \"$KEYLOG\" \"$E2E_TOOL\" stat 5; ls ..", with(""));
  EXPECT_EQ(r.out, "50:51\ngo\nkeylog\nkeys\nstarted\nw\nx.db\nx.db.ident\nx.db.xattr\n") << describe("", r);
}

// --- only regular files --------------------------------------------------------

TEST_F(database, db_that_is_no_regular_file_is_refused) {
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(chown((root + "/fifo").c_str(), uid, gid), 0);
  const std::pair<std::string, std::string> cases[] = {
      {root + "/fifo", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {root, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    user_proc p;
    ASSERT_TRUE(start(&p, "\"$TARNWICK\" --db \"$DB\" \"$KEYLOG\" touch ran", with(c.first)));
    finish(&p, 20000);
    EXPECT_FALSE(p.r.timed_out) << "the wrapper hung on " << c.first;
    EXPECT_EQ(exit_code(p.r), 125) << describe("", p.r);
    EXPECT_NE(p.r.err.find(c.second), std::string::npos) << p.r.err;
    EXPECT_FALSE(exists(work + "/ran"));
  }
  // A save file may still be a device: there is no old copy to keep, and no
  // lock file to make beside it.
  user_result r = run("\"$TARNWICK\" --save-file /dev/null \"$KEYLOG\" \"$E2E_TOOL\" sync-chown 1 2 3", with(""));
  EXPECT_EQ(exit_code(r), 0) << describe("", r);
  EXPECT_EQ(r.out, "2:3\n");
}

// A killed wrapper leaves its daemon waiting for a reader of its FIFO save
// file: the daemon must let go of the caller's pipes meanwhile, or
// `tarnwick ... | head` would never end.
TEST_F(database, daemon_waiting_on_a_fifo_lets_go_of_the_callers_pipes) {
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(chown((root + "/fifo").c_str(), uid, gid), 0);
  user_proc p;
  env_list e = with("");
  e.emplace_back("E2E_SNIPPET", "\"$E2E_TOOL\" sync-chown 7 70 71 >/dev/null; kill -KILL $PPID");
  ASSERT_TRUE(start(&p, "exec \"$TARNWICK\" --no-namespace --save-file ../fifo \"$KEYLOG\" sh -c \"$E2E_SNIPPET\"", e));
  finish(&p, 20000);
  EXPECT_FALSE(p.r.timed_out) << "the caller's pipes stayed open";
  EXPECT_TRUE(WIFSIGNALED(p.r.status) && WTERMSIG(p.r.status) == SIGKILL) << describe("", p.r);
  // The daemon still saves, once a reader comes.
  int fd = open((root + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string want = "dev=e2e,ino=7,mode=100644,uid=70,gid=71,nlink=1,rdev=0\n";
  std::string got;
  for (int i = 0; i < 1000 && got != want; ++i) {
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else usleep(10000);
  }
  close(fd);
  EXPECT_EQ(got, want);
}

// --- the daemon's own fault -------------------------------------------------------

TEST_F(database, crash_of_the_daemon_is_reported_and_keeps_the_database) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime takes faults itself";
#endif
  {
    std::ofstream f(root + "/faulty-tarnd");
    f << "#!/bin/sh\nulimit -c 0\nLD_PRELOAD=" << TARN_FAULT_LIB << " exec " << TARND_BIN << " \"$@\"\n";
  }
  ASSERT_EQ(chmod((root + "/faulty-tarnd").c_str(), 0755), 0);
  const std::string db = root + "/state.db";
  put(db, L1);
  user_result r = wrapped("--db \"$DB\"",
                          "\"$E2E_TOOL\" sync-chown 3 30 31 >/dev/null; \"$E2E_TOOL\" sync-chown 4 " +
                              std::to_string(FAULT_UID_BASE + 1) + " 0 >/dev/null 2>&1; true",
                          with(db, {{"TARND", root + "/faulty-tarnd"}}));
  EXPECT_EQ(exit_code(r), 125) << describe("", r);
  EXPECT_NE(r.err.find("was killed by signal 11"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("what the daemon held is in " + db + ".crash, and " + db + " is as it was"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tarn_file_or(db, ""), L1);
  EXPECT_EQ(tarn_file_or(db + ".crash", ""), L1 + "dev=e2e,ino=3,mode=100644,uid=30,gid=31,nlink=1,rdev=0\n");
}

}  // namespace

// --- one database, whatever its name -------------------------------------------

namespace {

// The names a run may be given for root/state.db, below root: the file, a
// link to it, and a name through a linked directory.
struct name_pair {
  const char* first;
  const char* second;
};

const name_pair NAME_PAIRS[] = {
    {"state.db", "link.db"},
    {"link.db", "state.db"},
    {"state.db", "here/state.db"},
};

std::string real_path_of(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : path;
}

}  // namespace

TEST_F(database, second_run_through_another_name_is_refused) {
  put(root + "/state.db", L1);
  ASSERT_EQ(exit_code(run("ln -s state.db ../link.db && ln -s . ../here")), 0);
  const std::string real = real_path_of(root) + "/state.db";
  for (const name_pair& names : NAME_PAIRS) {
    SCOPED_TRACE(std::string(names.first) + " then " + names.second);
    unlink((root + "/started").c_str());
    unlink((root + "/go").c_str());
    user_proc first;
    env_list e = with("");
    e.emplace_back("FIRST", std::string("../") + names.first);
    e.emplace_back("E2E_SNIPPET",
                   "\"$E2E_TOOL\" sync-chown 5 50 51 >/dev/null; touch ../started; "
                   "while [ ! -e ../go ]; do sleep 0.05; done");
    ASSERT_TRUE(start(&first, "\"$TARNWICK\" --db \"$FIRST\" \"$KEYLOG\" sh -c \"$E2E_SNIPPET\"", e));
    for (int i = 0; i < 6000 && !exists(root + "/started"); ++i) usleep(10000);
    ASSERT_TRUE(exists(root + "/started")) << "the first run did not start";
    const std::string second = std::string("../") + names.second;
    user_result r = run("\"$TARNWICK\" --db " + second + " \"$KEYLOG\" \"$E2E_TOOL\" sync-chown 6 60 61", with(""));
    EXPECT_EQ(exit_code(r), 125) << describe(second, r);
    EXPECT_NE(r.err.find("tarnwick: the database " + work + "/" + second + " is in use by another run (pid "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("it is the file " + real + ", and only one run at a time may use it"), std::string::npos)
        << r.err;
    put(root + "/go", "");
    finish(&first);
    EXPECT_EQ(exit_code(first.r), 0) << describe("first run", first.r);
    // The refused run changed nothing: the first run's work is all there is.
    user_result check = run("\"$TARNWICK\" --db ../state.db \"$KEYLOG\" sh -c '\"$E2E_TOOL\" stat 5; \"$E2E_TOOL\" stat 6'",
                            with(""));
    EXPECT_EQ(check.out, "50:51\n0:0\n") << describe("", check);
  }
  // A run through the link keeps the database and the files beside it at the
  // file itself; the link stays a link.
  user_result r = run(
      "\"$TARNWICK\" --db ../link.db \"$KEYLOG\" \"$E2E_TOOL\" sync-chown 7 70 71 >/dev/null && "
      "\"$TARNWICK\" --db ../state.db \"$KEYLOG\" \"$E2E_TOOL\" stat 7 && test -L ../link.db && ls ..",
      with(""));
  EXPECT_EQ(r.out, "70:71\ngo\nhere\nkeylog\nkeys\nlink.db\nstarted\nstate.db\nstate.db.ident\nstate.db.xattr\nw\n")
      << describe("", r);
}

// Names that no link resolves: a hard link, and bind mounts of the
// database's directory and of the file itself, made as the test user in a
// user and mount namespace of its own. The second run through each is
// refused while the first runs.
TEST_F(database, second_run_through_a_hard_link_or_a_bind_mount_is_refused) {
  put(root + "/state.db", L1);
  ASSERT_EQ(exit_code(run("mkdir ../d ../m && ln ../state.db ../d/hard.db && : > ../m/file.db")), 0);
  bool mounts = exit_code(run("unshare -r -m true 2>/dev/null")) == 0;
  struct second_name {
    const char* name;
    const char* script;  // runs the second wrapper ($SECOND) with the command that follows
    bool needs_mount;
  };
  const second_name names[] = {
      {"hard link", "$SECOND ../d/hard.db", false},
      {"bind mount of the directory",
       "unshare -r -m sh -c 'mount --bind .. ../m && exec $SECOND ../m/state.db \"$@\"' sh", true},
      {"bind mount of the file",
       "unshare -r -m sh -c 'mount --bind ../state.db ../m/file.db && exec $SECOND ../m/file.db \"$@\"' sh",
       true},
  };
  user_proc first;
  env_list e = with("");
  e.emplace_back("E2E_SNIPPET",
                 "\"$E2E_TOOL\" sync-chown 5 50 51 >/dev/null; touch ../started; "
                 "while [ ! -e ../go ]; do sleep 0.05; done");
  ASSERT_TRUE(start(&first, "\"$TARNWICK\" --db ../state.db \"$KEYLOG\" sh -c \"$E2E_SNIPPET\"", e));
  for (int i = 0; i < 6000 && !exists(root + "/started"); ++i) usleep(10000);
  ASSERT_TRUE(exists(root + "/started")) << "the first run did not start";
  for (const second_name& n : names) {
    SCOPED_TRACE(n.name);
    if (n.needs_mount && !mounts) {
      printf("skipped the %s: the test user may not make a user and mount namespace here\n", n.name);
      continue;
    }
    env_list e2 = with("", {{"SECOND", std::string(TARNWICK_BIN) + " --db"}});
    user_result r = run(std::string(n.script) + " \"$KEYLOG\" \"$E2E_TOOL\" sync-chown 6 60 61", e2);
    EXPECT_EQ(exit_code(r), 125) << describe(n.script, r);
    EXPECT_NE(r.err.find(" is in use by another run (pid "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "the second run ran its command";
  }
  put(root + "/go", "");
  finish(&first);
  EXPECT_EQ(exit_code(first.r), 0) << describe("first run", first.r);
  // The refused runs changed nothing: the first run's work is all there is.
  user_result check =
      run("\"$TARNWICK\" --db ../state.db \"$KEYLOG\" sh -c '\"$E2E_TOOL\" stat 5; \"$E2E_TOOL\" stat 6'", with(""));
  EXPECT_EQ(check.out, "50:51\n0:0\n") << describe("", check);
}

// --- the set is saved whole ------------------------------------------------------
// A save killed at each of its steps: tests/persist/save_steps_test.cc, in
// process through the daemon's seam.

namespace {

char process_state(pid_t pid) {
  std::string s = tarn_file_or("/proc/" + std::to_string(pid) + "/stat", "");
  size_t paren = s.rfind(')');
  return paren != std::string::npos && paren + 2 < s.size() ? s[paren + 2] : 0;
}

}  // namespace

namespace {

// The lock files in the user's own lock directories that hold `pid`.
std::vector<std::string> lock_files_of(uid_t uid, pid_t pid) {
  std::vector<std::string> found;
  const std::string id = std::to_string(uid);
  for (const std::string& dir : {"/tmp/tarnwick-" + id, "/run/user/" + id + "/tarnwick"}) {
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string path = dir + "/" + e->d_name;
      if (e->d_name[0] != '.' && tarn_file_or(path, "") == std::to_string(pid) + "\n") found.push_back(path);
    }
    closedir(d);
  }
  return found;
}

}  // namespace

// A wrapper killed with SIGKILL cannot remove its lock files, and its daemon
// lets go of them only when its save is done: they are free then, and the
// next run, of any database, removes them.
TEST_F(database, lock_files_of_a_killed_run_are_removed_by_the_next) {
  user_proc p;
  env_list e = with("");
  e.emplace_back("E2E_SNIPPET", "\"$E2E_TOOL\" sync-chown 5 50 51 >/dev/null; touch ../started; sleep 60");
  ASSERT_TRUE(start(&p, "exec \"$TARNWICK\" --no-namespace --db ../k.db \"$KEYLOG\" sh -c \"$E2E_SNIPPET\"", e));
  for (int i = 0; i < 6000 && !exists(root + "/started"); ++i) usleep(10000);
  ASSERT_TRUE(exists(root + "/started")) << "the run did not start";
  pid_t daemon = static_cast<pid_t>(atoi(run("pgrep -P " + std::to_string(p.pid) + " -x tarnd").out.c_str()));
  ASSERT_GT(daemon, 0);
  // Held, so that no other run's sweep takes it.
  ASSERT_EQ(lock_files_of(uid, p.pid).size(), 1u) << "one lock, for the name of a database that did not exist";
  kill(-p.pid, SIGKILL);
  finish(&p);
  for (int i = 0; i < 1000 && process_state(daemon) != 0 && process_state(daemon) != 'Z'; ++i) usleep(10000);
  ASSERT_TRUE(process_state(daemon) == 0 || process_state(daemon) == 'Z') << "the daemon did not end";
  user_result r = run("\"$TARNWICK\" --db ../other.db \"$KEYLOG\" true", with(""));
  EXPECT_EQ(exit_code(r), 0) << describe("", r);
  EXPECT_EQ(lock_files_of(uid, p.pid), std::vector<std::string>{}) << "the killed run's lock file stayed";
  // The daemon's last save is whole.
  r = run("\"$TARNWICK\" --db ../k.db \"$KEYLOG\" \"$E2E_TOOL\" stat 5", with(""));
  EXPECT_EQ(r.out, "50:51\n") << describe("", r);
}
