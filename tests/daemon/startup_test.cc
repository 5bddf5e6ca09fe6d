// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up through the real binary: the command line, foreground and
// background starts, cleanup runs, key handling and start-up failures.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_util.h"
#include "ipc/environment.h"

namespace {

const std::string USAGE =
    "tarnd, daemon for tarnwick environment\n"
    "Best used from the shell script `tarnwick'\n"
    "options for tarnwick: --key, --cleanup, --foreground, --debug, --save-file, --load, "
    "--unknown-is-real\n";
const std::string REFUSAL = "Please, don't run tarnwick from within tarnwick!\n";
const std::string VERSION = "tarnwick version 1.29\n";
const std::string PORT = "This tarnwick has been compiled for SYSV IPC and does not support --port\n";

// "@K" in an argument stands for a fresh free key.
std::vector<std::string> with_key(const std::vector<std::string>& args, int32_t key) {
  std::vector<std::string> v;
  for (std::string a : args) {
    size_t at = a.find("@K");
    if (at != std::string::npos) a.replace(at, 2, std::to_string(key));
    v.push_back(a);
  }
  return v;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + ("'" + a + "'");
  return s;
}

struct quick_case {
  std::vector<std::string> args;
  bool env_set;         // TARNWICKKEY present
  const char* env_val;  // its value
  int status;
  std::string err;
};

}  // namespace

// Runs that end before any IPC object exists: exact standard error, exit
// status, nothing on standard output and nothing at the key given.
TEST(command_line, runs_that_end_at_once) {
  const quick_case cases[] = {
      {{"--key", "@K", "--foreground"}, true, "1", 1, REFUSAL},
      {{"--key", "@K", "--foreground"}, true, "", 1, REFUSAL},
      {{"--version"}, true, "", 1, REFUSAL},
      {{"--bogus"}, false, "", 1, USAGE},
      {{"--key", "@K", "--foreground", "--bogus"}, false, "", 1, USAGE},
      {{"--key", "@K", "--Foreground"}, false, "", 1, USAGE},
      {{"--key", "@K", "--fore"}, false, "", 1, USAGE},
      {{"--key=@K"}, false, "", 1, USAGE},
      {{"-k", "@K"}, false, "", 1, USAGE},
      {{""}, false, "", 1, USAGE},
      {{"--key", "@K", "x", "--version"}, false, "", 1, USAGE},
      {{"--version"}, false, "", 0, VERSION},
      {{"--key", "@K", "--version"}, false, "", 0, VERSION},
      {{"--version", "--bogus"}, false, "", 0, VERSION},
      {{"--key", "@K", "--port", "5"}, false, "", 1, PORT + USAGE},
      {{"--key"}, false, "", 1, "--key needs numeric argument\n"},
      {{"--foreground", "--cleanup"}, false, "", 1, "--cleanup needs numeric argument\n"},
      {{"--key", "@K", "--cleanup"}, false, "", 1, "--cleanup needs numeric argument\n"},
      {{"--cleanup", "@K", "--key"}, false, "", 1, "--key needs numeric argument\n"},
      {{"--key", "@K", "--debug", "--key"}, false, "", 1, "--key needs numeric argument\n"},
      // The value is taken whatever it looks like, so this is no usage error.
      {{"--foreground", "--save-file", "--bogus", "--key", "@K", "--version"}, false, "", 0, VERSION},
      // Agreed: --save-file as the last argument is refused like --key.
      {{"--key", "@K", "--save-file"}, false, "", 1, "--save-file needs file name argument\n"},
      {{"--debug", "--foreground", "--key", "@K", "--save-file"}, false, "", 1,
       "--save-file needs file name argument\n"},
  };
  for (const auto& c : cases) {
    int32_t key = free_key();
    tarnd_opts o;
    o.args = with_key(c.args, key);
    if (c.env_set) o.env.emplace_back("TARNWICKKEY", c.env_val);
    SCOPED_TRACE(joined(o.args) + (c.env_set ? std::string(" with TARNWICKKEY='") + c.env_val + "'" : ""));
    tarnd_proc d;
    tarnd_watch_key(&d, key);
    ASSERT_TRUE(tarnd_start(&d, o));
    int st = tarnd_wait(&d);
    EXPECT_EQ(status_text(st), exited(c.status));
    EXPECT_TRUE(tarnd_read_stdout_eof(&d, 2000));
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(tarnd_stderr(&d), c.err);
    EXPECT_EQ(ipc_objects_of(key), 0) << "objects created at key " << key;
  }
}

