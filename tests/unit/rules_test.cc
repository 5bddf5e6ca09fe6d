// SPDX-License-Identifier: GPL-2.0-or-later
// Root's rules against an in-memory world: each table is one family of
// rules, each row the edge where that rule goes wrong. No daemon, no real
// files: the fake seam keeps both, and answers as tarnd and Linux do.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "fake_rules_io.h"
#include "ipc/shared_table.h"
#include "rules/rules.h"

namespace {

// Passed as an id, it asks chown and the set-id calls to leave that id alone; in an ACL entry it
// stands where the tag has no id of its own.
constexpr uint32_t NO = static_cast<uint32_t>(-1);
constexpr uint32_t ME = 1000;  // the real user's uid and gid in the fake

rules_file at(const char* path, int flags = AT_SYMLINK_NOFOLLOW) {
  return rules_file{AT_FDCWD, path, flags};
}

// What stat shows inside: the real status merged with the daemon's.
struct stat shown(fake_world* w, const char* path) {
  // The question goes through the same callbacks as the rules' own, so it can add an OP_STAT to
  // w.requests and make the fake daemon drop an entry with another birth time. Requests and
  // entries that must be seen as a call left them have to be checked before using this.
  rules_io io = fake_io(w);
  rules_file f = at(path);
  struct stat st;
  file_ident id;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(io.status(io.ctx, &f, &st, &id), 0) << path;
  EXPECT_EQ(rules_merge_stat(&io, "stat", &st, id), 0) << path;
  return st;
}

// fake_make counts birth seconds up from 1700000000, so this one belongs to no file the fake
// makes.
file_ident earlier_birth() { return file_ident{1600000000, 7, IDENT_PRESENT}; }

// Descriptors that the rules held must all be given back.
void expect_nothing_held(const fake_world& w) { EXPECT_TRUE(w.fds.empty()) << w.fds.size() << " held"; }

// A row prints as its name in failure messages.
template <typename T>
  requires requires(const T& t) { t.name; }
// gtest finds this through the row types' own namespace, so it has to stay in the same one. The
// constraint keeps it to types with a name member; others keep gtest's own printing.
void PrintTo(const T& c, std::ostream* os) {
  *os << c.name;
}

template <typename T>
std::string row_name(const ::testing::TestParamInfo<T>& i) {
  // gtest accepts only letters, digits and underscores in a test's name and wants each one unique
  // within the suite, so the rows' names have to keep to that.
  return i.param.name;
}

// ---- status merge ----

enum rec_ident { SAME_INODE, EARLIER_INODE, NO_IDENT };

// The rec_ fields describe the daemon's entry and count only when recorded is set; the want_
// fields are the merged status. The real file is alike in every row: regular, mode 0644, owned by
// ME.
struct merge_case {
  const char* name;
  bool unknown_is_real;
  bool file_has_ident;
  bool recorded;
  uint32_t rec_uid, rec_gid;
  mode_t rec_mode;
  dev_t rec_rdev;
  rec_ident rec_id;
  uint32_t want_uid, want_gid;
  mode_t want_mode;
  dev_t want_rdev;
};

// An example of the identity rule: an entry says 5:6 and 020644 but was born at 1600000000, the
// file at 1700000000, so the entry is dropped and root with 0100644 is shown, or ME when
// unknown_is_real is set. The widest device number, 4095 and 1048575, has all 12 bits of the major
// and all 20 of the minor set.
const merge_case MERGE_CASES[] = {
    {"unrecorded_shows_root", false, true, false, 0, 0, 0, 0, SAME_INODE, 0, 0, 0100644, 0},
    {"unrecorded_shows_the_real_owner_when_unknown_is_real", true, true, false, 0, 0, 0, 0,
     SAME_INODE, ME, ME, 0100644, 0},
    {"recorded_owner", false, true, true, 5, 6, 0100644, 0, SAME_INODE, 5, 6, 0100644, 0},
    {"recorded_owner_over_unknown_is_real", true, true, true, 5, 6, 0100644, 0, SAME_INODE, 5, 6,
     0100644, 0},
    {"recorded_set_id_mode", false, true, true, 0, 0, 0106755, 0, SAME_INODE, 0, 0, 0106755, 0},
    // Major and minor at their widest: statx carries them apart.
    {"device_node_over_an_empty_regular_file", false, true, true, 0, 0, 020644,
     makedev(4095, 1048575), SAME_INODE, 0, 0, 020644, makedev(4095, 1048575)},
    {"record_of_an_earlier_inode_is_not_applied", false, true, true, 5, 6, 020644, makedev(1, 3),
     EARLIER_INODE, 0, 0, 0100644, 0},
    {"record_of_an_earlier_inode_with_unknown_is_real", true, true, true, 5, 6, 0104755, 0,
     EARLIER_INODE, ME, ME, 0100644, 0},
    {"record_without_identity_is_the_files", false, true, true, 5, 6, 0100600, 0, NO_IDENT, 5, 6,
     0100600, 0},
    // Nothing to check against: the record stands.
    {"file_without_birth_time_takes_any_record", false, false, true, 5, 6, 0100600, 0,
     EARLIER_INODE, 5, 6, 0100600, 0},
};

class status_merge : public ::testing::TestWithParam<std::tuple<merge_case, bool>> {};

TEST_P(status_merge, replaces_only_owner_mode_and_device) {
  const auto& [c, use_statx] = GetParam();
  fake_world w;
  w.unknown_is_real = c.unknown_is_real;
  fake_inode& f = fake_make(&w, "f", S_IFREG | 0644, c.file_has_ident);
  // A second name raises the link count to 2, so a merge that replaced it with some default such
  // as 0 or 1 would show in the check at the end.
  fake_hard_link(&w, "f", "f2");
  if (c.recorded) {
    fake_entry& e = fake_record(&w, "f");
    e.st.uid = c.rec_uid;
    e.st.gid = c.rec_gid;
    e.st.mode = c.rec_mode;
    e.st.rdev = c.rec_rdev;
    e.id = c.rec_id == SAME_INODE ? f.id : c.rec_id == EARLIER_INODE ? earlier_birth() : file_ident{};
  }
  rules_io io = fake_io(&w);
  struct stat st;
  if (!use_statx) {
    st = f.st;
    ASSERT_EQ(rules_merge_stat(&io, "stat", &st, f.id), 0);
  } else {
    struct statx x;
    memset(&x, 0, sizeof x);
    // The bit is left out when the file system gives no birth time, which is how statx tells a
    // missing time from one that is zero.
    x.stx_mask = STATX_BASIC_STATS | (c.file_has_ident ? STATX_BTIME : 0);
    // statx carries the device in two parts, and the merge has to build from them the same key
    // that fake_record stored: 259 and 3 here, with a major that does not fit in 8 bits.
    x.stx_dev_major = major(f.st.st_dev);
    x.stx_dev_minor = minor(f.st.st_dev);
    x.stx_ino = f.st.st_ino;
    x.stx_nlink = static_cast<uint32_t>(f.st.st_nlink);
    x.stx_mode = static_cast<uint16_t>(f.st.st_mode);
    x.stx_uid = f.st.st_uid;
    x.stx_gid = f.st.st_gid;
    x.stx_size = static_cast<uint64_t>(f.st.st_size);
    x.stx_btime.tv_sec = f.id.sec;
    x.stx_btime.tv_nsec = f.id.nsec;
    ASSERT_EQ(rules_merge_statx(&io, "statx", &x), 0);
    rules_from_statx(&x, &st, nullptr);
  }
  EXPECT_EQ(st.st_uid, c.want_uid);
  EXPECT_EQ(st.st_gid, c.want_gid);
  EXPECT_EQ(st.st_mode, c.want_mode);
  EXPECT_EQ(st.st_rdev, c.want_rdev);
  // The rest is the real file's: link count, size, key.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_ino, f.st.st_ino);
  EXPECT_EQ(st.st_dev, f.st.st_dev);
}

INSTANTIATE_TEST_SUITE_P(rules, status_merge,
                         ::testing::Combine(::testing::ValuesIn(MERGE_CASES), ::testing::Bool()),
                         [](const auto& i) {
                           // Both forms of a row share its name, so the suffix is needed to keep
                           // the test names apart.
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "_statx" : "_stat");
                         });

// ---- ownership ----

struct chown_case {
  const char* name;
  // Mode of the real file, while rec_mode is the one in the daemon's entry; a set-id bit or a
  // device type appears only in the latter.
  mode_t real_mode;
  bool recorded;
  uint32_t rec_uid, rec_gid;
  mode_t rec_mode;
  bool unknown_is_real;
  long real_error;  // what the real chown fails with, 0 for as ourselves
  uint32_t uid, gid;
  long want_rc;
  uint32_t want_uid, want_gid;
  mode_t want_mode;
};

