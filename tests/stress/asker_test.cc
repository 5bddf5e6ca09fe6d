// SPDX-License-Identifier: GPL-2.0-or-later
// Every reply reaches its asker: under a storm of kills and stops, when a
// killed client's number is handed to a new process, across pid namespaces
// (each with its own pid 1), and after vfork and exec.
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/shared_table.h"
#include "tarn_test.h"

namespace {

constexpr uint64_t DEV = 0xa5c0;

// Each client stats its own file, whose recorded owner is 1000 + its number.
uint32_t owner_of(int i) { return 1000u + static_cast<uint32_t>(i); }

void record_owner(tarnd_proc* d, int i) {
  ipc_msg m = tarn_msg(OP_CHOWN, DEV, 100 + static_cast<uint64_t>(i));
  m.st.uid = m.st.gid = owner_of(i);
  m.st.mode = 0100644;
  m.st.nlink = 1;
  ASSERT_EQ(client_send(&d->conn, &m, TARN_CALL_MS), 0);
}

// What the clients of one run report, in memory shared with the test.
struct client_tally {
  uint64_t answers;
  uint64_t wrong;
  uint64_t failed;
  int64_t longest_us;  // the longest single call, stopped time included
};

// One checked stat of client i's file; false for a wrong or failed answer.
bool checked_stat(const client_conn* c, int i, client_tally* t) {
  ipc_msg m = tarn_msg(OP_STAT, DEV, 100 + static_cast<uint64_t>(i));
  m.st.uid = m.st.gid = 4321;
  int64_t t0 = tarn_now_us();
  int e = client_call_patient(c, &m, 2000);
  int64_t took = tarn_now_us() - t0;
  if (took > __atomic_load_n(&t->longest_us, __ATOMIC_RELAXED))
    __atomic_store_n(&t->longest_us, took, __ATOMIC_RELAXED);
  if (e) {
    __atomic_add_fetch(&t->failed, 1, __ATOMIC_RELAXED);
    return false;
  }
  __atomic_add_fetch(&t->answers, 1, __ATOMIC_RELAXED);
  if (m.st.uid != owner_of(i) || m.st.ino != 100 + static_cast<uint64_t>(i)) {
    __atomic_add_fetch(&t->wrong, 1, __ATOMIC_RELAXED);
    return false;
  }
  return true;
}

// A client that stats its file until `stop` is set; opened after the fork,
// as every new process of an environment opens its own connection.
pid_t start_client(int32_t key, int i, client_tally* t, const volatile int* stop) {
  pid_t p = fork();
  if (p != 0) return p;
  client_conn c;
  if (client_open(&c, key) != 0) _exit(2);
  while (!*stop) checked_stat(&c, i, t);
  _exit(0);
}

template <typename T>
T* shared_new() {
  void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  memset(p, 0, sizeof(T));
  return static_cast<T*>(p);
}

uint64_t queue_messages(int q) {
  msqid_ds ds;
  if (msgctl(q, IPC_STAT, &ds) != 0) return UINT64_MAX;
  return ds.msg_qnum;
}

bool drains(int q, int ms) {
  int64_t deadline = tarn_now_ms() + ms;
  while (queue_messages(q) != 0) {
    if (tarn_now_ms() > deadline) return false;
    tarn_sleep_ms(10);
  }
  return true;
}

bool write_file(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A child in a user and pid namespace of its own, where its ids map to
// themselves (so the daemon's objects are still seen as its own) and where
// the children it forks may choose their pids; the child's first fork is
// pid 1 there. -1 (errno set) where the kernel refuses unprivileged user
// namespaces.
pid_t fork_into_namespaces() {
  int sync[2];
  if (pipe(sync) != 0) return -1;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  pid_t outer = fork();
  if (outer != 0) {
    close(sync[1]);
    char why = 0;
    ssize_t n = read(sync[0], &why, 1);
    close(sync[0]);
    if (outer < 0 || n != 1 || why != 'k') {
      if (outer > 0) waitpid(outer, nullptr, 0);
      errno = why == 'u' ? EPERM : EAGAIN;
      return -1;
    }
    return outer;
  }
  close(sync[0]);
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    (void)!write(sync[1], "u", 1);
    _exit(0);
  }
  (void)!write(sync[1], "k", 1);
  close(sync[1]);
  return 0;
}

// clone3 with a chosen pid, as a fork; -1 where it is refused.
pid_t fork_with_pid(pid_t want) {
  clone_args a{};
  a.exit_signal = SIGCHLD;
  pid_t tid = want;
  a.set_tid = reinterpret_cast<uintptr_t>(&tid);
  a.set_tid_size = 1;
  return static_cast<pid_t>(syscall(SYS_clone3, &a, sizeof a));
}

}  // namespace

