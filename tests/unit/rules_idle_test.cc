// SPDX-License-Identifier: GPL-2.0-or-later
// A chown or chmod that would store what the daemon's entry already holds
// sends nothing when the read table proves it; every other one is sent, and
// either way the caller gets the answers and the state it got before.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "fake_rules_io.h"
#include "rules/rules.h"

namespace {

// As a uid or gid, -1 asks chown to leave that id as it is.
constexpr uint32_t NO = static_cast<uint32_t>(-1);

struct idle_case {
  const char* name;
  bool chown;  // else chmod
  bool recorded;
  uint32_t rec_uid, rec_gid;
  mode_t rec_mode;
  bool rec_attribute;  // the entry has an attribute (a capability would go)
  bool earlier_inode;  // the entry is an earlier file's of the same number
  bool birth_time;     // the file system gives the inode's identity
  uint32_t uid, gid;   // chown's
  mode_t mode;         // chmod's
  long real_error;     // of the real chown
  bool want_request;
};

// Two rows differ by one bit: 0102755 has group execute, so a chown would clear set-group-ID and
// must be sent, while 0102745 has none and the chown changes nothing. Rows with an earlier file's
// entry or no birth time want a request although the ids and mode match, since the match then
// proves nothing about this inode.
const idle_case IDLE_CASES[] = {
    {"chown_to_the_recorded_owner", true, true, 0, 0, 0100644, false, false, true, 0, 0, 0, 0, false},
    {"chown_leaving_both_ids", true, true, 5, 6, 0100644, false, false, true, NO, NO, 0, 0, false},
    {"chown_to_another_owner", true, true, 0, 0, 0100644, false, false, true, 5, 0, 0, 0, true},
    {"chown_to_another_group", true, true, 0, 0, 0100644, false, false, true, NO, 6, 0, 0, true},
    {"chown_of_an_unrecorded_file", true, false, 0, 0, 0, false, false, true, 0, 0, 0, 0, true},
    {"chown_takes_set_user_id", true, true, 0, 0, 0104755, false, false, true, 0, 0, 0, 0, true},
    {"chown_takes_set_group_id", true, true, 0, 0, 0102755, false, false, true, 0, 0, 0, 0, true},
    {"chown_leaves_inert_set_group_id", true, true, 0, 0, 0102745, false, false, true, 0, 0, 0, 0,
     false},
    {"chown_of_a_set_id_directory", true, true, 0, 0, 046755, false, false, true, 0, 0, 0, 0, false},
    {"chown_takes_a_capability", true, true, 0, 0, 0100755, true, false, true, 0, 0, 0, 0, true},
    {"chown_drops_an_earlier_inodes_entry", true, true, 0, 0, 0100644, false, true, true, 0, 0, 0,
     0, true},
    {"chown_without_identity", true, true, 0, 0, 0100644, false, false, false, 0, 0, 0, 0, true},
    {"chown_real_error_stands", true, true, 0, 0, 0100644, false, false, true, 0, 0, 0, -EROFS,
     false},
    {"chmod_to_the_recorded_mode", false, true, 5, 6, 0100644, false, false, true, 0, 0, 0644, 0,
     false},
    {"chmod_to_the_recorded_set_id_mode", false, true, 0, 0, 0106755, false, false, true, 0, 0,
     06755, 0, false},
    {"chmod_to_another_mode", false, true, 0, 0, 0100644, false, false, true, 0, 0, 0755, 0, true},
    {"chmod_of_an_unrecorded_file", false, false, 0, 0, 0, false, false, true, 0, 0, 0644, 0, true},
    {"chmod_drops_an_earlier_inodes_entry", false, true, 0, 0, 0100644, false, true, true, 0, 0,
     0644, 0, true},
    {"chmod_without_identity", false, true, 0, 0, 0100644, false, false, false, 0, 0, 0644, 0, true},
};

struct outcome {
  long rc;
  struct stat shown;
  mode_t real_mode;
  bool entry;
  size_t attributes;
  size_t requests;
};

// Builds a fresh world for each call, so the two runs of a row share nothing but the row.
outcome run(const idle_case& c, bool table) {
  fake_world w;
  w.table_answers = table;
  w.chown_error = c.real_error;
  // The real file has the recorded type with permissions 0644: a recorded 046755 gives 040644, and
  // an unrecorded row, whose rec_mode is 0, gives a regular file.
  fake_make(&w, "f", S_IFMT & c.rec_mode ? (c.rec_mode & S_IFMT) | 0644 : S_IFREG | 0644,
            c.birth_time);
  if (c.recorded) {
    fake_entry& e = fake_record(&w, "f");
    e.st.uid = c.rec_uid;
    e.st.gid = c.rec_gid;
    e.st.mode = c.rec_mode;
    if (c.rec_attribute) e.xattrs.push_back({"security.capability", "cap"});
    // An earlier second than the 1700000000 from which the fake counts births, so it cannot match
    // the file's.
    if (c.earlier_inode) e.id = file_ident{1600000000, 7, IDENT_PRESENT};
  }
  rules_io io = fake_io(&w);
  rules_file f{AT_FDCWD, "f", AT_SYMLINK_NOFOLLOW};
  outcome o{};
  o.rc = c.chown ? rules_chown(&io, "chown", &f, c.uid, c.gid)
                 : rules_chmod(&io, "chmod", &f, c.mode);
  // Counts only the operation under test, so a status or listing question sent along the way does
  // not disturb the number.
  o.requests = fake_requests(w, c.chown ? OP_CHOWN : OP_CHMOD).size();
  // The entry is looked at before the status below, because the fake daemon drops an entry of
  // another identity when it is asked for a status.
  fake_entry* e = fake_entry_of(&w, "f");
  o.entry = e != nullptr;
  o.attributes = e ? e->xattrs.size() : 0;
  // What stat shows inside, asked of the daemon itself.
  w.table_answers = false;
  file_ident id;
  memset(&o.shown, 0, sizeof o.shown);
  EXPECT_EQ(io.status(io.ctx, &f, &o.shown, &id), 0);
  EXPECT_EQ(rules_merge_stat(&io, "stat", &o.shown, id), 0);
  o.real_mode = fake_find(&w, "f")->st.st_mode;
  return o;
}

class idle_update : public ::testing::TestWithParam<idle_case> {};

TEST_P(idle_update, is_sent_only_when_it_changes_something) {
  const idle_case& c = GetParam();
  // The run without the table is the reference: result, shown status, real mode, entry and
  // attributes must come out the same. The request count is checked for the run with the table
  // alone.
  outcome before = run(c, false);
  outcome now = run(c, true);
  EXPECT_EQ(now.rc, c.real_error);
  EXPECT_EQ(now.rc, before.rc);
  EXPECT_EQ(now.shown.st_uid, before.shown.st_uid);
  EXPECT_EQ(now.shown.st_gid, before.shown.st_gid);
  EXPECT_EQ(now.shown.st_mode, before.shown.st_mode);
  EXPECT_EQ(now.real_mode, before.real_mode);
  EXPECT_EQ(now.entry, before.entry);
  EXPECT_EQ(now.attributes, before.attributes);
  EXPECT_EQ(now.requests, c.want_request ? 1u : 0u);
}

// gtest takes only letters, digits and underscores here, and each name once per suite.
std::string case_name(const ::testing::TestParamInfo<idle_case>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(rules, idle_update, ::testing::ValuesIn(IDLE_CASES), case_name);

}  // namespace