// In the row with 0106755 the group digit is 5, which includes execute, so both set-id bits go and
// 0100755 is left; with 0102745 the group digit 4 has none and the bit stays. A uid of -1 with gid
// 7 turns a recorded 5:6 into 5:7, and on an unrecorded file it gives 0, or ME when
// unknown_is_real is set. The row with -EROFS wants the entry exactly as it was.
const chown_case CHOWN_CASES[] = {
    {"unrecorded_takes_the_new_ids", 0100644, false, 0, 0, 0, false, 0, 5, 6, 0, 5, 6, 0100644},
    {"minus_one_uid_keeps_the_recorded_uid", 0100644, true, 5, 6, 0100644, false, 0, NO, 7, 0, 5,
     7, 0100644},
    {"minus_one_gid_keeps_the_recorded_gid", 0100644, true, 5, 6, 0100644, false, 0, 8, NO, 0, 8,
     6, 0100644},
    {"minus_one_both_on_unrecorded_is_root", 0100644, false, 0, 0, 0, false, 0, NO, NO, 0, 0, 0,
     0100644},
    {"unknown_is_real_keeps_the_real_uid", 0100644, false, 0, 0, 0, true, 0, NO, 9, 0, ME, 9,
     0100644},
    {"unknown_is_real_keeps_a_recorded_uid", 0100644, true, 5, 6, 0100644, true, 0, NO, 9, 0, 5, 9,
     0100644},
    {"set_user_id_goes_even_when_nothing_changes", 0100755, true, 0, 0, 0104755, false, 0, 0, 0, 0,
     0, 0, 0100755},
    {"set_group_id_with_group_execute_goes", 0100755, true, 0, 0, 0106755, false, 0, NO, NO, 0, 0,
     0, 0100755},
    {"set_group_id_without_group_execute_stays", 0100745, true, 0, 0, 0102745, false, 0, 0, 0, 0,
     0, 0, 0102745},
    {"directory_keeps_set_id_bits", 040755, true, 0, 0, 046755, false, 0, 0, 5, 0, 0, 5, 046755},
    {"device_node_stays_a_device", 0100644, true, 0, 0, 020644, false, 0, 3, 4, 0, 3, 4, 020644},
    {"own_real_ids_go_through", 0100644, false, 0, 0, 0, false, 0, ME, ME, 0, ME, ME, 0100644},
    {"real_failure_other_than_eperm_stands", 0100755, true, 5, 6, 0104755, false, -EROFS, 0, 0,
     -EROFS, 5, 6, 0104755},
};

class ownership : public ::testing::TestWithParam<chown_case> {};

// The same answers whether or not the read table can prove that an update
// would change nothing.
void chown_as_root(const chown_case& c, bool table) {
  SCOPED_TRACE(table ? "with the read table" : "without the read table");
  // A new world for each pass, so the entry the first one leaves cannot help the second.
  fake_world w;
  w.table_answers = table;
  w.unknown_is_real = c.unknown_is_real;
  w.chown_error = c.real_error;
  fake_make(&w, "f", c.real_mode);
  if (c.recorded) {
    fake_entry& e = fake_record(&w, "f");
    e.st.uid = c.rec_uid;
    e.st.gid = c.rec_gid;
    e.st.mode = c.rec_mode;
    // fake_record copied the real file's device number, which is 0; a character device needs one
    // of its own for the check below to mean anything.
    if (S_ISCHR(c.rec_mode)) e.st.rdev = makedev(1, 3);
  }
  rules_io io = fake_io(&w);
  rules_file f = at("f");
  // io_chown answers -EPERM to an id other than 1000 or -1, so a wanted 0 for owner 5 also means
  // that the rules do not pass that refusal on. Another error, such as -EROFS, must come back and
  // leave the entry alone.
  EXPECT_EQ(rules_chown(&io, "chown", &f, c.uid, c.gid), c.want_rc);
  struct stat st = shown(&w, "f");
  EXPECT_EQ(st.st_uid, c.want_uid);
  EXPECT_EQ(st.st_gid, c.want_gid);
  EXPECT_EQ(st.st_mode, c.want_mode);
  if (S_ISCHR(c.want_mode)) {
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }
  // The real file never changes owner but to our own ids.
  EXPECT_EQ(fake_find(&w, "f")->st.st_uid, ME);
}

