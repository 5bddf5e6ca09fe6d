// SPDX-License-Identifier: GPL-2.0-or-later
// A --db run that changes nothing writes nothing: the database and the files
// beside it keep their bytes, times and inodes. A run that changes a record,
// an attribute or an identity saves as before, and so does one whose files
// were changed under it. As the unprivileged test user.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "e2e_support.h"

namespace {

const std::string L1 = "dev=e2e,ino=1,mode=100644,uid=10,gid=11,nlink=1,rdev=0\n";
const std::string L2 = "dev=e2e,ino=2,mode=100644,uid=20,gid=21,nlink=1,rdev=0\n";

// What a file is on disk, down to the times a rewrite would move.
struct file_mark {
  bool exists = false;
  ino_t ino = 0;
  timespec mtime{}, ctime{};
  std::string bytes;
};

file_mark mark_of(const std::string& path) {
  file_mark m;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return m;
  m.exists = true;
  m.ino = st.st_ino;
  m.mtime = st.st_mtim;
  m.ctime = st.st_ctim;
  std::ifstream f(path, std::ios::binary);
  m.bytes.assign(std::istreambuf_iterator<char>(f), {});
  return m;
}

bool untouched(const file_mark& a, const file_mark& b) {
  return a.exists == b.exists && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec && a.bytes == b.bytes;
}

const char* const SET[] = {"", ".xattr", ".ident"};

class database_unchanged : public e2e_test {
 protected:
  std::string db() const { return root + "/state.db"; }
  env_list with(bool stub) const {
    env_list e = {{"DB", db()}};
    if (stub) e.emplace_back("TARNWICK_LIB", stub_lib);
    return e;
  }
  void marks(file_mark out[3]) const {
    for (int i = 0; i < 3; ++i) out[i] = mark_of(db() + SET[i]);
  }
  // The second run's snippet against the first's set; whether the set was
  // left as it was.
  bool second_run_leaves_the_set(const std::string& snippet, bool stub, std::string* why) {
    file_mark before[3], after[3];
    marks(before);
    // Times move in steps of the clock's tick: make a rewrite show.
    usleep(20000);
    user_result r = wrapped("--db \"$DB\"", snippet, with(stub));
    if (exit_code(r) != 0) {
      *why = describe(snippet, r);
      return false;
    }
    marks(after);
    bool same = true;
    for (int i = 0; i < 3; ++i) same = same && untouched(before[i], after[i]);
    *why = describe(snippet, r) + "database now:\n" + after[0].bytes;
    return same;
  }
};

struct request_case {
  const char* name;
  const char* snippet;  // through the record tool, against L1 L2
  bool saves;
  const char* saved;    // the database afterwards when it saves
};

const request_case REQUEST_CASES[] = {
    {"stat_of_a_record", "\"$E2E_TOOL\" stat 1", false, nullptr},
    {"stat_of_an_unrecorded_file", "\"$E2E_TOOL\" stat 9", false, nullptr},
    {"chown_to_the_owner_it_has", "\"$E2E_TOOL\" sync-chown 1 10 11", false, nullptr},
    {"chown_and_back_again", "\"$E2E_TOOL\" sync-chown 2 7 7 && \"$E2E_TOOL\" sync-chown 2 20 21", false, nullptr},
    {"chown_to_a_new_owner", "\"$E2E_TOOL\" sync-chown 2 7 8",
     true, "dev=e2e,ino=1,mode=100644,uid=10,gid=11,nlink=1,rdev=0\n"
           "dev=e2e,ino=2,mode=100644,uid=7,gid=8,nlink=1,rdev=0\n"},
    {"new_record", "\"$E2E_TOOL\" sync-chown 3 5 6",
     true, "dev=e2e,ino=1,mode=100644,uid=10,gid=11,nlink=1,rdev=0\n"
           "dev=e2e,ino=2,mode=100644,uid=20,gid=21,nlink=1,rdev=0\n"
           "dev=e2e,ino=3,mode=100644,uid=5,gid=6,nlink=1,rdev=0\n"},
    // Its own bytes again, but a file changed under the run is the run's to
    // replace, as before.
    {"database_touched_during_the_run", "touch \"$DB\"", true, nullptr},
};

void PrintTo(const request_case& c, std::ostream* os) { *os << c.name; }

class database_requests : public database_unchanged, public ::testing::WithParamInterface<request_case> {};

TEST_P(database_requests, save_only_what_changed) {
  const request_case& c = GetParam();
  // The first run changes a record, so it writes the set in its own order.
  {
    std::ofstream(db(), std::ios::binary) << L2 << "dev=e2e,ino=1,mode=100644,uid=99,gid=99,nlink=1,rdev=0\n";
  }
  ASSERT_EQ(chown(db().c_str(), uid, gid), 0);
  user_result first = wrapped("--db \"$DB\"", "\"$E2E_TOOL\" sync-chown 1 10 11", with(true));
  ASSERT_EQ(exit_code(first), 0) << describe("first run", first);
  ASSERT_EQ(mark_of(db()).bytes, L1 + L2) << "the first run did not save the set";

  std::string why;
  bool left = second_run_leaves_the_set(c.snippet, true, &why);
  EXPECT_EQ(left, !c.saves) << why;
  if (c.saved) {
    EXPECT_EQ(mark_of(db()).bytes, c.saved) << why;
  }
  EXPECT_FALSE(access((db() + ".lock").c_str(), F_OK) == 0) << "the lock file stayed";
}

INSTANTIATE_TEST_SUITE_P(cases, database_requests, ::testing::ValuesIn(REQUEST_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// Through the real library, with every file of the set in use: owners,
// modes, a device, an attribute, and the identities the records were made
// with. Looking writes nothing; each kind of change saves.
TEST_F(database_unchanged, real_library_reads_write_nothing_and_each_change_saves) {
  user_result first = wrapped("--db \"$DB\"",
                              "touch f g; chown 7:7 f; chmod 4755 g; mknod n c 1 3; setfattr -n trusted.x -v 1 f",
                              with(false));
  ASSERT_EQ(exit_code(first), 0) << describe("first run", first);
  ASSERT_NE(mark_of(db() + ".xattr").bytes, "") << "no attribute saved";
  ASSERT_NE(mark_of(db() + ".ident").bytes, "") << "no identity saved";

  std::string why;
  EXPECT_TRUE(second_run_leaves_the_set(
      "ls -l f g n >/dev/null && stat -c %u f >/dev/null && getfattr -d -m - f >/dev/null && find . >/dev/null",
      false, &why))
      << why;
  EXPECT_TRUE(second_run_leaves_the_set("chown 7:7 f; chmod 4755 g", false, &why)) << why;

  const char* changes[] = {"chown 8:8 f", "chmod 700 g", "setfattr -n trusted.x -v 2 f",
                           "setfattr -x trusted.x f", "rm n", "touch h; chown 1:1 h"};
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    EXPECT_FALSE(second_run_leaves_the_set(change, false, &why)) << why;
  }
  user_result last = wrapped("--db \"$DB\"", "stat -c '%n %u %a' f g h; ls n 2>&1 >/dev/null | wc -l; getfattr -d f",
                             with(false));
  EXPECT_EQ(last.out, "f 8 644\ng 0 700\nh 1 644\n1\n") << describe("last run", last);
}

// The side files of a database that had none stay missing while nothing
// changes; the first change writes them.
TEST_F(database_unchanged, side_files_that_were_never_written_stay_missing) {
  {
    std::ofstream(db(), std::ios::binary) << L1;
  }
  ASSERT_EQ(chown(db().c_str(), uid, gid), 0);
  std::string why;
  EXPECT_TRUE(second_run_leaves_the_set("\"$E2E_TOOL\" stat 1", true, &why)) << why;
  EXPECT_FALSE(mark_of(db() + ".xattr").exists);
  EXPECT_FALSE(mark_of(db() + ".ident").exists);
  EXPECT_FALSE(second_run_leaves_the_set("\"$E2E_TOOL\" sync-chown 1 1 1", true, &why)) << why;
  EXPECT_TRUE(mark_of(db() + ".xattr").exists);
  EXPECT_TRUE(mark_of(db() + ".ident").exists);
}

// A save on SIGUSR1 is made whatever changed, and the files it writes are
// then the ones a later save compares with: nothing changed after it, the
// last save is left out; something changed, it is made.
TEST_F(database_unchanged, save_on_usr1_is_what_the_last_save_compares_with) {
  {
    std::ofstream f(root + "/noting-tarnd");
    f << "#!/bin/sh\necho $$ > \"$E2E_ROOT/tarnd.pid\"\nexec " << TARND_BIN << " \"$@\"\n";
  }
  ASSERT_EQ(chmod((root + "/noting-tarnd").c_str(), 0755), 0);
  {
    std::ofstream(db(), std::ios::binary) << L1;
  }
  ASSERT_EQ(chown(db().c_str(), uid, gid), 0);
  env_list e = with(true);
  e.emplace_back("TARND", root + "/noting-tarnd");
  // The save replaces the file: wait for its new inode.
  const std::string usr1 =
      "i=$(stat -c %i \"$DB\"); kill -USR1 $(cat \"$E2E_ROOT/tarnd.pid\"); n=0; "
      "while [ \"$(stat -c %i \"$DB\")\" = $i ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done; "
      "echo $i $(stat -c %i \"$DB\") > \"$E2E_ROOT/usr1\"";
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "a change after the save" : "nothing after the save");
    std::string snippet = usr1 + (change ? "; \"$E2E_TOOL\" sync-chown 1 3 3" : "; \"$E2E_TOOL\" stat 1");
    // The daemon is signalled from inside, where the run's own PID namespace
    // would hide it.
    user_result r = wrapped("--no-namespace --db \"$DB\"", snippet, e);
    ASSERT_EQ(exit_code(r), 0) << describe(snippet, r);
    unsigned long before = 0, saved = 0;
    ASSERT_EQ(sscanf(tarn_file_or(root + "/usr1", "").c_str(), "%lu %lu", &before, &saved), 2);
    EXPECT_NE(before, saved) << "no save on SIGUSR1";
    EXPECT_EQ(mark_of(db()).ino == saved, !change) << describe(snippet, r);
  }
  EXPECT_EQ(mark_of(db()).bytes, "dev=e2e,ino=1,mode=100644,uid=3,gid=3,nlink=1,rdev=0\n");
}

}  // namespace