namespace {
struct start_case {
  std::vector<std::string> args;
  bool background;
  bool want_given_key;  // announced key must be @K; else a random key
  std::string err;      // standard error after a stat request (no --debug)
};
}  // namespace

// Runs that start a daemon: the announced key, what reached standard error,
// and that the daemon serves a request.
TEST(command_line, runs_that_start) {
  const start_case cases[] = {
      {{"--foreground", "--port"}, false, false, PORT},
      {{"--port"}, true, false, PORT},
      {{"--port", "--foreground", "--key", "@K"}, false, true, PORT},
      {{"--foreground", "--key", "abc"}, false, false, ""},
      {{"--foreground", "--key", "0"}, false, false, ""},
      {{"--foreground", "--key", ""}, false, false, ""},
      {{"--foreground", "--key", "x@K"}, false, false, ""},
      // The value of --key is "--debug", and debug stays off.
      {{"--foreground", "--key", "--debug"}, false, false, ""},
      {{"--foreground", "--key", " @Kxyz"}, false, true, ""},
      {{"--foreground", "--key", "+@K"}, false, true, ""},
      {{"--foreground", "--key", "12345", "--key", "@K"}, false, true, ""},
      {{"--foreground", "--load", "--key", "@K", "--foreground"}, false, true, ""},
  };
  for (const auto& c : cases) {
    int32_t key = free_key();
    tarnd_opts o;
    o.args = with_key(c.args, key);
    SCOPED_TRACE(joined(o.args));
    tarnd_proc d;
    tarnd_watch_key(&d, key);
    ASSERT_TRUE(tarnd_start(&d, o));
    ASSERT_TRUE(tarnd_announce(&d));
    if (c.want_given_key)
      EXPECT_EQ(d.key, key);
    else
      EXPECT_GT(d.key, 0) << "a random key lies between 1 and 2^31-1";
    if (c.background) {
      EXPECT_EQ(status_text(tarnd_wait(&d)), exited(0));
      EXPECT_NE(d.daemon_pid, d.pid);
    } else {
      EXPECT_EQ(d.daemon_pid, d.pid);
    }
    ipc_msg r = stat_of(&d, 1, 2);
    EXPECT_EQ(r.st.uid, 0u);
    EXPECT_EQ(tarnd_stderr(&d), c.err);
    EXPECT_EQ(d.out.substr(d.out.find('\n') + 1), "") << "more than the announcement on stdout";
  }
}

TEST(start, background_parent_announces_child_and_leaves_caller_eof) {
  tarnd_proc d;
  tarnd_opts o;  // no arguments at all
  ASSERT_TRUE(tarnd_start(&d, o));
  ASSERT_TRUE(tarnd_announce(&d));
  EXPECT_EQ(status_text(tarnd_wait(&d)), exited(0));
  EXPECT_NE(d.daemon_pid, d.pid);
  EXPECT_EQ(kill(d.daemon_pid, 0), 0) << "the announced pid is no running process";
  // Once the parent has ended, the child holds none of our descriptors.
  EXPECT_TRUE(tarnd_read_stdout_eof(&d, 5000)) << "the daemon still holds the caller's stdout";
  EXPECT_EQ(d.out, std::to_string(d.key) + ":" + std::to_string(d.daemon_pid) + "\n");
  // The announced pid is the one serving: stop it and the queues go quiet.
  ipc_msg r = stat_of(&d, 7, 8);
  EXPECT_EQ(r.st.uid, 0u);
  EXPECT_EQ(tarnd_stderr(&d), "");
  EXPECT_EQ(kill(d.daemon_pid, SIGSTOP), 0);
  ipc_msg m = tarn_msg(OP_STAT, 7, 8);
  EXPECT_EQ(client_call(&d.conn, &m, 300), ETIMEDOUT);
  kill(d.daemon_pid, SIGCONT);
  // The detached daemon is reaped by the fixture and its status is seen.
  kill(d.daemon_pid, SIGKILL);
  EXPECT_EQ(status_text(tarnd_wait_daemon(&d)), "signal 9");
}

