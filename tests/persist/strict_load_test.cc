// SPDX-License-Identifier: GPL-2.0-or-later
// The wrapper's strict load (--strict-load, --strict-set) against the
// daemon's own --load: values out of their field's range, attributes longer
// than the kernel takes and side-file lines for entries the database does
// not hold stop the strict start-up with the file and the line, before any
// IPC object exists; the plain load reads the same input as it always has.
// Standard input is a pipe here, so the stream reader is the one tested (the
// wrapper's tests read files, from memory).
#include <signal.h>

#include <gtest/gtest.h>

#include "ipc/environment.h"
#include "persist/format.h"
#include "persist_util.h"

namespace {

const std::string NAME = "/some/state.db";  // what the messages call the input

// One record with field `key` written as `value`.
std::string record_with(const std::string& key, const std::string& value) {
  std::string line = "dev=803,ino=5,mode=100644,uid=1,gid=2,nlink=1,rdev=0\n";
  size_t at = line.find(key + "=");
  size_t end = line.find_first_of(",\n", at);
  return line.substr(0, at + key.size() + 1) + value + line.substr(end);
}

struct range_case {
  const char* name;
  const char* key;
  const char* value;
  const char* refused;   // the strict load's reason; null: it loads
  const char* strict;    // what the strict load's save writes in the field
  const char* plain;     // what the plain load's save writes in the field
};

const range_case RANGE_CASES[] = {
    {"uid_past_32_bits", "uid", "99999999999", "uid out of range (0 to 4294967295)", nullptr, "1215752191"},
    {"uid_one_past_32_bits", "uid", "4294967296", "uid out of range (0 to 4294967295)", nullptr, "0"},
    {"uid_largest", "uid", "4294967295", nullptr, "4294967295", "4294967295"},
    {"gid_negative", "gid", "-1", "gid out of range (0 to 4294967295)", nullptr, "4294967295"},
    {"gid_minus_zero", "gid", "-0", nullptr, "0", "0"},
    {"gid_plus_sign", "gid", "+7", nullptr, "7", "7"},
    {"nlink_past_32_bits", "nlink", "4294967296", "nlink out of range (0 to 4294967295)", nullptr, "0"},
    {"mode_beyond_type_and_permissions", "mode", "1777777", "mode out of range (0 to 177777)", nullptr, "1777777"},
    {"mode_largest", "mode", "177777", nullptr, "177777", "177777"},
    {"rdev_past_32_bits", "rdev", "4294967296", "rdev out of range (0 to 4294967295)", nullptr, "4294967296"},
    {"rdev_past_64_bits", "rdev", "99999999999999999999999", "rdev out of range (0 to 4294967295)", nullptr,
     "18446744073709551615"},
    {"rdev_largest", "rdev", "4294967295", nullptr, "4294967295", "4294967295"},
    {"dev_past_32_bits", "dev", "100000000", "dev out of range (0 to ffffffff)", nullptr, "100000000"},
    {"dev_largest_with_prefix", "dev", "0xffffffff", nullptr, "ffffffff", "ffffffff"},
    {"ino_past_64_bits", "ino", "18446744073709551616", "ino out of range (0 to 18446744073709551615)", nullptr,
     "18446744073709551615"},
    {"ino_negative", "ino", "-5", "ino out of range (0 to 18446744073709551615)", nullptr, "18446744073709551611"},
};

void PrintTo(const range_case& c, std::ostream* os) { *os << c.name; }

class StrictRange : public ::testing::TestWithParam<range_case> {};

// Starts a daemon on `in` and returns its save at SIGTERM ("" on failure).
std::string loaded_and_saved(const std::vector<std::string>& load_args, const std::string& in) {
  tarn_temp_dir t;
  std::string s = t / "save";
  tarnd_proc d;
  tarnd_opts o;
  o.args = {"--foreground", "--save-file", s};
  o.args.insert(o.args.end(), load_args.begin(), load_args.end());
  o.feed_stdin = true;
  o.stdin_data = in;
  if (!tarnd_start(&d, o) || !tarnd_announce(&d)) return "<no start: " + tarnd_stderr(&d) + ">";
  if (stop_with(&d, SIGTERM) != 0) return "<no clean stop>";
  return tarn_file_or(s);
}

TEST_P(StrictRange, StrictLoadRefusesWhatThePlainLoadNarrows) {
  const range_case& c = GetParam();
  const std::string in = record_with(c.key, c.value);
  // The plain load: scanf's reading, narrowed to the table's fields.
  EXPECT_EQ(loaded_and_saved({"--load"}, in), record_with(c.key, c.plain)) << "the plain load changed";
  if (!c.refused) {
    EXPECT_EQ(loaded_and_saved({"--strict-load", NAME}, in), record_with(c.key, c.strict));
    return;
  }
  tarn_temp_dir t;
  int32_t key = free_key();
  run_result r = run_tarnd({"--foreground", "--key", std::to_string(key), "--strict-load", NAME, "--save-file",
                            t / "save"},
                           &in, {key});
  // Refused, with its fault said: the wrapper adds nothing.
  EXPECT_EQ(exit_code(r.status), DAEMON_REFUSED_FILES);
  EXPECT_EQ(r.err, "tarnwick: damaged database " + NAME + ", line 1: " + c.refused + "\n");
  EXPECT_EQ(r.out, "") << "announced after a refused load";
  EXPECT_EQ(ipc_objects_of(key), 0);
  EXPECT_EQ(dir_names(t.path), std::vector<std::string>{}) << "a refused load saved";
}

INSTANTIATE_TEST_SUITE_P(Fields, StrictRange, ::testing::ValuesIn(RANGE_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// The line is counted as the plain load counts it, blank lines included, and
// the first bad record is the one named.
TEST(StrictRange, MessageGivesTheLineOfTheRecord) {
  const std::string in = record_with("uid", "7") + "\n\n" + record_with("gid", "-2") + record_with("uid", "-3");
  int32_t key = free_key();
  run_result r = run_tarnd({"--foreground", "--key", std::to_string(key), "--strict-load", NAME}, &in, {key});
  EXPECT_EQ(exit_code(r.status), DAEMON_REFUSED_FILES);
  EXPECT_EQ(r.err, "tarnwick: damaged database " + NAME + ", line 4: gid out of range (0 to 4294967295)\n");
  EXPECT_EQ(ipc_objects_of(key), 0);
}

// --- the files beside the database --------------------------------------------

std::string hex(const std::string& bytes) {
  std::string h(2 * bytes.size(), '0');
  put_hex(h.data(), bytes.data(), bytes.size());
  return h;
}

std::string xattr_line(uint64_t dev, uint64_t ino, const std::string& name, const std::string& value) {
  char b[SAVE_LINE_MAX];
  return std::string(b, put_xattr_head(b, dev, ino)) + hex(name) + XATTR_VALUE_KEY + hex(value) + "\n";
}

const std::string DB = record_with("uid", "1");  // dev 803, ino 5
const std::string GOOD_XATTR = xattr_line(0x803, 5, "trusted.a", "1");
const std::string GOOD_IDENT = "dev=803,ino=5,btime=1.000000000\n";

struct side_case {
  const char* name;
  std::string xattrs, idents;  // the side files
  std::string refused;         // the strict start-up's message after "tarnwick: "; empty: it starts
  bool plain_starts;           // whether the daemon's own start takes the same files
};

const std::string STRAY_TAIL = ": the two are not of one save (was the database cut, replaced, rolled back or removed?). "
                               "Nothing was run or changed; put back the database saved with ";

std::vector<side_case> side_cases() {
  const std::string name255 = "user." + std::string(250, 'n');
  return {
      {"both_agree", GOOD_XATTR, GOOD_IDENT, "", true},
      {"attribute_of_another_entry", GOOD_XATTR + xattr_line(0x803, 6, "trusted.b", "2"), GOOD_IDENT,
       "attribute file @X, line 2: dev=803,ino=6 is not in the database " + NAME + STRAY_TAIL, true},
      {"attribute_of_another_device", xattr_line(0x804, 5, "trusted.b", "2"), GOOD_IDENT,
       "attribute file @X, line 1: dev=804,ino=5 is not in the database " + NAME + STRAY_TAIL, true},
      {"identity_of_another_entry", GOOD_XATTR, GOOD_IDENT + "dev=803,ino=7,btime=2.000000000\n",
       "identity file @I, line 2: dev=803,ino=7 is not in the database " + NAME + STRAY_TAIL, true},
      {"name_as_long_as_the_kernel_takes", xattr_line(0x803, 5, name255, "v"), GOOD_IDENT, "", true},
      {"name_longer_than_the_kernel_takes", GOOD_XATTR + xattr_line(0x803, 5, name255 + "x", "v"), GOOD_IDENT,
       "damaged attribute file @X, line 2: a name of 256 bytes (at most 255)\n", true},
      {"name_of_607_bytes", xattr_line(0x803, 5, "user." + std::string(602, 'n'), ""), "",
       "damaged attribute file @X, line 1: a name of 607 bytes (at most 255)\n", true},
      {"value_longer_than_the_kernel_takes", xattr_line(0x803, 5, "user.v", std::string(65537, 'v')), "",
       "damaged attribute file @X, line 1: a value of 65537 bytes (at most 65536)\n", false},
  };
}

void PrintTo(const side_case& c, std::ostream* os) { *os << c.name; }

class StrictSet : public ::testing::TestWithParam<side_case> {};

std::string filled(std::string text, const std::string& x, const std::string& i) {
  for (size_t at; (at = text.find("@X")) != std::string::npos;) text.replace(at, 2, x);
  for (size_t at; (at = text.find("@I")) != std::string::npos;) text.replace(at, 2, i);
  return text;
}

TEST_P(StrictSet, SideFilesMustBelongToTheDatabase) {
  const side_case& c = GetParam();
  tarn_temp_dir t;
  const std::string s = t / "save", x = t / "save.xattr", i = t / "save.ident";
  ASSERT_TRUE(tarn_write_file(x, c.xattrs));
  ASSERT_TRUE(tarn_write_file(i, c.idents));
  const std::vector<std::string> files = {"--save-file", s, "--xattr-file", x, "--ident-file", i};
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "plain");
    int32_t key = free_key();
    std::vector<std::string> args = {"--foreground", "--key", std::to_string(key), "--cleanup",
                                     std::to_string(key)};
    if (strict) args.insert(args.end(), {"--strict-load", NAME, "--strict-set", NAME});
    else args.push_back("--load");
    args.insert(args.end(), files.begin(), files.end());
    // --cleanup: a start that succeeds ends at once, saving.
    run_result r = run_tarnd(args, &DB, {key});
    bool starts = strict ? c.refused.empty() : c.plain_starts;
    EXPECT_EQ(ipc_objects_of(key), 0);
    if (starts) {
      EXPECT_EQ(exit_code(r.status), 0) << r.err;
      continue;
    }
    EXPECT_EQ(exit_code(r.status), strict ? DAEMON_REFUSED_FILES : 1);
    if (strict) {
      std::string want = "tarnwick: " + filled(c.refused, x, i);
      if (c.refused.find(STRAY_TAIL) != std::string::npos) {
        const std::string& path = c.refused[0] == 'a' ? x : i;
        want += path + ", or move " + path + " away to run without it\n";
      }
      EXPECT_EQ(r.err, want);
      // Nothing was written over the set, nor beside it.
      EXPECT_EQ(tarn_file_or(x), c.xattrs);
      EXPECT_EQ(tarn_file_or(i), c.idents);
      EXPECT_EQ(dir_names(t.path), (std::vector<std::string>{"save.ident", "save.xattr"}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, StrictSet, ::testing::ValuesIn(side_cases()),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