TEST_P(ownership, chown_as_root) {
  chown_as_root(GetParam(), false);
  chown_as_root(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(rules, ownership, ::testing::ValuesIn(CHOWN_CASES), row_name<chown_case>);

// The new entry is the real status with the new ids: key, type, bits, link
// count, and no device number invented.
TEST(ownership_record, chown_of_unrecorded_records_the_real_status) {
  fake_world w;
  fake_inode& f = fake_make(&w, "f", S_IFREG | 0640);
  fake_hard_link(&w, "f", "g");
  rules_io io = fake_io(&w);
  rules_file rf = at("f");
  // With no entry yet, the request has to carry the whole real status, because the fake daemon
  // stores what it is sent.
  ASSERT_EQ(rules_chown(&io, "chown", &rf, 5, 6), 0);
  fake_entry* e = fake_entry_of(&w, "f");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->st.dev, f.st.st_dev);
  EXPECT_EQ(e->st.ino, f.st.st_ino);
  EXPECT_EQ(e->st.mode, 0100640u);
  EXPECT_EQ(e->st.rdev, 0u);
  EXPECT_EQ(e->st.nlink, 2u);
  EXPECT_EQ(e->st.uid, 5u);
  EXPECT_EQ(e->st.gid, 6u);
  EXPECT_TRUE(ident_present(e->id) && ident_equal(e->id, f.id));
}

TEST(ownership_record, chown_takes_the_file_capability_only) {
  fake_world w;
  fake_make(&w, "f", S_IFREG | 0755);
  fake_entry& e = fake_record(&w, "f");
  e.xattrs = {{"security.capability", "cap"}, {"trusted.keep", "k"}};
  rules_io io = fake_io(&w);
  rules_file f = at("f");
  // Owner and mode already match the entry and no set-id bit is set, so losing the capability is
  // all this call does. It must still be carried out, and the other attribute has to survive.
  ASSERT_EQ(rules_chown(&io, "chown", &f, 0, 0), 0);
  char v[16];
  EXPECT_EQ(rules_getxattr(&io, "getxattr", &f, "security.capability", v, sizeof v), -ENODATA);
  EXPECT_EQ(rules_getxattr(&io, "getxattr", &f, "trusted.keep", v, sizeof v), 1);
}

// ---- mode ----

struct chmod_case {
  const char* name;
  mode_t real_mode;
  bool as_device;       // recorded as character device 1,3
  bool recorded_owner;  // recorded as 5:6
  bool unknown_is_real;
  mode_t mode;
  mode_t want_shown;
  mode_t want_real;  // permission bits of the real file
  uint32_t want_uid;
};

// The wanted real bits follow from the mode: the set-id bits are taken out, a file gains 0600, and
// 0100 too if there is any execute bit; a directory gains 0700. So 0011 becomes 0711, 07777
// becomes 01777, and 0 becomes 0600 for a file and 0700 for a directory. The shown mode has the
// bits asked for, unchanged, under the type that was shown before.
const chmod_case CHMOD_CASES[] = {
    {"set_user_id_lives_in_the_daemon", 0100644, false, false, false, 04755, 0104755, 0755, 0},
    {"every_bit_but_set_ids_reach_the_file", 0100644, false, false, false, 07777, 0107777, 01777, 0},
    {"no_bits_leave_the_owner_read_write", 0100644, false, false, false, 0, 0100000, 0600, 0},
    {"any_execute_bit_lets_the_owner_run_it", 0100644, false, false, false, 0011, 0100011, 0711, 0},
    {"directory_keeps_owner_search", 040755, false, false, false, 0, 040000, 0700, 0},
    {"directory_set_group_id_only_in_the_daemon", 040755, false, false, false, 02755, 042755, 0755,
     0},
    {"device_node_stays_a_device", 0100644, true, false, false, 0600, 020600, 0600, 0},
    {"recorded_owner_stays", 0100644, false, true, false, 0700, 0100700, 0700, 5},
    {"unknown_is_real_keeps_the_real_owner", 0100644, false, false, true, 0700, 0100700, 0700, ME},
    {"unknown_is_real_keeps_a_recorded_owner", 0100644, false, true, true, 0700, 0100700, 0700, 5},
};

class mode_rules : public ::testing::TestWithParam<chmod_case> {};

void chmod_as_root(const chmod_case& c, bool table) {
  SCOPED_TRACE(table ? "with the read table" : "without the read table");
  fake_world w;
  w.table_answers = table;
  w.unknown_is_real = c.unknown_is_real;
  fake_make(&w, "f", c.real_mode);
  if (c.as_device || c.recorded_owner) {
    fake_entry& e = fake_record(&w, "f");
    if (c.as_device) {
      // The device exists in the entry alone; the real file under it is regular, and the chmod
      // reaches that file with its own type.
      e.st.mode = S_IFCHR | 0644;
      e.st.rdev = makedev(1, 3);
    }
    if (c.recorded_owner) {
      e.st.uid = 5;
      e.st.gid = 6;
    }
  }
  rules_io io = fake_io(&w);
  rules_file f = at("f");
  EXPECT_EQ(rules_chmod(&io, "chmod", &f, c.mode), 0);
  struct stat st = shown(&w, "f");
  EXPECT_EQ(st.st_mode, c.want_shown);
  EXPECT_EQ(st.st_uid, c.want_uid);
  if (c.as_device) {
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }
  EXPECT_EQ(fake_find(&w, "f")->st.st_mode & 07777, c.want_real);
}

TEST_P(mode_rules, chmod_as_root) {
  chmod_as_root(GetParam(), false);
  chmod_as_root(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(rules, mode_rules, ::testing::ValuesIn(CHMOD_CASES), row_name<chmod_case>);

// A symbolic link has no mode: the kernel's answer stands and nothing is
// recorded; followed, the target takes the mode.
TEST(mode_link, link_itself_is_the_kernels_target_is_ours) {
  fake_world w;
  fake_make(&w, "t", S_IFREG | 0644);
  fake_symlink(&w, "l", "t");
  rules_io io = fake_io(&w);
  rules_file nofollow = at("l");
  EXPECT_EQ(rules_chmod(&io, "chmod", &nofollow, 04700), -EOPNOTSUPP);
  // Looked at before shown, which sends a request of its own. An empty list means the real refusal
  // came back without the daemon being told or asked anything.
  EXPECT_TRUE(w.requests.empty());
  rules_file follow = at("l", 0);
  EXPECT_EQ(rules_chmod(&io, "chmod", &follow, 04700), 0);
  EXPECT_EQ(shown(&w, "t").st_mode, 0104700u);
  EXPECT_EQ(fake_find(&w, "l")->st.st_mode, S_IFLNK | 0777u);
}

// ---- removal ----

struct unlink_case {
  // The entry is made for each row before the call, and want_entry_left tells whether it is still
  // there afterwards; want_request tells whether a forget went out at all. The two part ways in
  // the row where the entry belongs to another inode: the request is sent and the entry stays.
  const char* name;
  mode_t mode;
  int links;
  int flags;
  bool held_status_fails;
  bool other_link_goes_meanwhile;
  bool entry_of_earlier_inode;
  long want_rc;
  bool want_request;
  bool want_entry_left;
};

// With two links the count after the removal is 1 and nothing is sent; with one it is 0. When
// asking the held inode fails with -EIO, the count from the hold is all there is: 1 then means
// that the removed name was the last, 2 that another is left.
const unlink_case UNLINK_CASES[] = {
    {"last_link_forgets", S_IFREG | 0644, 1, 0, false, false, false, 0, true, false},
    {"other_link_keeps", S_IFREG | 0644, 2, 0, false, false, false, 0, false, true},
    {"empty_directory_forgets", S_IFDIR | 0755, 1, AT_REMOVEDIR, false, false, false, 0, true, false},
    {"directory_without_removedir_fails", S_IFDIR | 0755, 1, 0, false, false, false, -EISDIR, false,
     true},
    {"removedir_of_a_file_fails", S_IFREG | 0644, 1, AT_REMOVEDIR, false, false, false, -ENOTDIR,
     false, true},
    // The count from before decides when the inode cannot be asked again.
    {"held_status_fails_last_link", S_IFREG | 0644, 1, 0, true, false, false, 0, true, false},
    {"held_status_fails_other_link", S_IFREG | 0644, 2, 0, true, false, false, 0, false, true},
    // Another process took the other name between our hold and our unlink.
    {"other_link_went_meanwhile", S_IFREG | 0644, 2, 0, false, true, false, 0, true, false},
    // The entry is a newer file's that got the number: the forget names
    // the removed inode, and the daemon keeps the entry.
    {"entry_of_another_inode_stays", S_IFREG | 0644, 1, 0, false, false, true, 0, true, true},
};

class removal_unlink : public ::testing::TestWithParam<unlink_case> {};

TEST_P(removal_unlink, forgets_with_the_last_link) {
  const unlink_case& c = GetParam();
  fake_world w;
  w.held_status_error = c.held_status_fails ? -EIO : 0;
  fake_inode& f = fake_make(&w, "f", c.mode);
  if (c.links == 2) fake_hard_link(&w, "f", "g");
  if (c.other_link_goes_meanwhile)
    w.during_unlink = [](fake_world& o) {
      --o.inodes.at(o.names.at("g")).st.st_nlink;
      o.names.erase("g");
    };
  fake_entry& e = fake_record(&w, "f");
  e.st.uid = 5;
  if (c.entry_of_earlier_inode) e.id = earlier_birth();
  uint64_t dev = f.st.st_dev, ino = f.st.st_ino;
  rules_io io = fake_io(&w);
  rules_file rf = at("f");
  EXPECT_EQ(rules_unlink(&io, "unlink", &rf, c.flags), c.want_rc);
  auto sent = fake_requests(w, OP_UNLINK);
  ASSERT_EQ(sent.size(), c.want_request ? 1u : 0u);
  if (c.want_request) {
    EXPECT_TRUE(sent[0].one_way);
    EXPECT_EQ(sent[0].m.st.ino, ino);
    EXPECT_TRUE(takes_last_link(sent[0].m.st.mode, sent[0].m.st.nlink));
  }
  EXPECT_EQ(fake_live_entry(w, dev, ino), c.want_entry_left);
  expect_nothing_held(w);
}

INSTANTIATE_TEST_SUITE_P(rules, removal_unlink, ::testing::ValuesIn(UNLINK_CASES),
                         row_name<unlink_case>);

// Where the read table proves a file unrecorded, it goes without a hold and
// without a request; a recorded one is still held and forgotten.
TEST(removal_unlink_table, unrecorded_goes_without_a_hold) {
  fake_world w;
  w.table_answers = true;
  fake_make(&w, "plain", S_IFREG | 0644);
  fake_inode& kept = fake_make(&w, "kept", S_IFREG | 0644);
  fake_record(&w, "kept").st.uid = 5;
  uint64_t dev = kept.st.st_dev, ino = kept.st.st_ino;
  rules_io io = fake_io(&w);
  rules_file plain = at("plain");
  EXPECT_EQ(rules_unlink(&io, "unlink", &plain, 0), 0);
  EXPECT_EQ(fake_find(&w, "plain"), nullptr);
  EXPECT_EQ(w.holds, 0);
  EXPECT_TRUE(fake_requests(w, OP_UNLINK).empty());
  rules_file missing = at("missing");
  EXPECT_EQ(rules_unlink(&io, "unlink", &missing, 0), -ENOENT);
  rules_file recorded = at("kept");
  EXPECT_EQ(rules_unlink(&io, "unlink", &recorded, 0), 0);
  EXPECT_EQ(w.holds, 1);
  ASSERT_EQ(fake_requests(w, OP_UNLINK).size(), 1u);
  EXPECT_FALSE(fake_live_entry(w, dev, ino));
  expect_nothing_held(w);
}

// A file still open when its last name goes shows its record to fstat, as
// real root's descriptor shows the owner; a new file that gets the number
// does not inherit it.
TEST(removal_unlink_open, descriptor_shows_the_record_and_a_new_inode_does_not) {
  fake_world w;
  fake_inode& f = fake_make(&w, "f", S_IFREG | 0644);
  fake_entry& e = fake_record(&w, "f");
  e.st.uid = 5;
  e.st.gid = 6;
  struct stat open_st = f.st;
  file_ident open_id = f.id;
  rules_io io = fake_io(&w);
  rules_file rf = at("f");
  ASSERT_EQ(rules_unlink(&io, "unlink", &rf, 0), 0);
  struct stat st = open_st;
  ASSERT_EQ(rules_merge_stat(&io, "fstat", &st, open_id), 0);
  EXPECT_EQ(st.st_uid, 5u);
  EXPECT_EQ(st.st_gid, 6u);
  st = open_st;
  ASSERT_EQ(rules_merge_stat(&io, "stat", &st, earlier_birth()), 0);
  EXPECT_EQ(st.st_uid, 0u) << "another inode of the same number took the unlinked file's record";
}

// What stands at b before the rename. LINK_OF_SOURCE makes b a second name of a's own inode, so
// both table keys are the same.
enum target_kind { NO_TARGET, SINGLE_LINK, TWO_LINKS, LINK_OF_SOURCE, EMPTY_DIR };

struct rename_case {
  const char* name;
  target_kind target;
  bool source_missing;
  unsigned flags;
  long want_rc;
  bool want_target_entry;
};

// A target's entry goes only when its last name is replaced. With TWO_LINKS the count falls from 2
// to 1 and the entry stays; an exchange takes no name away from either file; and between two names
// of one file rename does nothing, so the shared entry has to stay.
const rename_case RENAME_CASES[] = {
    {"onto_a_new_name", NO_TARGET, false, 0, 0, false},
    {"over_a_last_link_forgets_the_target", SINGLE_LINK, false, 0, 0, false},
    {"over_a_linked_target_keeps_it", TWO_LINKS, false, 0, 0, true},
    {"between_links_of_one_file_does_nothing", LINK_OF_SOURCE, false, 0, 0, true},
    {"directory_over_an_empty_directory", EMPTY_DIR, false, 0, 0, false},
    {"exchange_keeps_both", SINGLE_LINK, false, RENAME_EXCHANGE, 0, true},
    {"noreplace_fails_and_keeps", SINGLE_LINK, false, RENAME_NOREPLACE, -EEXIST, true},
    {"missing_source_keeps_the_target", SINGLE_LINK, true, 0, -ENOENT, true},
};

class removal_rename : public ::testing::TestWithParam<rename_case> {};

TEST_P(removal_rename, replaced_target_is_forgotten) {
  const rename_case& c = GetParam();
  fake_world w;
  bool dirs = c.target == EMPTY_DIR;
  fake_inode& a = fake_make(&w, "a", dirs ? S_IFDIR | 0755 : S_IFREG | 0644);
  fake_record(&w, "a").st.uid = 1;
  std::pair<uint64_t, uint64_t> src{a.st.st_dev, a.st.st_ino}, dst{0, 0};
  if (c.target == LINK_OF_SOURCE) {
    fake_hard_link(&w, "a", "b");
    dst = src;
  } else if (c.target != NO_TARGET) {
    fake_inode& b = fake_make(&w, "b", dirs ? S_IFDIR | 0755 : S_IFREG | 0644);
    if (c.target == TWO_LINKS) fake_hard_link(&w, "b", "c");
    fake_record(&w, "b").st.uid = 2;
    dst = {b.st.st_dev, b.st.st_ino};
  }
  if (c.source_missing) w.names.erase("a");
  rules_io io = fake_io(&w);
  rules_file from = at("a"), to = at("b");
  EXPECT_EQ(rules_rename(&io, "rename", &from, &to, c.flags), c.want_rc);
  // The moved file keeps its record whatever happened to the target.
  EXPECT_TRUE(fake_live_entry(w, src.first, src.second));
  if (c.target != NO_TARGET) {
    EXPECT_EQ(fake_live_entry(w, dst.first, dst.second), c.want_target_entry);
  }
  if (c.target == NO_TARGET) {
    EXPECT_TRUE(fake_requests(w, OP_UNLINK).empty());
  }
  expect_nothing_held(w);
}

INSTANTIATE_TEST_SUITE_P(rules, removal_rename, ::testing::ValuesIn(RENAME_CASES),
                         row_name<rename_case>);

// ---- extended attributes ----

// f: a regular file with user.a on the real file, and in the daemon a
//    privileged name and user. names from an older database (one a stale
//    copy of user.a); p: an unrecorded fifo; n: a device node (a real empty
//    file); g: a file whose entry is an earlier inode's; l: a link to f.
void attr_world(fake_world* w) {
  // The two values of user.a differ in length as well as in text, 4 bytes against 5, so a test
  // that only asks for the size still tells which copy was read.
  fake_make(w, "f", S_IFREG | 0644).xattrs["user.a"] = "blue";
  fake_record(w, "f").xattrs = {{"trusted.t", "secret"}, {"user.old", "o"}, {"user.a", "old-a"}};
  fake_make(w, "p", S_IFIFO | 0644);
  fake_make(w, "n", S_IFREG | 0644);
  fake_entry& n = fake_record(w, "n");
  n.st.mode = S_IFCHR | 0644;
  n.st.rdev = makedev(1, 3);
  fake_make(w, "g", S_IFREG | 0644);
  fake_entry& g = fake_record(w, "g");
  g.st.uid = 5;
  // Same inode number, another birth time: the fake daemon drops this entry at the first status or
  // attribute request that carries the file's identity.
  g.id = earlier_birth();
  g.xattrs = {{"trusted.stale", "s"}};
  fake_symlink(w, "l", "f");
}

const std::string LONGEST_NAME = "user." + std::string(250, 'x');  // XATTR_NAME_MAX
const std::string TOO_LONG_NAME = LONGEST_NAME + "x";

// want_value is null where nothing is to be compared, as after a failure or a size query.
// asks_daemon is about OP_GETXATTR requests alone.
struct get_case {
  const char* name;
  const char* path;
  std::string attr;
  size_t size;
  long want_rc;
  const char* want_value;
  bool asks_daemon;
};

// The value secret is 6 bytes long: size 0 returns 6 and needs no buffer, 6 is enough and 5 gives
// -ERANGE. user.a read into too small a buffer must fail as well, not fall back to the daemon's
// older copy; only a name missing on the real file, such as user.old, goes on to the daemon. A
// user. name on a fifo ends without a request.
const get_case GET_CASES[] = {
    {"privileged_from_the_daemon", "f", "trusted.t", 64, 6, "secret", true},
    {"size_zero_gives_the_size", "f", "trusted.t", 0, 6, nullptr, true},
    {"exact_size", "f", "trusted.t", 6, 6, "secret", true},
    {"buffer_too_small", "f", "trusted.t", 5, -ERANGE, nullptr, true},
    {"missing_privileged", "f", "trusted.none", 64, -ENODATA, nullptr, true},
    {"user_from_the_real_file_over_an_older_copy", "f", "user.a", 64, 4, "blue", false},
    {"user_size_zero", "f", "user.a", 0, 4, nullptr, false},
    {"user_buffer_too_small", "f", "user.a", 2, -ERANGE, nullptr, false},
    {"user_from_an_older_database", "f", "user.old", 64, 1, "o", true},
    {"user_on_a_fifo", "p", "user.x", 64, -ENODATA, nullptr, false},
    {"stale_entry_is_not_read", "g", "trusted.stale", 64, -ENODATA, nullptr, true},
    {"link_itself_has_none", "l", "trusted.t", 64, -ENODATA, nullptr, true},
    {"longest_name", "f", LONGEST_NAME, 64, -ENODATA, nullptr, true},
    {"name_too_long", "f", TOO_LONG_NAME, 64, -ERANGE, nullptr, false},
    {"empty_name", "f", "", 64, -ERANGE, nullptr, false},
    {"name_space_alone", "f", "trusted.", 64, -EINVAL, nullptr, false},
    {"unknown_name_space", "f", "foo.bar", 64, -EOPNOTSUPP, nullptr, false},
    {"unknown_system_name", "f", "system.foo", 64, -EOPNOTSUPP, nullptr, false},
    {"missing_file", "nofile", "trusted.t", 64, -ENOENT, nullptr, false},
};

class attr_get : public ::testing::TestWithParam<get_case> {};

TEST_P(attr_get, reads_where_the_name_lives) {
  const get_case& c = GetParam();
  fake_world w;
  attr_world(&w);
  rules_io io = fake_io(&w);
  rules_file f = at(c.path);  // not followed: the link row names the link itself
  // One byte more than the size passed on, marked so that a write past the end shows. With size 0
  // the marker is the whole buffer and the call is given null.
  std::vector<char> buf(c.size + 1, '#');
  EXPECT_EQ(rules_getxattr(&io, "getxattr", &f, c.attr.c_str(), c.size ? buf.data() : nullptr,
                           c.size),
            c.want_rc);
  if (c.want_value) {
    EXPECT_EQ(std::string(buf.data(), strlen(c.want_value)), c.want_value);
  }
  EXPECT_EQ(buf[c.size], '#') << "written past the buffer";
  EXPECT_EQ(!fake_requests(w, OP_GETXATTR).empty(), c.asks_daemon);
}

INSTANTIATE_TEST_SUITE_P(rules, attr_get, ::testing::ValuesIn(GET_CASES), row_name<get_case>);

// The followed name reads the target's attributes.
TEST(attr_link, followed_link_reads_the_target) {
  fake_world w;
  attr_world(&w);
  rules_io io = fake_io(&w);
  // Flags 0 follow l to f, whose attributes live in two places: trusted.t, 6 bytes, in the daemon
  // and user.a, 4 bytes, on the real file. Both lookups have to resolve the link.
  rules_file f = at("l", 0);
  char v[16];
  EXPECT_EQ(rules_getxattr(&io, "getxattr", &f, "trusted.t", v, sizeof v), 6);
  EXPECT_EQ(rules_getxattr(&io, "getxattr", &f, "user.a", v, sizeof v), 4);
}

// want_real and want_daemon look for the name in each store by itself, since reading it back
// through the rules would not tell which one holds it.
struct set_case {
  const char* name;
  const char* path;
  const char* attr;
  std::string value;
  int flags;
  long want_rc;
  const char* want_after;  // the value read back; null when none is there
  bool want_real;          // on the real file
  bool want_daemon;        // in the daemon's entry
};

// trusted.big takes 11 bytes and its NUL one, so 1012 bytes of value make 1024 and one more gives
// -E2BIG. Flag 4 is neither XATTR_CREATE nor XATTR_REPLACE. With both flags no call succeeds: an
// existing name gives -EEXIST and a missing one -ENODATA. user.a is expected in the daemon too,
// because attr_world put the older copy there and a refused set leaves it.
const set_case SET_CASES[] = {
    {"privileged_goes_to_the_daemon", "f", "trusted.n", "v", 0, 0, "v", false, true},
    {"user_goes_to_the_real_file", "f", "user.n", "v", 0, 0, "v", true, false},
    {"create_over_existing_privileged", "f", "trusted.t", "x", XATTR_CREATE, -EEXIST, "secret",
     false, true},
    {"replace_of_missing_privileged", "f", "trusted.n", "x", XATTR_REPLACE, -ENODATA, nullptr,
     false, false},
    {"replace_of_existing_privileged", "f", "trusted.t", "new", XATTR_REPLACE, 0, "new", false,
     true},
    {"create_over_existing_user", "f", "user.a", "x", XATTR_CREATE, -EEXIST, "blue", true, true},
    {"replace_of_missing_user", "f", "user.n", "x", XATTR_REPLACE, -ENODATA, nullptr, false, false},
    {"both_flags_on_existing", "f", "trusted.t", "x", XATTR_CREATE | XATTR_REPLACE, -EEXIST,
     "secret", false, true},
    {"both_flags_on_missing", "f", "trusted.n", "x", XATTR_CREATE | XATTR_REPLACE, -ENODATA,
     nullptr, false, false},
    {"unknown_flag", "f", "trusted.n", "x", 4, -EINVAL, nullptr, false, false},
    {"user_on_a_device_node", "n", "user.x", "x", 0, -EPERM, nullptr, false, false},
    {"user_on_a_fifo", "p", "user.x", "x", 0, -EPERM, nullptr, false, false},
    {"privileged_on_a_fifo", "p", "trusted.x", "x", 0, 0, "x", false, true},
    {"empty_value", "f", "trusted.e", "", 0, 0, "", false, true},
    // Name, NUL and value fill the record exactly.
    {"largest_value_that_fits", "f", "trusted.big", std::string(1012, 'v'), 0, 0, nullptr, false,
     true},
    {"value_too_big_for_a_record", "f", "trusted.big", std::string(1013, 'v'), 0, -E2BIG, nullptr,
     false, false},
    {"name_space_alone", "f", "trusted.", "x", 0, -EINVAL, nullptr, false, false},
};

class attr_set : public ::testing::TestWithParam<set_case> {};

TEST_P(attr_set, writes_where_the_name_lives) {
  const set_case& c = GetParam();
  fake_world w;
  attr_world(&w);
  rules_io io = fake_io(&w);
  rules_file f = at(c.path);
  EXPECT_EQ(rules_setxattr(&io, "setxattr", &f, c.attr, c.value.data(), c.value.size(), c.flags),
            c.want_rc);
  std::vector<char> buf(2048);
  long got = rules_getxattr(&io, "getxattr", &f, c.attr, buf.data(), buf.size());
  // A row with no want_after that succeeds is expected to read back the value it set, which spares
  // the table a literal of 1012 characters; a row that fails without one expects the read to fail
  // too.
  std::string want = c.want_after ? c.want_after : c.want_rc == 0 ? c.value : "";
  if (c.want_after || c.want_rc == 0)
    EXPECT_EQ(std::string(buf.data(), got > 0 ? got : 0), want) << "read back: " << got;
  else
    EXPECT_LT(got, 0);
  EXPECT_EQ(fake_find(&w, c.path)->xattrs.count(c.attr), c.want_real ? 1u : 0u);
  fake_entry* e = fake_entry_of(&w, c.path);
  bool in_daemon = false;
  if (e)
    for (const auto& x : e->xattrs) in_daemon = in_daemon || x.first == c.attr;
  EXPECT_EQ(in_daemon, c.want_daemon);
}

INSTANTIATE_TEST_SUITE_P(rules, attr_set, ::testing::ValuesIn(SET_CASES), row_name<set_case>);

// A set too long to carry the identity is preceded by a stat that does: the
// entry an earlier inode left must not take the new attribute (nor lend the
// file its owner).
TEST(attr_set_long, drops_a_stale_entry_first) {
  fake_world w;
  attr_world(&w);
  rules_io io = fake_io(&w);
  rules_file g = at("g");
  // With the 11 bytes of the name and a NUL this makes 1012, still under the 1024 that fit but
  // with only 12 to spare.
  std::string big(1000, 'b');
  ASSERT_EQ(rules_setxattr(&io, "setxattr", &g, "trusted.big", big.data(), big.size(), 0), 0);
  char list[256];
  long n = rules_listxattr(&io, "listxattr", &g, list, sizeof list);
  // The length is given because the NUL after the name belongs to the list: 11 characters and 1.
  // trusted.stale must not be in it.
  EXPECT_EQ(std::string(list, n > 0 ? n : 0), std::string("trusted.big\0", 12));
  EXPECT_EQ(shown(&w, "g").st_uid, 0u);
}

// An attribute on an unrecorded file makes an entry; it must show the owner
// that stat showed before.
TEST(attr_set_owner, unrecorded_file_keeps_its_shown_owner) {
  for (bool real : {false, true}) {
    SCOPED_TRACE(real ? "unknown is real" : "unknown is root");
    fake_world w;
    w.unknown_is_real = real;
    fake_make(&w, "p", S_IFIFO | 0644);
    rules_io io = fake_io(&w);
    rules_file p = at("p");
    // The fake daemon makes the entry from the ids in the request, with unchanged ones becoming 0.
    // So under unknown_is_real the rules must send the real 1000, or the file would turn into
    // root's by getting an attribute.
    ASSERT_EQ(rules_setxattr(&io, "setxattr", &p, "trusted.x", "1", 1, 0), 0);
    struct stat st = shown(&w, "p");
    EXPECT_EQ(st.st_uid, real ? ME : 0u);
    EXPECT_EQ(st.st_gid, real ? ME : 0u);
    EXPECT_EQ(st.st_mode, S_IFIFO | 0644u);
  }
}

std::string name_list(std::initializer_list<const char*> names) {
  std::string s;
  for (const char* n : names) s += std::string(n) + '\0';
  return s;
}

struct list_case {
  const char* name;
  const char* path;
  size_t size;
  long real_error;
  long want_rc;
  std::string want;  // the names given, when size > 0 and want_rc >= 0
};

// With their NULs the names take 7, 9 and 10 bytes, the 26 of the table below. user.a is held by
// both sides and is listed once; the daemon has trusted.t ahead of user.old, but user. names are
// wanted first.
const std::string F_NAMES = name_list({"user.a", "user.old", "trusted.t"});

// An unsupported real list counts as empty, and the daemon's names alone are given, user. names
// first in the daemon's order. -EACCES is passed on. -ERANGE is not: the caller would read it as
// its own buffer being too small, so -E2BIG is wanted in its place.
const list_case LIST_CASES[] = {
    {"real_user_names_then_older_then_privileged", "f", 4096, 0, 26, F_NAMES},
    {"size_zero_gives_the_size", "f", 0, 0, 26, ""},
    {"exact_size", "f", 26, 0, 26, F_NAMES},
    {"buffer_too_small", "f", 25, 0, -ERANGE, ""},
    {"real_list_unsupported_gives_the_daemons", "f", 4096, -ENOTSUP, 26,
     name_list({"user.old", "user.a", "trusted.t"})},
    {"real_list_refused", "f", 4096, -EACCES, -EACCES, ""},
    {"real_list_too_long_to_merge", "f", 4096, -ERANGE, -E2BIG, ""},
    {"unrecorded_fifo", "p", 4096, 0, 0, ""},
    {"device_node", "n", 4096, 0, 0, ""},
    {"stale_entry_lists_nothing", "g", 4096, 0, 0, ""},
};

class attr_list : public ::testing::TestWithParam<list_case> {};

TEST_P(attr_list, merges_real_and_recorded_names) {
  const list_case& c = GetParam();
  fake_world w;
  attr_world(&w);
  w.listxattr_error = c.real_error;
  rules_io io = fake_io(&w);
  rules_file f = at(c.path);
  std::vector<char> buf(c.size + 1, '#');
  long n = rules_listxattr(&io, "listxattr", &f, c.size ? buf.data() : nullptr, c.size);
  EXPECT_EQ(n, c.want_rc);
  if (c.size && n >= 0) {
    EXPECT_EQ(std::string(buf.data(), n), c.want);
  }
  EXPECT_EQ(buf[c.size], '#') << "written past the buffer";
}

INSTANTIATE_TEST_SUITE_P(rules, attr_list, ::testing::ValuesIn(LIST_CASES), row_name<list_case>);

struct remove_case {
  const char* name;
  const char* path;
  const char* attr;
  long want_rc;
  const char* root_differs;  // why, where tarnwick does not answer as root
};

// Removing an absent ACL succeeds, unlike the absent trusted.n and user.n, which give -ENODATA.
// user.old exists only in the daemon and user.a in both stores, and in either case one call has to
// clear the name wherever it is.
const remove_case REMOVE_CASES[] = {
    {"privileged", "f", "trusted.t", 0, nullptr},
    {"missing_privileged", "f", "trusted.n", -ENODATA, nullptr},
    // The older copy would show again through the lookup that falls back.
    {"user_goes_with_its_older_copy", "f", "user.a", 0, nullptr},
    {"user_only_in_an_older_database", "f", "user.old", 0, nullptr},
    {"missing_user", "f", "user.n", -ENODATA, nullptr},
    {"absent_access_acl_is_no_error", "f", "system.posix_acl_access", 0, nullptr},
    {"absent_default_acl_is_no_error", "f", "system.posix_acl_default", 0, nullptr},
    {"stale_entry_has_nothing", "g", "trusted.stale", -ENODATA, nullptr},
    {"user_on_a_fifo", "p", "user.x", -EPERM, nullptr},
    {"user_on_a_device_node", "n", "user.x", -EPERM,
     nullptr},
    {"name_space_alone", "f", "user.", -EINVAL, nullptr},
};

class attr_remove : public ::testing::TestWithParam<remove_case> {};

TEST_P(attr_remove, removes_where_the_name_lives) {
  const remove_case& c = GetParam();
  if (c.root_differs) GTEST_SKIP() << c.root_differs;
  fake_world w;
  attr_world(&w);
  rules_io io = fake_io(&w);
  rules_file f = at(c.path);
  EXPECT_EQ(rules_removexattr(&io, "removexattr", &f, c.attr), c.want_rc);
  // For a user. name the read tries the real file and then the daemon, so a copy left in either
  // would be found here.
  if (c.want_rc == 0) {
    char v[64];
    EXPECT_EQ(rules_getxattr(&io, "getxattr", &f, c.attr, v, sizeof v), -ENODATA);
  }
}

INSTANTIATE_TEST_SUITE_P(rules, attr_remove, ::testing::ValuesIn(REMOVE_CASES),
                         row_name<remove_case>);

// ---- identity ----

enum id_call { SET_ID, SET_EFFECTIVE, SET_RE, SET_RES, SET_FS };

// a, b and c are handed to the call in that order; a call that takes fewer arguments leaves the
// rest unused, and the rows put 0 there. before and after are whole sets, so an id that should not
// have moved is checked too.
struct id_case {
  const char* name;
  id_call call;
  rules_id_set before;
  bool privileged;
  uint32_t a, b, c;
  long want_rc;  // for SET_FS: the old id returned
  rules_id_set after;
  const char* root_differs;
};

// r, e, s, fs
constexpr rules_id_set ROOT{0, 0, 0, 0};
// An unprivileged starting point with real, effective and saved ids all different, so a result
// shows which of them was taken.
constexpr rules_id_set USER{1, 2, 3, 2};
constexpr rules_id_set USER_FS{1, 2, 3, 9};  // a file-system id of its own
constexpr rules_id_set ROOT_E{1, 0, 3, 0};   // effective root over other ids

// setreuid moves the saved id when the real id is given or the effective one becomes something
// other than the old real id. From real 1, effective 0, saved 3: effective 1 keeps saved 3, while
// effective 7 makes it 7. With both arguments -1 it still resets the file-system id to the
// effective one, 9 to 2, where setresuid leaves it at 9. setfsuid reports no error: it returns the
// old id, so a refused call shows 2 and an unchanged set.
const id_case ID_CASES[] = {
    {"setid_root_takes_any", SET_ID, ROOT, true, 5, 0, 0, 0, {5, 5, 5, 5}, nullptr},
    {"setid_other_takes_real", SET_ID, USER, false, 1, 0, 0, 0, {1, 1, 3, 1}, nullptr},
    {"setid_other_takes_saved", SET_ID, USER, false, 3, 0, 0, 0, {1, 3, 3, 3}, nullptr},
    // The effective id alone is no licence for setuid.
    {"setid_other_current_effective_refused", SET_ID, USER, false, 2, 0, 0, -EPERM, USER, nullptr},
    {"setid_other_foreign_refused", SET_ID, USER, false, 9, 0, 0, -EPERM, USER, nullptr},
    {"setid_minus_one_invalid", SET_ID, ROOT, true, NO, 0, 0, -EINVAL, ROOT, nullptr},

    {"seteid_root_keeps_real_and_saved", SET_EFFECTIVE, ROOT, true, 5, 0, 0, 0, {0, 5, 0, 5},
     nullptr},
    {"seteid_other_to_saved", SET_EFFECTIVE, USER, false, 3, 0, 0, 0, {1, 3, 3, 3}, nullptr},
    {"seteid_other_to_real", SET_EFFECTIVE, USER, false, 1, 0, 0, 0, {1, 1, 3, 1}, nullptr},
    {"seteid_other_foreign_refused", SET_EFFECTIVE, USER, false, 9, 0, 0, -EPERM, USER, nullptr},
    {"seteid_minus_one_invalid", SET_EFFECTIVE, ROOT, true, NO, 0, 0, -EINVAL, ROOT, nullptr},

    {"setre_root_both_sets_saved", SET_RE, ROOT, true, 5, 6, 0, 0, {5, 6, 6, 6}, nullptr},
    {"setre_effective_to_old_real_keeps_saved", SET_RE, ROOT_E, true, NO, 1, 0, 0, {1, 1, 3, 1},
     nullptr},
    {"setre_effective_to_another_sets_saved", SET_RE, ROOT_E, true, NO, 7, 0, 0, {1, 7, 7, 7},
     nullptr},
    {"setre_minus_ones_reset_fs_to_effective", SET_RE, USER_FS, false, NO, NO, 0, 0, {1, 2, 3, 2},
     nullptr},
    {"setre_other_real_to_effective", SET_RE, USER, false, 2, NO, 0, 0, {2, 2, 2, 2}, nullptr},
    {"setre_other_real_to_saved_refused", SET_RE, USER, false, 3, NO, 0, -EPERM, USER, nullptr},
    {"setre_other_swap", SET_RE, USER, false, 2, 1, 0, 0, {2, 1, 1, 1}, nullptr},
    {"setre_other_effective_to_saved", SET_RE, USER, false, NO, 3, 0, 0, {1, 3, 3, 3}, nullptr},
    {"setre_other_effective_foreign_refused", SET_RE, USER, false, NO, 9, 0, -EPERM, USER, nullptr},

    {"setres_root_any", SET_RES, ROOT, true, 5, 6, 7, 0, {5, 6, 7, 6}, nullptr},
    {"setres_minus_ones_keep", SET_RES, ROOT_E, true, NO, 5, NO, 0, {1, 5, 3, 5}, nullptr},
    {"setres_other_permutes", SET_RES, USER, false, 3, 1, 2, 0, {3, 1, 2, 1}, nullptr},
    {"setres_other_foreign_refused", SET_RES, USER, false, 1, 1, 9, -EPERM, USER, nullptr},
    {"setres_all_minus_one_is_a_no_op", SET_RES, USER_FS, false, NO, NO, NO, 0, USER_FS,
     nullptr},

    {"setfs_root_any", SET_FS, ROOT, true, 5, 0, 0, 0, {0, 0, 0, 5}, nullptr},
    {"setfs_other_to_held", SET_FS, USER, false, 3, 0, 0, 2, {1, 2, 3, 3}, nullptr},
    {"setfs_other_to_its_own_fs_id", SET_FS, USER_FS, false, 9, 0, 0, 9, USER_FS, nullptr},
    {"setfs_other_foreign_refused", SET_FS, USER, false, 9, 0, 0, 2, USER, nullptr},
    {"setfs_minus_one_asks", SET_FS, USER_FS, true, NO, 0, 0, 9, USER_FS, nullptr},
};

class identity : public ::testing::TestWithParam<id_case> {};

TEST_P(identity, changes_as_the_kernel) {
  const id_case& c = GetParam();
  if (c.root_differs) GTEST_SKIP() << c.root_differs;
  rules_id_set s = c.before;
  long rc = 0;
  bool changed = false;
  switch (c.call) {
    case SET_ID: rc = rules_set_id(&s, c.privileged, c.a); break;
    case SET_EFFECTIVE: rc = rules_set_effective_id(&s, c.privileged, c.a); break;
    case SET_RE: rc = rules_set_re_ids(&s, c.privileged, c.a, c.b); break;
    case SET_RES: rc = rules_set_res_ids(&s, c.privileged, c.a, c.b, c.c); break;
    case SET_FS: rc = rules_set_fs_id(&s, c.privileged, c.a, &changed); break;
  }
  EXPECT_EQ(rc, c.want_rc);
  EXPECT_EQ(s.r, c.after.r);
  EXPECT_EQ(s.e, c.after.e);
  EXPECT_EQ(s.s, c.after.s);
  EXPECT_EQ(s.fs, c.after.fs);
  // changed is required when the file-system id moved and forbidden when -1 only asked for it. The
  // rows where the id stays for another reason leave it open.
  if (c.call == SET_FS && c.after.fs != c.before.fs) {
    EXPECT_TRUE(changed);
  }
  if (c.call == SET_FS && c.a == NO) {
    EXPECT_FALSE(changed);
  }
}

INSTANTIATE_TEST_SUITE_P(rules, identity, ::testing::ValuesIn(ID_CASES), row_name<id_case>);

// ---- capabilities across a change of the user ids ----

constexpr uint64_t ALL_CAPS = (uint64_t{1} << 41) - 1;
constexpr uint64_t SETGID_BIT = uint64_t{1} << CAP_SETGID;
constexpr uint64_t FS_BITS = uint64_t{1} << CAP_CHOWN | uint64_t{1} << CAP_DAC_OVERRIDE |
                             uint64_t{1} << CAP_DAC_READ_SEARCH | uint64_t{1} << CAP_FOWNER |
                             uint64_t{1} << CAP_FSETID | uint64_t{1} << CAP_LINUX_IMMUTABLE |
                             uint64_t{1} << CAP_MAC_OVERRIDE | uint64_t{1} << CAP_MKNOD;

struct caps_case {
  const char* name;
  rules_id_set made_for;  // the ids the sets are made for (as exec makes them)
  rules_id_set now;       // after the change
  bool keep_caps;
  uint64_t permitted, effective;  // what the sets are then
};

const caps_case CAPS_CASES[] = {
    {"root_keeps_all", {0, 0, 0, 0}, {0, 0, 0, 0}, false, ALL_CAPS, ALL_CAPS},
    {"all_uids_leave_root", {0, 0, 0, 0}, {5, 5, 5, 5}, false, 0, 0},
    {"all_uids_leave_root_with_keep_caps", {0, 0, 0, 0}, {5, 5, 5, 5}, true, ALL_CAPS, 0},
    {"effective_leaves_root_saved_stays", {0, 0, 0, 0}, {0, 5, 0, 5}, false, ALL_CAPS, 0},
    {"effective_comes_back", {0, 5, 0, 5}, {0, 0, 0, 0}, false, ALL_CAPS, ALL_CAPS},
    {"fs_uid_leaves_root", {0, 0, 0, 0}, {0, 0, 0, 5}, false, ALL_CAPS, ALL_CAPS & ~FS_BITS},
    {"no_root_before_none_after", {5, 5, 5, 5}, {6, 6, 6, 6}, false, 0, 0},
    {"real_root_only_permits", {0, 5, 5, 5}, {0, 5, 5, 5}, false, ALL_CAPS, 0},
};

class capabilities : public ::testing::TestWithParam<caps_case> {};

uint64_t word_pair(const __user_cap_data_struct* d, bool effective) {
  return (effective ? d[0].effective : d[0].permitted) |
         static_cast<uint64_t>(effective ? d[1].effective : d[1].permitted) << 32;
}

TEST_P(capabilities, change_with_the_user_ids_as_the_kernel_changes_them) {
  const caps_case& c = GetParam();
  rules_caps caps;
  rules_caps_make(&caps, ALL_CAPS, 0, c.made_for);
  rules_caps_uids_changed(&caps, c.made_for, c.now, c.keep_caps);
  __user_cap_data_struct d[RULES_CAP_WORDS] = {};
  rules_capget(&caps, d, RULES_CAP_WORDS);
  EXPECT_EQ(word_pair(d, false), c.permitted);
  EXPECT_EQ(word_pair(d, true), c.effective);
  EXPECT_EQ(rules_capable(&caps, c.now, CAP_SETGID), (c.effective & SETGID_BIT) != 0);
}

INSTANTIATE_TEST_SUITE_P(rules, capabilities, ::testing::ValuesIn(CAPS_CASES), row_name<caps_case>);

TEST(capabilities_raised, after_a_switch_with_keep_caps_capset_makes_them_effective_again) {
  rules_caps caps;
  rules_id_set root{0, 0, 0, 0}, user{5, 5, 5, 5};
  EXPECT_TRUE(rules_capable(&caps, root, CAP_SETGID)) << "root's caps before any are made";
  EXPECT_FALSE(rules_capable(&caps, user, CAP_SETGID));
  rules_caps_make(&caps, ALL_CAPS, 0, root);
  rules_caps_uids_changed(&caps, root, user, true);
  EXPECT_FALSE(rules_capable(&caps, user, CAP_SETGID));
  __user_cap_data_struct want[RULES_CAP_WORDS] = {};
  want[0].effective = want[0].permitted = static_cast<uint32_t>(ALL_CAPS);
  want[1].effective = want[1].permitted = static_cast<uint32_t>(ALL_CAPS >> 32);
  rules_capset(&caps, want, RULES_CAP_WORDS);
  EXPECT_TRUE(rules_capable(&caps, user, CAP_SETGID));
  // Without keep_caps nothing is left to raise.
  rules_caps gone;
  rules_caps_make(&gone, ALL_CAPS, 0, root);
  rules_caps_uids_changed(&gone, root, user, false);
  rules_capset(&gone, want, RULES_CAP_WORDS);
  EXPECT_FALSE(rules_capable(&gone, user, CAP_SETGID));
}

// ---- ACLs ----

enum : uint16_t { UO = 1, U = 2, GO = 4, G = 8, M = 0x10, O = 0x20 };

struct acl_entry {
  uint16_t tag, perm;
  uint32_t id;
};

// A POSIX ACL attribute value as the kernel takes it: version, then entries.
std::string acl(std::initializer_list<acl_entry> es, uint32_t version = 2) {
  // Numbers are copied in the machine's byte order, which on x86-64 is the little-endian one the
  // kernel's format uses. Three entries make 4 + 3 * 8 = 28 bytes.
  std::string v(reinterpret_cast<const char*>(&version), 4);
  for (const acl_entry& e : es) {
    char b[8];
    memcpy(b, &e.tag, 2);
    memcpy(b + 2, &e.perm, 2);
    memcpy(b + 4, &e.id, 4);
    v.append(b, 8);
  }
  return v;
}

const std::string MINIMAL_640 = acl({{UO, 6, NO}, {GO, 4, NO}, {O, 0, NO}});
// The group entry allows 7 but the mask 5, and the mask is what the mode's group digit shows:
// 0751, not 0771. Five entries make 44 bytes, which fit the 128-byte buffer used to read the value
// back.
const std::string FULL_751 = acl({{UO, 7, NO}, {U, 7, 1234}, {GO, 7, NO}, {M, 5, NO}, {O, 1, NO}});

// want_perms and want_minimal count only when want_ok is set. Minimal means that the ACL says no
// more than the nine mode bits can.
struct acl_case {
  const char* name;
  std::string value;
  bool want_ok;
  mode_t want_perms;
  bool want_minimal;
  const char* root_differs;
};

// A mask alone, without named entries, already makes an ACL more than minimal, and its 4 beats the
// group entry's 6: 0640. The refused rows break the format in turn: a length other than 4 plus a
// multiple of 8, no entries, a version other than 2, an unknown tag, a missing or doubled required
// entry, a named entry with no mask, or a permission such as 016, which has a bit beyond 7.
const acl_case ACL_CASES[] = {
    {"minimal", acl({{UO, 6, NO}, {GO, 4, NO}, {O, 4, NO}}), true, 0644, true, nullptr},
    {"mask_gives_the_group_bits", FULL_751, true, 0751, false, nullptr},
    {"mask_alone_is_not_minimal", acl({{UO, 6, NO}, {GO, 6, NO}, {M, 4, NO}, {O, 0, NO}}), true,
     0640, false, nullptr},
    {"named_group_is_not_minimal",
     acl({{UO, 6, NO}, {GO, 4, NO}, {G, 6, 50}, {M, 6, NO}, {O, 0, NO}}), true, 0660, false,
     nullptr},
    {"part_of_an_entry_more", MINIMAL_640 + "x", false, 0, false, nullptr},
    {"header_only", acl({}), false, 0, false, nullptr},
    {"shorter_than_the_header", std::string("\2\0\0", 3), false, 0, false, nullptr},
    {"version_one", acl({{UO, 6, NO}, {GO, 4, NO}, {O, 0, NO}}, 1), false, 0, false, nullptr},
    {"unknown_tag", acl({{UO, 6, NO}, {GO, 4, NO}, {0x40, 4, NO}, {O, 0, NO}}), false, 0, false,
     nullptr},
    {"no_other_entry", acl({{UO, 6, NO}, {GO, 4, NO}}), false, 0, false, nullptr},
    {"no_group_entry", acl({{UO, 6, NO}, {O, 4, NO}}), false, 0, false, nullptr},
    {"named_user_without_mask", acl({{UO, 6, NO}, {U, 7, 1234}, {GO, 4, NO}, {O, 0, NO}}), false,
     0, false,
     nullptr},
    {"permission_beyond_rwx", acl({{UO, 016, NO}, {GO, 4, NO}, {O, 0, NO}}), false, 0, false,
     nullptr},
    {"two_owner_entries", acl({{UO, 6, NO}, {UO, 7, NO}, {GO, 4, NO}, {O, 0, NO}}), false, 0,
     false, nullptr},
};

class acl_mode : public ::testing::TestWithParam<acl_case> {};

TEST_P(acl_mode, reads_the_permission_bits) {
  const acl_case& c = GetParam();
  if (c.root_differs) GTEST_SKIP() << c.root_differs;
  mode_t perms = 0;
  bool minimal = false;
  ASSERT_EQ(rules_acl_mode(c.value.data(), c.value.size(), &perms, &minimal), c.want_ok);
  if (!c.want_ok) return;
  EXPECT_EQ(perms, c.want_perms);
  EXPECT_EQ(minimal, c.want_minimal);
}

INSTANTIATE_TEST_SUITE_P(rules, acl_mode, ::testing::ValuesIn(ACL_CASES), row_name<acl_case>);

struct acl_set_case {
  const char* name;
  bool had_full_acl;
  std::string value;
  long want_rc;
  mode_t want_shown;
  mode_t want_real;
  // Whether the ACL can be read back. A minimal one is not stored, since the mode says the same.
  bool want_kept;
};

// On a recorded set-user-ID file: its special bits stay.
const acl_set_case ACL_SET_CASES[] = {
    {"minimal_acl_is_the_mode_alone", false, MINIMAL_640, 0, 0104640, 0640, false},
    {"full_acl_takes_the_group_bits_from_the_mask", false, FULL_751, 0, 0104751, 0751, true},
    {"minimal_acl_drops_an_older_full_one", true, MINIMAL_640, 0, 0104640, 0640, false},
    {"invalid_acl_changes_nothing", true, acl({{UO, 6, NO}, {GO, 4, NO}}), -EINVAL, 0104755, 0644,
     true},
};

class acl_set : public ::testing::TestWithParam<acl_set_case> {};

TEST_P(acl_set, access_acl_and_mode_are_one) {
  const acl_set_case& c = GetParam();
  fake_world w;
  fake_make(&w, "f", S_IFREG | 0644);
  fake_entry& e = fake_record(&w, "f");
  // The entry has set-user-ID while the real file is 0644, so the two modes can be told apart
  // after the call: with the ACL for 0640 the shown mode becomes 04640 and the real one 0640.
  e.st.mode = S_IFREG | 04755;
  // A full ACL left in place beside a newer minimal one would go on naming user 1234, so the
  // minimal one has to remove it.
  if (c.had_full_acl) e.xattrs = {{"system.posix_acl_access", FULL_751}};
  rules_io io = fake_io(&w);
  rules_file f = at("f");
  EXPECT_EQ(rules_setxattr(&io, "setxattr", &f, "system.posix_acl_access", c.value.data(),
                           c.value.size(), 0),
            c.want_rc);
  EXPECT_EQ(shown(&w, "f").st_mode, c.want_shown);
  EXPECT_EQ(fake_find(&w, "f")->st.st_mode & 07777, c.want_real);
  char v[128];
  long n = rules_getxattr(&io, "getxattr", &f, "system.posix_acl_access", v, sizeof v);
  EXPECT_EQ(n > 0, c.want_kept) << n;
}

INSTANTIATE_TEST_SUITE_P(rules, acl_set, ::testing::ValuesIn(ACL_SET_CASES),
                         row_name<acl_set_case>);

TEST(acl_link, access_acl_on_a_link_itself_is_refused) {
  fake_world w;
  fake_make(&w, "t", S_IFREG | 0644);
  fake_symlink(&w, "l", "t");
  rules_io io = fake_io(&w);
  rules_file l = at("l");
  EXPECT_EQ(rules_setxattr(&io, "setxattr", &l, "system.posix_acl_access", MINIMAL_640.data(),
                           MINIMAL_640.size(), 0),
            -EOPNOTSUPP);
  // No entry may be left behind for the link, even though the ACL itself was valid; the error
  // alone would not show that.
  EXPECT_EQ(w.table.size(), 0u);
}

// chmod moves the owner, mask and other entries and leaves the named entry
// and the group entry behind the mask.
TEST(acl_chmod, chmod_moves_the_acl_mask_and_other) {
  fake_world w;
  fake_make(&w, "f", S_IFREG | 0644);
  fake_record(&w, "f").xattrs = {
      {"system.posix_acl_access",
       acl({{UO, 7, NO}, {U, 7, 1234}, {GO, 5, NO}, {M, 7, NO}, {O, 5, NO}})}};
  rules_io io = fake_io(&w);
  rules_file f = at("f");
  // 0640 sets owner 6, mask 4 and other 0. The named user's 7 and the group entry's 5 stay, so a
  // later chmod that widens the mask gives them effect again.
  ASSERT_EQ(rules_chmod(&io, "chmod", &f, 0640), 0);
  char v[128];
  long n = rules_getxattr(&io, "getxattr", &f, "system.posix_acl_access", v, sizeof v);
  EXPECT_EQ(std::string(v, n > 0 ? n : 0),
            acl({{UO, 6, NO}, {U, 7, 1234}, {GO, 5, NO}, {M, 4, NO}, {O, 0, NO}}));
  EXPECT_EQ(shown(&w, "f").st_mode, S_IFREG | 0640u);
}

// ---- every call on a missing file ----

TEST(missing_file, fails_before_any_request) {
  // One world serves every call, so the empty request list at the end speaks for all of them: the
  // daemon must hear nothing about a file that does not exist.
  fake_world w;
  rules_io io = fake_io(&w);
  rules_file f = at("nofile");
  char v[8];
  EXPECT_EQ(rules_chown(&io, "chown", &f, 1, 1), -ENOENT);
  EXPECT_EQ(rules_chmod(&io, "chmod", &f, 0644), -ENOENT);
  EXPECT_EQ(rules_unlink(&io, "unlink", &f, 0), -ENOENT);
  EXPECT_EQ(rules_setxattr(&io, "setxattr", &f, "trusted.x", "1", 1, 0), -ENOENT);
  EXPECT_EQ(rules_removexattr(&io, "removexattr", &f, "trusted.x"), -ENOENT);
  EXPECT_EQ(rules_listxattr(&io, "listxattr", &f, v, sizeof v), -ENOENT);
  EXPECT_TRUE(w.requests.empty());
  expect_nothing_held(w);
}

}  // namespace

// Which device nodes open as the host's device: the character devices a
// root file system needs, by number alone; a block device of the same
// numbers, a neighbour's number or another kind stays an empty file.
struct live_case {
  mode_t type;
  unsigned major, minor;
  const char* name;  // null: not live
};

const live_case LIVE_CASES[] = {
    {S_IFCHR, 1, 3, "null"},    {S_IFCHR, 1, 5, "zero"},    {S_IFCHR, 1, 7, "full"},
    {S_IFCHR, 1, 8, "random"},  {S_IFCHR, 1, 9, "urandom"}, {S_IFCHR, 5, 0, "tty"},
    {S_IFCHR, 5, 2, "ptmx"},    {S_IFCHR, 1, 1, nullptr},   {S_IFCHR, 1, 2, nullptr},
    {S_IFCHR, 1, 4, nullptr},   {S_IFCHR, 1, 11, nullptr},  {S_IFCHR, 5, 1, nullptr},
    {S_IFCHR, 4, 0, nullptr},   {S_IFCHR, 136, 0, nullptr}, {S_IFCHR, 257, 3, nullptr},
    {S_IFCHR, 1, 3 + 256, nullptr},
    {S_IFBLK, 1, 3, nullptr},   {S_IFBLK, 5, 2, nullptr},   {S_IFREG, 1, 3, nullptr},
    {S_IFIFO, 1, 3, nullptr},
};

TEST(live_devices, only_the_listed_character_devices_are_live) {
  for (const live_case& c : LIVE_CASES) {
    const char* got = rules_live_device(c.type | 0666, makedev(c.major, c.minor));
    SCOPED_TRACE(std::to_string(c.type >> 12) + " " + std::to_string(c.major) + "," +
                 std::to_string(c.minor));
    if (c.name)
      EXPECT_STREQ(got, c.name);
    else
      EXPECT_EQ(got, nullptr);
  }
}

// What the read table's hints promise: every request that may record a
// directory with a set-group-ID bit, a default ACL or a live device's
// placeholder sets its hint before it goes out, and the requests that
// record nothing set none. A live device's record always counts.
struct hint_case {
  uint32_t op;
  uint32_t mode;
  const char* xattr;  // the name a set-attribute request carries
  uint32_t want;
};

const hint_case HINT_CASES[] = {
    {OP_CHMOD, S_IFDIR | 02775, nullptr, HINT_SGID_DIR},
    {OP_CHMOD, 02775, nullptr, HINT_SGID_DIR},  // no type: taken as a directory
    {OP_CHMOD, S_IFREG | 02755, nullptr, 0},
    {OP_CHMOD, S_IFDIR | 0755, nullptr, 0},
    {OP_CHOWN, S_IFDIR | 02755, nullptr, HINT_SGID_DIR},  // an entry made from the real mode
    {OP_CREATE, S_IFDIR | 02755, nullptr, HINT_SGID_DIR},
    {OP_MKNOD, S_IFCHR | 0666, nullptr, HINT_LIVE_DEVICE},
    {OP_MKNOD, S_IFBLK | 0660, nullptr, 0},
    {OP_CREATE, S_IFCHR | 0666, nullptr, HINT_LIVE_DEVICE},
    {OP_SETXATTR, S_IFDIR | 0755, "system.posix_acl_default", HINT_DEFAULT_ACL},
    {OP_SETXATTR, S_IFDIR | 02755, "system.posix_acl_default", HINT_DEFAULT_ACL | HINT_SGID_DIR},
    {OP_SETXATTR, S_IFDIR | 0755, "system.posix_acl_access", 0},
    {OP_SETXATTR, S_IFDIR | 0755, "system.posix_acl_defaultx", 0},
    {OP_REMOVEXATTR, S_IFDIR | 02755, nullptr, HINT_SGID_DIR},
    {OP_STAT, 0xffffffffu, nullptr, 0},  // the creator's "unseen" mode
    {OP_STAT, S_IFCHR | 0666, nullptr, 0},
    {OP_GETXATTR, S_IFDIR | 02755, "system.posix_acl_default", 0},
    {OP_LISTXATTR, S_IFDIR | 02755, nullptr, 0},
    {OP_UNLINK, S_IFCHR | 0666, nullptr, 0},
};

TEST(table_hints, requests_that_may_record_such_entries_set_their_hint) {
  for (const hint_case& c : HINT_CASES) {
    ipc_msg m;
    rules_msg(&m, c.op);
    m.st.mode = c.mode;
    if (c.xattr) strcpy(m.xa_buf, c.xattr);
    SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.mode) + " " + (c.xattr ? c.xattr : ""));
    EXPECT_EQ(hints_of_request(m), c.want);
  }
  for (const live_case& c : LIVE_CASES) {
    if (!c.name) continue;
    EXPECT_TRUE(hints_of_entry(c.type | 0666, false) & HINT_LIVE_DEVICE) << c.name;
  }
}