// Fourteen clients stat their own files while a killer sends SIGKILL,
// SIGSTOP and SIGCONT at random for a minute, and every killed client is
// replaced at once by a new process (which may get a number just freed).
// Every answer is checked; none is another client's, none fails, no call
// waits past the bound, and afterwards the reply queue and the daemon's
// store of uncollected replies are empty.
TEST(Askers, KillStormGivesEveryAnswerToItsAsker) {
  constexpr int CLIENTS = 14;
  const int64_t storm_ms = getenv("TARN_STORM_MS") ? atol(getenv("TARN_STORM_MS")) : 60000;
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ASSERT_NE(d.conn.shared, nullptr);
  for (int i = 0; i < CLIENTS; ++i) record_owner(&d, i);
  auto* tally = static_cast<client_tally*>(
      mmap(nullptr, sizeof(client_tally) * CLIENTS, PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(tally, MAP_FAILED);
  memset(tally, 0, sizeof(client_tally) * CLIENTS);
  int* stop = shared_new<int>();
  ASSERT_NE(stop, nullptr);

  pid_t kids[CLIENTS];
  for (int i = 0; i < CLIENTS; ++i) kids[i] = start_client(d.key, i, &tally[i], stop);
  std::mt19937 rng(0x5707);
  uint64_t kills = 0, stops = 0, reused = 0;
  std::vector<pid_t> gone;
  int64_t end = tarn_now_ms() + storm_ms;
  while (tarn_now_ms() < end) {
    usleep(500 + rng() % 3000);
    int i = static_cast<int>(rng() % CLIENTS);
    switch (rng() % 3) {
      case 0: {
        kill(kids[i], SIGKILL);
        waitpid(kids[i], nullptr, 0);
        gone.push_back(kids[i]);
        ++kills;
        kids[i] = start_client(d.key, i, &tally[i], stop);
        for (pid_t g : gone)
          if (g == kids[i]) ++reused;
        break;
      }
      case 1:
        kill(kids[i], SIGSTOP);
        ++stops;
        break;
      default:
        kill(kids[i], SIGCONT);
    }
  }
  // Each client's call in hand, whose reply may have moved to the store while
  // it was stopped, has come back once its count moves on.
  auto calls_done = [&](int i) {
    return __atomic_load_n(&tally[i].answers, __ATOMIC_RELAXED) + __atomic_load_n(&tally[i].failed, __ATOMIC_RELAXED);
  };
  uint64_t at_resume[CLIENTS];
  for (int i = 0; i < CLIENTS; ++i) {
    at_resume[i] = calls_done(i);
    kill(kids[i], SIGCONT);
  }
  int64_t resumed_by = tarn_now_ms() + 20000;
  int went_on = 0;
  for (int i = 0; i < CLIENTS; ++i) {
    while (calls_done(i) == at_resume[i] && tarn_now_ms() < resumed_by) tarn_sleep_ms(5);
    went_on += calls_done(i) > at_resume[i];
  }
  EXPECT_EQ(went_on, CLIENTS) << "clients whose call never came back after SIGCONT";
  __atomic_store_n(stop, 1, __ATOMIC_SEQ_CST);
  int finished = 0;
  for (int i = 0; i < CLIENTS; ++i) {
    int st = wait_pid_for(kids[i], 20000);
    if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) ++finished;
    if (st == -1) {
      kill(kids[i], SIGKILL);
      waitpid(kids[i], nullptr, 0);
    }
  }
  client_tally all{};
  for (int i = 0; i < CLIENTS; ++i) {
    all.answers += tally[i].answers;
    all.wrong += tally[i].wrong;
    all.failed += tally[i].failed;
    if (tally[i].longest_us > all.longest_us) all.longest_us = tally[i].longest_us;
  }
  printf("storm of %lld ms: %llu answers checked, %llu wrong, %llu failed; longest call %.1f ms; "
         "%llu kills (%llu new clients on a freed number), %llu stops\n",
         static_cast<long long>(storm_ms), static_cast<unsigned long long>(all.answers),
         static_cast<unsigned long long>(all.wrong), static_cast<unsigned long long>(all.failed),
         static_cast<double>(all.longest_us) / 1000.0, static_cast<unsigned long long>(kills),
         static_cast<unsigned long long>(reused), static_cast<unsigned long long>(stops));
  fflush(stdout);
  EXPECT_EQ(all.wrong, 0u);
  EXPECT_EQ(all.failed, 0u);
  EXPECT_EQ(finished, CLIENTS);
  EXPECT_GT(all.answers, 1000u);
  // A call waits only for its own reply: at most the longest stop it was put
  // through (a few seconds at the very worst) and a fetch.
  EXPECT_LT(all.longest_us, 15 * 1000 * 1000);
  // Nothing stays behind: replies of killed clients leave the queue, and
  // the store holds nothing but those, which a shutdown reports.
  EXPECT_TRUE(drains(d.conn.reply_queue, 5000)) << queue_messages(d.conn.reply_queue) << " left";
  EXPECT_EQ(queue_messages(d.conn.req_queue), 0u);
  ASSERT_NE(d.conn.shared, nullptr);
  EXPECT_EQ(__atomic_load_n(&d.conn.shared->reply_mismatches, __ATOMIC_SEQ_CST), 0u);
  munmap(tally, sizeof(client_tally) * CLIENTS);
  munmap(stop, sizeof(int));
}

// A killed client leaves its reply on the queue; a new process that gets
// the very same pid asks about another file and gets its own answer, never
// the dead one's.
TEST(Askers, NewProcessOnAKilledClientsPidGetsOnlyItsOwnAnswer) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  record_owner(&d, 0);
  record_owner(&d, 1);
  int killed[2], resumed[2];
  ASSERT_EQ(pipe(killed), 0);
  ASSERT_EQ(pipe(resumed), 0);
  // The daemon is stopped while the doomed client asks, so that the reply
  // is sent only after the client's death.
  ASSERT_EQ(tarnd_signal(&d, SIGSTOP), 0);
  pid_t ns = fork_into_namespaces();
  if (ns < 0) {
    tarnd_signal(&d, SIGCONT);
    GTEST_SKIP() << "no user namespace for an ordinary user here: " << strerror(errno);
  }
  if (ns == 0) {
    pid_t init = fork();
    if (init != 0) _exit(init > 0 && waitpid(init, nullptr, 0) == init ? 0 : 1);
    client_tally* t = shared_new<client_tally>();
    int asked[2];
    if (!t || pipe(asked) != 0) _exit(10);
    pid_t doomed = fork();
    if (doomed == 0) {
      client_conn c;
      if (client_open(&c, d.key) != 0) _exit(2);
      ipc_msg m = tarn_msg(OP_STAT, DEV, 100);
      (void)!write(asked[1], "a", 1);
      client_call(&c, &m, 60000);
      _exit(0);
    }
    char b;
    if (read(asked[0], &b, 1) != 1) _exit(11);
    // Its request is on the queue of the stopped daemon.
    bool queued = tarn_queue_holds(d.conn.req_queue, 1, 10000);
    kill(doomed, SIGKILL);
    waitpid(doomed, nullptr, 0);
    char k = 'k';
    (void)!write(killed[1], &k, 1);
    if (read(resumed[0], &b, 1) != 1) _exit(12);
    // A round trip of ours, behind the dead client's request on the queue,
    // is answered only once the daemon has answered that one.
    client_conn behind;
    ipc_msg m = tarn_msg(OP_STAT, DEV, 100);
    bool answered = client_open(&behind, d.key) == 0 && client_call(&behind, &m, 60000) == 0;
    pid_t heir = fork_with_pid(doomed);
    if (heir == 0) {
      client_conn c;
      if (client_open(&c, d.key) != 0) _exit(2);
      for (int i = 0; i < 50; ++i) checked_stat(&c, 1, t);
      _exit(0);
    }
    if (heir > 0) waitpid(heir, nullptr, 0);
    char verdict = !queued     ? 'q'
                   : !answered ? 'a'
                   : heir < 0  ? 's'
                   : t->wrong  ? 'w'
                   : t->failed ? 'f'
                   : t->answers == 50 ? 'o'
                                      : 'n';
    (void)!write(killed[1], &verdict, 1);
    _exit(0);
  }
  char k = 0;
  EXPECT_EQ(read(killed[0], &k, 1), 1);
  ASSERT_EQ(tarnd_signal(&d, SIGCONT), 0);
  (void)!write(resumed[1], "r", 1);
  char verdict = 0;
  EXPECT_EQ(read(killed[0], &verdict, 1), 1);
  EXPECT_NE(wait_pid_for(ns, 20000), -1);
  for (int f : {killed[0], killed[1], resumed[0], resumed[1]}) close(f);
  if (verdict == 's') GTEST_SKIP() << "clone3 with a chosen pid was refused";
  EXPECT_EQ(verdict, 'o') << "w: another client's answer, f: a call failed, n: answers missing, q: the request "
                              "never reached the queue, a: the round trip behind it failed";
  EXPECT_TRUE(drains(d.conn.reply_queue, 5000)) << "the dead client's reply stayed on the queue";
}