TEST(start, foreground_announces_own_pid_and_keeps_descriptors) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  EXPECT_EQ(d.daemon_pid, d.pid);
  EXPECT_EQ(d.out, std::to_string(d.key) + ":" + std::to_string(d.pid) + "\n");
  EXPECT_FALSE(tarnd_read_stdout_eof(&d, 200)) << "a foreground daemon keeps its stdout";
  EXPECT_EQ(tarnd_wait(&d, 100), -1) << "the foreground daemon ended";
  EXPECT_EQ(ipc_objects_of(d.key), IPC_ALL);
}

TEST(start, debug_traces_of_start_up) {
  int32_t key = free_key();
  tarnd_proc d;
  tarnd_watch_key(&d, key);
  ASSERT_TRUE(tarnd_up(&d, {"--debug", "--key", std::to_string(key)}));
  ASSERT_TRUE(tarnd_stderr_has(&d, "TARNWICK: msg="));
  int q = msgget(key, 0);
  ASSERT_GE(q, 0);
  std::string k = std::to_string(key);
  std::string want = "using " + k + " as msg key\nmsg_key=" + k + "\nTARNWICK: msg=" + std::to_string(q) +
                     ", key=" + k + "\n";
  EXPECT_TRUE(tarnd_stderr_has(&d, want, 1000));
  EXPECT_EQ(tarnd_stderr(&d), want);
}

TEST(start, objects_carry_mode_0600) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  msqid_ds q;
  ASSERT_EQ(msgctl(d.conn.req_queue, IPC_STAT, &q), 0);
  EXPECT_EQ(q.msg_perm.mode & 0777, 0600);
  ASSERT_EQ(msgctl(d.conn.reply_queue, IPC_STAT, &q), 0);
  EXPECT_EQ(q.msg_perm.mode & 0777, 0600);
  semid_ds s;
  union {
    int val;
    semid_ds* buf;
  } arg;
  arg.buf = &s;
  ASSERT_EQ(semctl(d.conn.sem_id, 0, IPC_STAT, arg), 0);
  EXPECT_EQ(s.sem_perm.mode & 0777, 0600);
  EXPECT_EQ(s.sem_nsems, 1u);
  EXPECT_EQ(semctl(d.conn.sem_id, 0, GETVAL), 1);
}

TEST(cleanup_run, creates_and_removes_objects_of_the_key) {
  int32_t key = free_key();
  tarnd_proc d;
  tarnd_watch_key(&d, key);
  tarnd_opts o;
  o.args = {"--debug", "--cleanup", std::to_string(key)};
  ASSERT_TRUE(tarnd_start(&d, o));
  EXPECT_EQ(status_text(tarnd_wait(&d)), exited(0));
  EXPECT_TRUE(tarnd_read_stdout_eof(&d, 2000));
  EXPECT_EQ(d.out, "");
  std::string k = std::to_string(key);
  // The traces show that the objects were made, the check that they are gone.
  EXPECT_EQ(tarnd_stderr(&d), "using " + k + " as msg key\nmsg_key=" + k +
                                  "\ntarnwick: clearing up message queues and semaphores, signal=0\n");
  EXPECT_EQ(ipc_objects_of(key), 0);
}

TEST(cleanup_run, last_key_option_wins_and_others_are_untouched) {
  int32_t first = free_key(), second = free_key();
  tarnd_proc d;
  tarnd_watch_key(&d, first);
  tarnd_watch_key(&d, second);
  for (int32_t k : {first, second}) {
    ASSERT_GE(msgget(k, IPC_CREAT | 0600), 0);
    ASSERT_GE(msgget(reply_key_of(k), IPC_CREAT | 0600), 0);
    ASSERT_GE(semget(sem_key_of(k), 1, IPC_CREAT | 0600), 0);
  }
  tarnd_opts o;
  o.args = {"--cleanup", std::to_string(first), "--key", std::to_string(second)};
  ASSERT_TRUE(tarnd_start(&d, o));
  EXPECT_EQ(status_text(tarnd_wait(&d)), exited(0));
  EXPECT_TRUE(tarnd_read_stdout_eof(&d, 2000));
  EXPECT_EQ(d.out, "");
  EXPECT_EQ(tarnd_stderr(&d), "");
  EXPECT_EQ(ipc_objects_of(second), 0) << "--key after --cleanup names the key to clean";
  EXPECT_EQ(ipc_objects_of(first), IPC_REQ | IPC_REPLY | IPC_SEM);
}

