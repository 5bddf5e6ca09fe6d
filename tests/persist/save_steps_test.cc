// SPDX-License-Identifier: GPL-2.0-or-later
// The save of a set of files failing or killed at each of its steps, in this
// process (killed: in a child of it): the real save through a seam that
// fails its Nth write, sync or rename, or ends the process before its Nth
// call that changes a file. A save that fails says so, and leaves the whole
// old set, or (once the database file itself is renamed) the new database
// with each side file new or waiting beside its old copy under its pending
// name, never a mix; after a killed one, the next start loads one whole set.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/xattr.h"
#include "persist/ident_file.h"
#include "persist/persist.h"
#include "persist/xattr_file.h"
#include "settings/settings.h"
#include "settings/system.h"

namespace {

// The table that the saves write; static, so that its blocks stay reachable.
db t;
persist_state ps;

enum call_kind { WRITE, FSYNC, RENAME, KINDS };
const char* const KIND_NAMES[KINDS] = {"write", "fsync", "rename"};

// The seam: the real system, counting each kind of call, and failing the
// `fail_at`-th call of kind `fail_kind` (1-based; 0: none) with EIO.
int calls[KINDS];
call_kind fail_kind;
int fail_at;

bool fails(call_kind k) {
  if (++calls[k] != fail_at || k != fail_kind) return false;
  errno = k == WRITE ? ENOSPC : EIO;
  return true;
}

ssize_t counted_write(int fd, const void* data, size_t size) {
  return fails(WRITE) ? -1 : real_system.write(fd, data, size);
}
int counted_fsync(int fd) { return fails(FSYNC) ? -1 : real_system.fsync(fd); }
int counted_rename(const char* from, const char* to) {
  return fails(RENAME) ? -1 : real_system.rename(from, to);
}

system_calls counting_system() {
  system_calls s = real_system;
  s.write = counted_write;
  s.fsync = counted_fsync;
  s.rename = counted_rename;
  return s;
}
const system_calls COUNTING = counting_system();

// The killing seam: the process ends before its `kill_at`-th call that
// changes a file (an open for writing, a link, write, sync, rename or
// removal), as a SIGKILL between two steps would leave it.
int changes;
int kill_at;

void before_change() {
  if (++changes == kill_at) _exit(0);
}
int killing_open(const char* path, int flags, mode_t mode) {
  if (flags & (O_WRONLY | O_RDWR)) before_change();
  return real_system.open(path, flags, mode);
}
int killing_linkat(int fd, const char* from, int to_fd, const char* to, int flags) {
  before_change();
  return real_system.linkat(fd, from, to_fd, to, flags);
}
ssize_t killing_write(int fd, const void* data, size_t size) {
  before_change();
  return real_system.write(fd, data, size);
}
int killing_fsync(int fd) {
  before_change();
  return real_system.fsync(fd);
}
int killing_rename(const char* from, const char* to) {
  before_change();
  return real_system.rename(from, to);
}
int killing_unlink(const char* path) {
  before_change();
  return real_system.unlink(path);
}

system_calls killing_system() {
  system_calls s = real_system;
  s.open = killing_open;
  s.linkat = killing_linkat;
  s.write = killing_write;
  s.fsync = killing_fsync;
  s.rename = killing_rename;
  s.unlink = killing_unlink;
  return s;
}
const system_calls KILLING = killing_system();

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
  if (d) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void empty_table() {
  std::vector<db_entry*> all;
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) all.push_back(e);
  for (db_entry* e : all) db_erase(t, e);
}

// A table with lines in all three files: owners, an attribute, identities;
// `uid` tells the two versions apart.
void fill_table(uint32_t uid) {
  empty_table();
  for (uint64_t ino = 1; ino <= 3; ++ino) {
    stat_rec st{};
    st.dev = 2049;
    st.ino = ino;
    st.mode = 0100644;
    st.uid = uid;
    st.gid = uid;
    st.nlink = 1;
    db_entry* e = db_insert(t, st, 0);
    ASSERT_NE(e, nullptr);
    e->id = file_ident{1700000000 + static_cast<int64_t>(uid), static_cast<uint32_t>(ino), IDENT_PRESENT};
    std::string v = "value-" + std::to_string(uid);
    ASSERT_NE(xattr_add(&e->xattrs, "trusted.x", v.data(), static_cast<uint32_t>(v.size())), nullptr);
  }
}

struct file_set {
  std::string db, xattr, ident;
};

class save_steps : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_save_steps.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    db_path = dir + "/state.db";
    xattr_path = db_path + ".xattr";
    ident_path = db_path + ".ident";
    ps = persist_state{};
    settings.save_file = db_path.c_str();
    settings.xattr_file = xattr_path.c_str();
    settings.ident_file = ident_path.c_str();
    db_clear(t);
  }
  void TearDown() override {
    empty_table();
    for (const std::string& n : names_in(dir)) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
  }
  file_set on_disk() { return {read_file(db_path), read_file(xattr_path), read_file(ident_path)}; }
  // Saves the table as it is now through the counting seam.
  bool save() {
    for (int& c : calls) c = 0;
    return save_database(COUNTING, settings, t, ps);
  }
  // The pending copy of a side file (FILE.new-TAG), or "" when none waits.
  std::string pending_of(const std::string& base) {
    for (const std::string& n : names_in(dir))
      if (n.rfind(base + ".new-", 0) == 0) return read_file(dir + "/" + n);
    return "";
  }

  std::string dir, db_path, xattr_path, ident_path;
  daemon_settings settings;
};