// Two pid namespaces, each with its own pid 1, and a client outside, all
// asking at once: every answer is the asker's own, and nobody hangs. Inside
// a namespace the daemon's life is still seen: alive while it runs, gone
// once it is killed.
TEST(Askers, PidNamespacesWithTheirOwnPidOneAndAClientOutside) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  for (int i = 0; i < 3; ++i) record_owner(&d, i);
  client_tally* t = shared_new<client_tally>();
  ASSERT_NE(t, nullptr);
  int alive_inside[2];
  ASSERT_EQ(pipe(alive_inside), 0);
  std::vector<pid_t> outers;
  for (int i = 0; i < 2; ++i) {
    pid_t ns = fork_into_namespaces();
    if (ns < 0) GTEST_SKIP() << "no user namespace for an ordinary user here: " << strerror(errno);
    if (ns == 0) {
      pid_t init = fork();
      if (init != 0) _exit(init > 0 && waitpid(init, nullptr, 0) == init ? 0 : 1);
      if (getpid() != 1) _exit(9);
      client_conn c;
      if (client_open(&c, d.key) != 0) _exit(2);
      char life = client_daemon_alive(&c) ? 'y' : 'n';
      (void)!write(alive_inside[1], &life, 1);
      for (int k = 0; k < 3000; ++k) checked_stat(&c, i, t);
      _exit(0);
    }
    outers.push_back(ns);
  }
  for (int k = 0; k < 3000; ++k) checked_stat(&d.conn, 2, t);
  for (pid_t p : outers) {
    int st = wait_pid_for(p, 60000);
    EXPECT_NE(st, -1) << "a client in a namespace hung";
    if (st == -1) kill(p, SIGKILL);
  }
  close(alive_inside[1]);
  char life[2] = {0, 0};
  EXPECT_EQ(read(alive_inside[0], life, 2), 2);
  close(alive_inside[0]);
  EXPECT_EQ(life[0], 'y');
  EXPECT_EQ(life[1], 'y');
  EXPECT_EQ(t->wrong, 0u);
  EXPECT_EQ(t->failed, 0u);
  EXPECT_EQ(t->answers, 9000u);

  // The daemon killed: a client in a namespace learns it, by its life word.
  int verdict[2];
  ASSERT_EQ(pipe(verdict), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t ns = fork_into_namespaces();
  ASSERT_GE(ns, 0);
  if (ns == 0) {
    pid_t init = fork();
    if (init != 0) _exit(init > 0 && waitpid(init, nullptr, 0) == init ? 0 : 1);
    client_conn c;
    if (client_open(&c, d.key) != 0) _exit(2);
    char b;
    (void)!read(go[0], &b, 1);
    int64_t deadline = tarn_now_ms() + 10000;
    while (client_daemon_alive(&c) && tarn_now_ms() < deadline) tarn_sleep_ms(5);
    ipc_msg m = tarn_msg(OP_STAT, DEV, 100);
    char v = client_daemon_alive(&c) ? 'a' : client_call_patient(&c, &m, 300) == ETIMEDOUT ? 'g' : 'x';
    (void)!write(verdict[1], &v, 1);
    _exit(0);
  }
  kill(d.daemon_pid, SIGKILL);
  (void)!write(go[1], "g", 1);
  char v = 0;
  EXPECT_EQ(read(verdict[0], &v, 1), 1);
  EXPECT_EQ(v, 'g') << "a: still taken for alive, x: a call did not fail";
  wait_pid_for(ns, 10000);
  munmap(t, sizeof *t);
}