TEST(cleanup_run, zero_draws_a_random_key) {
  tarnd_proc d;
  tarnd_opts o;
  o.args = {"--cleanup", "0", "--debug"};
  ASSERT_TRUE(tarnd_start(&d, o));
  EXPECT_EQ(status_text(tarnd_wait(&d)), exited(0));
  EXPECT_TRUE(tarnd_read_stdout_eof(&d, 2000));
  EXPECT_EQ(d.out, "");
  std::string err = tarnd_stderr(&d);
  long key = 0;
  ASSERT_EQ(sscanf(err.c_str(), "using %ld as msg key", &key), 1) << err;
  tarnd_watch_key(&d, static_cast<int32_t>(key));
  EXPECT_GT(key, 0);
  EXPECT_EQ(ipc_objects_of(static_cast<int32_t>(key)), 0);
}

TEST(cleanup_run, ends_a_running_daemon_on_that_key) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  tarnd_proc c;
  tarnd_opts o;
  o.args = {"--cleanup", std::to_string(d.key)};
  ASSERT_TRUE(tarnd_start(&c, o));
  EXPECT_EQ(status_text(tarnd_wait(&c)), exited(0));
  // Its request queue gone, the daemon's receive fails: status 1.
  EXPECT_EQ(status_text(tarnd_wait(&d)), exited(1));
  EXPECT_EQ(ipc_objects_of(d.key), 0);
}

TEST(keys, largest_key_wraps_for_reply_queue_and_semaphore) {
  const int32_t K = 2147483647;
  // A fixed key: only this test uses it, but a leftover would make it lie.
  ASSERT_EQ(ipc_objects_of(K), 0) << "objects of key 2^31-1 exist already";
  struct {
    const char* value;
  } cases[] = {{"2147483647"}, {"99999999999"}};  // the second is clamped
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    tarnd_proc d;
    tarnd_watch_key(&d, K);
    ASSERT_TRUE(tarnd_up(&d, {"--key", c.value}));
    EXPECT_EQ(d.key, K);
    EXPECT_EQ(d.out, "2147483647:" + std::to_string(d.pid) + "\n");
    EXPECT_GE(msgget(K, 0), 0);
    EXPECT_GE(msgget(INT32_MIN, 0), 0) << "reply queue not at -2^31";
    EXPECT_GE(semget(INT32_MIN + 1, 0, 0), 0) << "semaphore set not at -2^31+1";
    ipc_msg r = stat_of(&d, 3, 4);
    EXPECT_EQ(r.st.uid, 0u);
    tarnd_stop(&d);
    EXPECT_EQ(ipc_objects_of(K), 0);
  }
  // The other end: clamped to -2^31, a cleanup run there.
  tarnd_proc c;
  tarnd_watch_key(&c, INT32_MIN);
  tarnd_opts o;
  o.args = {"--debug", "--cleanup", "-99999999999"};
  ASSERT_TRUE(tarnd_start(&c, o));
  EXPECT_EQ(status_text(tarnd_wait(&c)), exited(0));
  EXPECT_TRUE(tarnd_stderr_has(&c, "using -2147483648 as msg key\n", 100));
  EXPECT_EQ(ipc_objects_of(INT32_MIN), 0);
}

