// SPDX-License-Identifier: GPL-2.0-or-later
// The database on disk is never lost: a save replaces the whole set of files
// or leaves every old one byte for byte, a killed save leaves no temporary
// file, start-up failures and collision retries save nothing, a link is
// followed only where the kernel's protected_symlinks would follow it, and
// the daemon's own fault ends it by its signal with a crash file beside the
// database instead of a save over it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "fault_preload.h"
#include "persist_util.h"

namespace {

const char OLD[] = "dev=1,ino=1,mode=100644,uid=0,gid=0,nlink=1,rdev=0\n";
const entry A{0x803, 11, 0100644, 5, 6, 1, 0};
const entry B{0x803, 12, 020600, 0, 0, 1, 0x0501};

// A directory of the unprivileged test user's, for daemons that run as that
// user (root would pass every permission check that these cases are about).
// Started by an ordinary user, the suite's own user is that user.
struct user_dir {
  tarn_temp_dir t;
  uid_t uid = 0;
  gid_t gid = 0;
  bool ok = false;
  bool switch_user = geteuid() == 0;
  user_dir() {
    if (!switch_user) {
      uid = getuid();
      gid = getgid();
      ok = true;
      return;
    }
    ok = tarn_test_user(&uid, &gid) && chown(t.path.c_str(), uid, gid) == 0;
  }
  std::string operator/(const std::string& name) const { return t / name; }
};

bool chown_to(const std::string& path, uid_t uid, gid_t gid) {
  return lchown(path.c_str(), uid, gid) == 0 || (geteuid() != 0 && uid == geteuid());
}

tarnd_opts as_user(const user_dir& u, std::vector<std::string> args) {
  tarnd_opts o;
  o.args = {"--foreground"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  if (u.switch_user) {
    o.uid = u.uid;
    o.gid = u.gid;
  }
  return o;
}

// --- a set of files, all or none ---------------------------------------------

// The daemon's user may write the save file, but one thing or another keeps
// the new file from its place: every old file stays byte for byte, and the
// shutdown after it says so in its status.
struct refusal_case {
  const char* name;
  void (*arrange)(const user_dir& u);  // after the files are in place
  const char* failing;                 // the file named in the report
  const char* reason;
};

const refusal_case REFUSALS[] = {
    // The old in-place fallback: a writable file in a directory that takes
    // no new file. Writing in place could cut the file on a full disk.
    {"directory_takes_no_new_file", [](const user_dir& u) { chmod(u.t.path.c_str(), 0555); }, "save",
     "Permission denied"},
    // The attribute file cannot be written: the save file must not move on
    // without it.
    {"attribute_file_is_a_directory",
     [](const user_dir& u) {
       unlink((u / "save.xattr").c_str());
       mkdir((u / "save.xattr").c_str(), 0755);
     },
     "save.xattr", "Is a directory"},
    {"attribute_file_read_only", [](const user_dir& u) { chmod((u / "save.xattr").c_str(), 0444); },
     "save.xattr", "Permission denied"},
};

class SaveSetRefused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(SaveSetRefused, EveryOldFileStaysByteForByte) {
  const refusal_case& c = GetParam();
  user_dir u;
  ASSERT_TRUE(u.ok) << "no unprivileged test user";
  const std::string old_attrs = "dev=1,ino=1,name=757365722e61,value=31\n";
  ASSERT_TRUE(tarn_write_file(u / "save", OLD, 0644));
  ASSERT_TRUE(tarn_write_file(u / "save.xattr", old_attrs, 0644));
  ASSERT_TRUE(chown_to(u / "save", u.uid, u.gid) && chown_to(u / "save.xattr", u.uid, u.gid));
  c.arrange(u);
  tarnd_proc d;
  tarnd_opts o = as_user(u, {"--load", "--save-file", u / "save", "--xattr-file", u / "save.xattr"});
  o.feed_stdin = true;
  o.stdin_data = OLD;
  ASSERT_TRUE(tarnd_start(&d, o));
  ASSERT_TRUE(tarnd_announce(&d));
  ASSERT_TRUE(put_entry(&d, A));
  ipc_msg m = tarn_msg(OP_SETXATTR, A.dev, A.ino);
  tarn_set_xattr_buf(&m, "user.b", "2");
  ASSERT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
  EXPECT_EQ(stop_with(&d, SIGTERM), 1) << "a shutdown whose save failed ended with status 0";
  EXPECT_EQ(tarnd_stderr(&d), save_failed(u / c.failing, c.reason));
  EXPECT_EQ(tarn_file_or(u / "save"), OLD);
  if (std::string(c.name) != "attribute_file_is_a_directory") {
    EXPECT_EQ(tarn_file_or(u / "save.xattr"), old_attrs);
  }
  EXPECT_EQ(dir_names(u.t.path), (std::vector<std::string>{"save", "save.xattr"})) << "a temporary file was left";
  chmod(u.t.path.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveSetRefused, ::testing::ValuesIn(REFUSALS),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(SaveSet, BothFilesReplacedTogetherAndDirectoryClean) {
  tarn_temp_dir t;
  ASSERT_TRUE(tarn_write_file(t / "save", OLD, 0640));
  ASSERT_TRUE(tarn_write_file(t / "attrs", "", 0600));
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--save-file", t / "save", "--xattr-file", t / "attrs"}));
  ASSERT_TRUE(put_entry(&d, A));
  ipc_msg m = tarn_msg(OP_SETXATTR, A.dev, A.ino);
  tarn_set_xattr_buf(&m, "user.a", "1");
  ASSERT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarnd_stderr(&d), "");
  EXPECT_EQ(tarn_file_or(t / "save"), save_line(A));
  EXPECT_EQ(tarn_file_or(t / "attrs"), "dev=803,ino=11,name=757365722e61,value=31\n");
  struct stat st;
  ASSERT_EQ(stat((t / "save").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((t / "attrs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir_names(t.path), (std::vector<std::string>{"attrs", "save"}));
}

// --- killed saves --------------------------------------------------------------

std::string big_save(size_t n) {
  std::string s;
  s.reserve(n * 60);
  for (size_t i = 0; i < n; ++i) {
    entry e{0x10000 + i % 7, 1000000 + i, 0100644, static_cast<uint32_t>(i), 100, 1, 0};
    s += save_line(e);
  }
  return s;
}

// SIGKILL at several moments of a save of a million entries: the directory
// holds the old file and nothing else, whenever the kill struck.
TEST(KilledSave, MillionEntriesLeaveNoTemporaryFile) {
  const std::string big = big_save(1000000);
  int mid_save = 0;
  for (int delay_ms : {0, 40, 120, 250}) {
    SCOPED_TRACE("SIGKILL " + std::to_string(delay_ms) + " ms after SIGUSR1");
    tarn_temp_dir t;
    ASSERT_TRUE(tarn_write_file(t / "save", OLD, 0644));
    tarnd_proc d;
    tarnd_opts o;
    o.args = {"--foreground", "--load", "--save-file", t / "save"};
    o.feed_stdin = true;
    o.stdin_data = big;
    ASSERT_TRUE(tarnd_start(&d, o));
    ASSERT_TRUE(tarnd_announce(&d, 60000));
    ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
    tarn_sleep_ms(delay_ms);
    // Whether the save was under way: its new file is open, unnamed.
    std::string fds = "/proc/" + std::to_string(d.daemon_pid) + "/fd";
    bool open_new_file = false;
    for (const std::string& n : dir_names(fds)) {
      char link[4096];
      ssize_t len = readlink((fds + "/" + n).c_str(), link, sizeof link - 1);
      if (len > 0 && std::string(link, static_cast<size_t>(len)).find(t.path) == 0) open_new_file = true;
    }
    mid_save += open_new_file;
    ASSERT_EQ(tarnd_signal(&d, SIGKILL), 0);
    tarnd_wait(&d);
    std::string now = tarn_file_or(t / "save");
    size_t lines = 0;
    bool complete = well_formed_save(now, &lines) && lines == 1000000;
    EXPECT_TRUE(now == OLD || complete) << "the save file is neither the old one nor a complete new one";
    EXPECT_EQ(dir_names(t.path), std::vector<std::string>{"save"});
  }
  printf("kills that struck while the new file was open: %d of 4\n", mid_save);
}

// Where a save had to use a named temporary file (a file system without
// unnamed ones) and was killed, the next start removes that leftover: only
// those of processes that are gone, and only files of the daemon's user.
TEST(KilledSave, NextStartRemovesLeftoversOfDeadSaves) {
  tarn_temp_dir t;
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string gone = "save.tarnd-" + std::to_string(dead) + ".a1b2c3";
  const std::string alive = "save.tarnd-" + std::to_string(getpid()) + ".a1b2c3";
  const std::string other = "save.other.txt";
  for (const std::string& n : {gone, alive, other}) ASSERT_TRUE(tarn_write_file(t / n, "partial\n"));
  ASSERT_TRUE(tarn_write_file(t / "save", OLD));
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--save-file", t / "save"}));
  EXPECT_EQ(dir_names(t.path), (std::vector<std::string>{"save", other, alive}));
  EXPECT_EQ(tarn_file_or(t / "save"), OLD);
}

// --- start-up that fails, collisions ----------------------------------------

// The key the daemon with process id `pid` draws first when started in the
// second `when`, and the ones after it.
std::vector<int32_t> keys_drawn(pid_t pid, time_t when, size_t n) {
  srandom(static_cast<unsigned>(when) + 33151u * static_cast<unsigned>(pid));
  std::vector<int32_t> v;
  while (v.size() < n) {
    long r = random();
    if (r != 0) v.push_back(static_cast<int32_t>(r));
  }
  return v;
}

struct squatted_queues {
  std::vector<int> ids;
  ~squatted_queues() {
    for (int id : ids) msgctl(id, IPC_RMID, nullptr);
  }
};

// Every key the daemon would draw in its first 40 attempts is taken (for the
// seconds around its start): it must go through them one after the other,
// at once, and save nothing on the way.
TEST(Collision, StormOfTakenKeysDrawsOnAndNeverSaves) {
  tarn_temp_dir t;
  const size_t taken = 40;
  tarnd_proc d;
  tarnd_opts o;
  o.args = {"--foreground", "--debug", "--load", "--save-file", t / "save"};
  o.feed_stdin = true;
  o.stdin_data = save_line(A) + save_line(B);
  o.gated = true;
  ASSERT_TRUE(tarnd_start(&d, o));
  squatted_queues squat;
  time_t now = time(nullptr);
  std::set<int32_t> mine;
  for (time_t when = now; when <= now + 6; ++when)
    for (int32_t k : keys_drawn(d.pid, when, taken)) {
      int id = msgget(k, IPC_CREAT | IPC_EXCL | 0600);
      if (id >= 0) {
        squat.ids.push_back(id);
        mine.insert(k);
      }
    }
  ASSERT_TRUE(tarnd_release(&d));
  ASSERT_TRUE(tarnd_announce(&d, 30000));
  EXPECT_EQ(mine.count(d.key), 0u) << "the daemon took a key that was in use";
  std::string err = tarnd_stderr(&d);
  size_t collisions = 0;
  for (size_t at = err.find("caused a collision"); at != std::string::npos; at = err.find("caused a collision", at + 1))
    ++collisions;
  // One collision per taken key of its second, then a free key; the old
  // retry drew the same key again until the clock moved on.
  EXPECT_GE(collisions, taken);
  EXPECT_LE(collisions, taken + 3) << "keys were drawn again after a collision";
  EXPECT_EQ(dir_names(t.path), std::vector<std::string>{}) << "a collision retry saved";
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarn_file_or(t / "save"), expected_save({A, B}));
}

TEST(StartFailure, FailingForkSavesNothing) {
  user_dir u;
  ASSERT_TRUE(u.ok) << "no unprivileged test user";
  int32_t key = free_key();
  tarnd_proc d;
  tarnd_watch_key(&d, key);
  tarnd_opts o = as_user(u, {"--key", std::to_string(key), "--load", "--save-file", u / "save"});
  o.args.erase(o.args.begin());  // a background start, whose fork fails
  o.feed_stdin = true;
  o.stdin_data = save_line(A);
  o.rlimits.emplace_back(RLIMIT_NPROC, 1);
  ASSERT_TRUE(tarnd_start(&d, o));
  EXPECT_EQ(exit_code(tarnd_wait(&d)), 1);
  EXPECT_EQ(ipc_objects_of(key), 0);
  EXPECT_EQ(dir_names(u.t.path), std::vector<std::string>{}) << "the failed start saved";
}

// --- links where a neighbour can plant them -------------------------------

// The daemon runs as the test user (the victim); a link named like its save
// file points at another file of the victim's. Whether the save follows it
// is the kernel's protected_symlinks rule.
struct link_rule_case {
  const char* name;
  bool link_by_neighbour;  // else by the victim
  mode_t dir_mode;
  bool dir_by_neighbour;  // else by root
  bool follows;
};

const link_rule_case LINK_RULES[] = {
    {"neighbours_link_in_sticky_world_writable_dir", true, 01777, false, false},
    {"own_link_in_sticky_world_writable_dir", false, 01777, false, true},
    {"neighbours_link_in_world_writable_dir_not_sticky", true, 0777, false, true},
    {"neighbours_link_in_neighbours_sticky_dir", true, 01777, true, true},
};

class SaveLinkRule : public ::testing::TestWithParam<link_rule_case> {};

TEST_P(SaveLinkRule, FollowsOnlyWhereTheKernelWould) {
  const link_rule_case& c = GetParam();
  user_dir victim;
  ASSERT_TRUE(victim.ok) << "no unprivileged test user";
  uid_t nuid;
  gid_t ngid;
  if (!tarn_neighbour_user(&nuid, &ngid)) GTEST_SKIP() << "no second user (needs root)";
  tarn_temp_dir shared;
  ASSERT_EQ(chmod(shared.path.c_str(), 0755), 0);
  std::string dir = shared / "drop";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
  if (c.dir_by_neighbour) {
    ASSERT_TRUE(chown_to(dir, nuid, ngid));
  }
  const std::string precious = victim / "precious";
  ASSERT_TRUE(tarn_write_file(precious, "the victim's own file\n", 0644));
  ASSERT_TRUE(chown_to(precious, victim.uid, victim.gid));
  std::string link = dir + "/db";
  ASSERT_EQ(symlink(precious.c_str(), link.c_str()), 0);
  ASSERT_TRUE(c.link_by_neighbour ? chown_to(link, nuid, ngid) : chown_to(link, victim.uid, victim.gid));

  tarnd_proc d;
  ASSERT_TRUE(tarnd_start(&d, as_user(victim, {"--save-file", link})));
  ASSERT_TRUE(tarnd_announce(&d));
  ASSERT_TRUE(put_entry(&d, A));
  ASSERT_TRUE(sync_daemon(&d));
  if (c.follows) {
    EXPECT_EQ(stop_with(&d, SIGTERM), 0);
    EXPECT_EQ(tarn_file_or(precious), save_line(A));
    EXPECT_EQ(tarnd_stderr(&d), "");
  } else {
    EXPECT_EQ(stop_with(&d, SIGTERM), 1);
    EXPECT_EQ(tarn_file_or(precious), "the victim's own file\n");
    EXPECT_EQ(tarnd_stderr(&d), save_failed(link, "Permission denied"));
  }
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_EQ(dir_names(dir), std::vector<std::string>{"db"});
  EXPECT_EQ(dir_names(victim.t.path), std::vector<std::string>{"precious"});
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveLinkRule, ::testing::ValuesIn(LINK_RULES),
                         [](const auto& i) { return std::string(i.param.name); });

// --- the daemon's own fault -------------------------------------------------

struct fault_case {
  const char* name;
  uint32_t kind;
  int sig;
};

const fault_case FAULTS[] = {
    {"sigsegv", 1, SIGSEGV},
    {"sigbus", 2, SIGBUS},
    {"abort", 3, SIGABRT},
};

class OwnFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(OwnFault, EndsByItsSignalWithACrashFileBesideTheDatabase) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime takes faults itself";
#endif
  const fault_case& c = GetParam();
  tarn_temp_dir t;
  ASSERT_TRUE(tarn_write_file(t / "save", OLD, 0644));
  ASSERT_TRUE(tarn_write_file(t / "save.xattr", "", 0644));
  tarnd_proc d;
  tarnd_opts o;
  o.args = {"--foreground", "--save-file", t / "save", "--xattr-file", t / "save.xattr"};
  o.env = {{"LD_PRELOAD", TARN_FAULT_LIB}};
  o.rlimits = {{RLIMIT_CORE, 0}};
  ASSERT_TRUE(tarnd_start(&d, o));
  ASSERT_TRUE(tarnd_announce(&d));
  ASSERT_TRUE(put_entry(&d, A));
  ASSERT_TRUE(put_entry(&d, B));
  ipc_msg m = tarn_msg(OP_SETXATTR, A.dev, A.ino);
  tarn_set_xattr_buf(&m, "user.a", "1");
  ASSERT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
  entry trigger{9, 9, 0100644, FAULT_UID_BASE + c.kind, 0, 1, 0};
  ASSERT_TRUE(send_op(&d, OP_CHOWN, trigger));
  int st = tarnd_wait(&d);
  ASSERT_NE(st, -1) << "the daemon did not end";
  ASSERT_TRUE(WIFSIGNALED(st)) << "exited with status " << WEXITSTATUS(st) << "; stderr: " << tarnd_stderr(&d);
  EXPECT_EQ(WTERMSIG(st), c.sig);
  EXPECT_EQ(ipc_objects_of(d.key), 0) << "the IPC objects were left behind";
  EXPECT_EQ(tarn_file_or(t / "save"), OLD) << "the good copy was touched";
  EXPECT_EQ(tarn_file_or(t / "save.xattr"), "");
  EXPECT_EQ(tarn_file_or(t / "save.crash"), expected_save({A, B}));
  EXPECT_EQ(tarn_file_or(t / "save.xattr.crash"), "dev=803,ino=11,name=757365722e61,value=31\n");
  EXPECT_NE(tarnd_stderr(&d).find("what the daemon held is in " + t / "save.crash\n"), std::string::npos)
      << tarnd_stderr(&d);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OwnFault, ::testing::ValuesIn(FAULTS),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