// vfork and exec, then forks until a child gets the vfork child's number:
// every child's round trips are answered (nothing waits on a gate that the
// exec left closed), and none gets another's answer.
TEST(Askers, VforkExecThenForksOntoItsPid) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  record_owner(&d, 0);
  client_tally* t = shared_new<client_tally>();
  ASSERT_NE(t, nullptr);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  pid_t ns = fork_into_namespaces();
  if (ns < 0) GTEST_SKIP() << "no user namespace for an ordinary user here: " << strerror(errno);
  if (ns == 0) {
    pid_t init = fork();
    if (init != 0) _exit(init > 0 && waitpid(init, nullptr, 0) == init ? 0 : 1);
    client_conn c;
    if (client_open(&c, d.key) != 0) _exit(2);
    checked_stat(&c, 0, t);
    // The vfork child makes a round trip in our memory, then execs.
    pid_t v = vfork();
    if (v == 0) {
      checked_stat(&c, 0, t);
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    waitpid(v, nullptr, 0);
    checked_stat(&c, 0, t);
    pid_t heir = fork_with_pid(v);
    if (heir == 0) {
      for (int k = 0; k < 20; ++k) checked_stat(&c, 0, t);
      _exit(0);
    }
    int st = -1;
    if (heir > 0) st = wait_pid_for(heir, 20000);
    char r = heir < 0 ? 's' : st == -1 ? 'h' : 'o';
    (void)!write(result[1], &r, 1);
    _exit(0);
  }
  char r = 0;
  EXPECT_EQ(read(result[0], &r, 1), 1);
  wait_pid_for(ns, 20000);
  if (r == 's') GTEST_SKIP() << "clone3 with a chosen pid was refused";
  EXPECT_EQ(r, 'o') << "the child on the vfork child's pid hung";
  EXPECT_EQ(t->wrong, 0u);
  EXPECT_EQ(t->failed, 0u);
  EXPECT_EQ(t->answers, 23u);
  munmap(t, sizeof *t);
}

// A call that gave up (a short timeout while the daemon was stopped) leaves
// a late reply of this asker's type behind: the next call drops it, gets its
// own answer, and the daemon counts the dropped one and says so under
// --debug.
TEST(Askers, LateReplyToACallThatGaveUpIsNotTheNextCallsAnswer) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug"}));
  record_owner(&d, 0);
  record_owner(&d, 1);
  ASSERT_EQ(tarnd_signal(&d, SIGSTOP), 0);
  ipc_msg m = tarn_msg(OP_STAT, DEV, 100);
  EXPECT_EQ(client_call(&d.conn, &m, 200), ETIMEDOUT);
  ASSERT_EQ(tarnd_signal(&d, SIGCONT), 0);
  client_tally t{};
  EXPECT_TRUE(checked_stat(&d.conn, 1, &t)) << "wrong: " << t.wrong << ", failed: " << t.failed;
  EXPECT_TRUE(tarnd_stderr_has(&d, "TARNWICK: an asker dropped a reply that did not answer its request"));
  EXPECT_TRUE(drains(d.conn.reply_queue, 2000));
}