TEST(keys, given_key_attaches_to_existing_objects_and_resets_semaphore) {
  int32_t key = free_key();
  tarnd_proc d;
  tarnd_watch_key(&d, key);
  int q = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
  int r = msgget(reply_key_of(key), IPC_CREAT | IPC_EXCL | 0600);
  int s = semget(sem_key_of(key), 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(q, 0);
  ASSERT_GE(r, 0);
  ASSERT_GE(s, 0);
  ASSERT_EQ(semctl(s, 0, SETVAL, 5), 0);
  ASSERT_TRUE(tarnd_up(&d, {"--key", std::to_string(key)}));
  EXPECT_EQ(d.key, key);
  EXPECT_EQ(d.conn.req_queue, q) << "a new request queue instead of the existing one";
  EXPECT_EQ(d.conn.reply_queue, r);
  EXPECT_EQ(d.conn.sem_id, s);
  EXPECT_EQ(semctl(s, 0, GETVAL), 1);
  ipc_msg m = stat_of(&d, 5, 6);
  EXPECT_EQ(m.st.uid, 0u);
}

TEST(keys, random_keys_of_parallel_daemons_differ) {
  tarnd_proc a, b;
  ASSERT_TRUE(tarnd_up(&a));
  ASSERT_TRUE(tarnd_up(&b));
  EXPECT_NE(a.key, b.key);
  record(&a, 1, 1, 11, 11, 0100644);
  EXPECT_EQ(stat_of(&a, 1, 1).st.uid, 11u);
  EXPECT_EQ(stat_of(&b, 1, 1).st.uid, 0u);
}

// Agreed: a failing fork is reported, the objects go, and the status is 1.
// RLIMIT_NPROC binds only an unprivileged user, so the daemon runs as one.
TEST(start, failing_fork_is_reported_and_cleans_up) {
  uid_t uid;
  gid_t gid;
  if (!tarn_test_user(&uid, &gid)) GTEST_SKIP() << "no unprivileged test user";
  int32_t key = free_key();
  tarnd_proc d;
  tarnd_watch_key(&d, key);
  tarnd_opts o;
  o.args = {"--key", std::to_string(key)};
  o.uid = uid;
  o.gid = gid;
  o.rlimits.emplace_back(RLIMIT_NPROC, 1);
  ASSERT_TRUE(tarnd_start(&d, o));
  EXPECT_EQ(status_text(tarnd_wait(&d)), exited(1));
  EXPECT_TRUE(tarnd_read_stdout_eof(&d, 2000));
  EXPECT_EQ(d.out, "") << "a failed start announced itself";
  std::string err = tarnd_stderr(&d);
  EXPECT_NE(err.find(std::string("tarnwick, while detaching: ") + strerror(EAGAIN) + "\n"), std::string::npos)
      << err;
  EXPECT_EQ(ipc_objects_of(key), 0) << "objects left behind by the failed start";
}

// Objects that already exist on a given key are used only when they are the
// daemon's own user's with mode 0600: a neighbour's (or any open to others)
// would let someone else read every request and answer in the daemon's
// place. The refused start saves nothing and removes only what it made.
struct squat_case {
  const char* name;
  bool neighbour;  // made by the second user; else by the daemon's own user
  int objects;     // which of the three
  mode_t mode;
};

const squat_case SQUAT_CASES[] = {
    {"neighbour_0666_all", true, IPC_REQ | IPC_REPLY | IPC_SEM, 0666},
    {"neighbour_0600_all", true, IPC_REQ | IPC_REPLY | IPC_SEM, 0600},
    {"neighbour_0666_semaphore_only", true, IPC_SEM, 0666},
    {"neighbour_0666_reply_queue_only", true, IPC_REPLY, 0666},
    {"own_0666_all", false, IPC_REQ | IPC_REPLY | IPC_SEM, 0666},
    {"own_0640_request_queue_only", false, IPC_REQ, 0640},
};

void PrintTo(const squat_case& c, std::ostream* os) { *os << c.name; }

class squatted : public ::testing::TestWithParam<squat_case> {};

TEST_P(squatted, key_is_refused_and_the_squatters_objects_stay) {
  const squat_case& c = GetParam();
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (c.neighbour && !tarn_neighbour_user(&uid, &gid))
    GTEST_SKIP() << "acting as a second user needs root";
  int32_t key = free_key();
  tarn_squat squat;
  ASSERT_TRUE(tarn_squat_start(&squat, key, c.objects, c.mode, uid, gid, false));
  tarnd_proc d;
  tarnd_watch_key(&d, key);
  tarnd_opts o;
  o.args = {"--foreground", "--key", std::to_string(key), "--save-file", "@DIR/save"};
  ASSERT_TRUE(tarnd_start(&d, o));
  EXPECT_EQ(status_text(tarnd_wait(&d)), exited(1));
  EXPECT_TRUE(tarnd_read_stdout_eof(&d, 2000));
  EXPECT_EQ(d.out, "") << "a refused start announced itself";
  std::string err = tarnd_stderr(&d);
  EXPECT_NE(err.find("not this user's own with mode 0600"), std::string::npos) << err;
  EXPECT_NE(err.find("refusing to use key " + std::to_string(key)), std::string::npos) << err;
  EXPECT_EQ(ipc_objects_of(key), c.objects) << "the squatter's objects must stay, ours must go";
  EXPECT_NE(access((d.dir + "/save").c_str(), F_OK), 0) << "a refused start saved";
}

INSTANTIATE_TEST_SUITE_P(cases, squatted, ::testing::ValuesIn(SQUAT_CASES),
                         [](const auto& i) { return std::string(i.param.name); });