TEST_F(save_steps, each_failed_write_sync_and_rename_leaves_one_whole_set) {
  // The old set on disk, and the new set as a save that fails nowhere
  // writes it (counting the calls of each kind it makes).
  fill_table(7);
  fail_at = 0;
  ASSERT_TRUE(save());
  const file_set old_set = on_disk();
  fill_table(8);
  ASSERT_TRUE(save());
  const file_set new_set = on_disk();
  int total[KINDS];
  memcpy(total, calls, sizeof total);
  ASSERT_GE(total[WRITE], 3) << "one write per file at least";
  ASSERT_GE(total[FSYNC], 3);
  ASSERT_GE(total[RENAME], 5) << "two staged side files, the database, two side files";
  ASSERT_NE(old_set.db, new_set.db);

  int kept_old = 0, switched = 0;
  for (int k = 0; k < KINDS; ++k) {
    for (int n = 1; n <= total[k]; ++n) {
      SCOPED_TRACE(std::string(KIND_NAMES[k]) + " #" + std::to_string(n));
      // Back to the old set, then the new table's save fails at that call.
      fill_table(7);
      fail_at = 0;
      ASSERT_TRUE(save());
      ASSERT_EQ(on_disk().db, old_set.db);
      fill_table(8);
      fail_kind = static_cast<call_kind>(k);
      fail_at = n;
      testing::internal::CaptureStderr();
      bool ok = save();
      std::string err = testing::internal::GetCapturedStderr();
      fail_at = 0;
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find("tarnwick: database save FAILED\n"), std::string::npos) << err;
      EXPECT_NE(err.find(strerror(k == WRITE ? ENOSPC : EIO)), std::string::npos) << err;
      file_set now = on_disk();
      if (now.db == old_set.db) {
        ++kept_old;
        // Nothing of the new set is in place, and nothing of it is left.
        EXPECT_EQ(now.xattr, old_set.xattr);
        EXPECT_EQ(now.ident, old_set.ident);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state.db", "state.db.ident", "state.db.xattr"}));
      } else {
        // The set has switched: each side file is new, or waits new beside
        // its old copy, which a load reads in its place.
        ++switched;
        EXPECT_EQ(now.db, new_set.db);
        EXPECT_NE(err.find("was replaced already"), std::string::npos) << err;
        EXPECT_TRUE(now.xattr == new_set.xattr || pending_of("state.db.xattr") == new_set.xattr);
        EXPECT_TRUE(now.ident == new_set.ident || pending_of("state.db.ident") == new_set.ident);
      }
      // The next save mends whatever the failed one left.
      ASSERT_TRUE(save());
      now = on_disk();
      EXPECT_EQ(now.db, new_set.db);
      EXPECT_EQ(now.xattr, new_set.xattr);
      EXPECT_EQ(now.ident, new_set.ident);
      EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state.db", "state.db.ident", "state.db.xattr"}));
    }
  }
  // Both halves of the save were reached: before the switch and after it.
  EXPECT_GT(kept_old, 0);
  EXPECT_GT(switched, 0);
  RecordProperty("calls", std::to_string(total[WRITE]) + " writes, " + std::to_string(total[FSYNC]) +
                              " syncs, " + std::to_string(total[RENAME]) + " renames");
}

// Each kill point of a save: the next start (in a child, as the daemon
// starts for the wrapper's --db: leftovers removed, the save file and the
// files beside it loaded strictly)
// finds the whole old set or the whole new one, and its own save leaves the
// three files alone.
TEST_F(save_steps, killed_at_each_step_the_next_start_loads_one_whole_set) {
  fill_table(7);
  fail_at = 0;
  ASSERT_TRUE(save());
  const file_set old_set = on_disk();
  fill_table(8);
  ASSERT_TRUE(save());
  const file_set new_set = on_disk();

  int kept_old = 0, switched = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed before change #" + std::to_string(n));
    fill_table(7);
    ASSERT_TRUE(save());
    ASSERT_EQ(on_disk().db, old_set.db);
    pid_t pid = fork();
    if (pid == 0) {
      fill_table(8);
      changes = 0;
      kill_at = n;
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDERR_FILENO);
      _exit(save_database(KILLING, settings, t, ps) ? 1 : 2);  // 0 only from the kill
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    bool completed = WEXITSTATUS(st) == 1;
    ASSERT_NE(WEXITSTATUS(st), 2) << "the save failed without a fault";
    // The next start, in a child: what it loads, it saves back whole.
    pid = fork();
    if (pid == 0) {
      remove_save_leftovers(ps, settings);
      empty_table();
      int fd = open(db_path.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(3);
      // As the wrapper's --db has it load: strict, the side files held to
      // the database's entries.
      const char* db = db_path.c_str();
      bool ok = load_database(t, ps, settings, db) && load_xattr_file(t, ps, settings.xattr_file, db, true) &&
                load_ident_file(t, ps, settings.ident_file, db, true);
      _exit(ok && save_database(real_system, settings, t, ps) ? 0 : 4);
    }
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the next start failed: " << st;
    file_set now = on_disk();
    bool is_old = now.db == old_set.db && now.xattr == old_set.xattr && now.ident == old_set.ident;
    bool is_new = now.db == new_set.db && now.xattr == new_set.xattr && now.ident == new_set.ident;
    EXPECT_TRUE(is_old || is_new) << "a mix of the two sets";
    kept_old += is_old;
    switched += is_new;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state.db", "state.db.ident", "state.db.xattr"}));
    if (completed) break;  // past the save's last change
    ASSERT_LT(n, 1000);
  }
  EXPECT_GT(kept_old, 0);
  EXPECT_GT(switched, 1);
}

}  // namespace
