// SPDX-License-Identifier: GPL-2.0-or-later
// Faults around the daemon: clients that die at the worst moments, a shutdown
// in the middle of traffic, and many daemons choosing keys at the same time.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "model.h"
#include "tarn_test.h"
#include "worker.h"

namespace {

constexpr int WORKERS = 4;

std::vector<pid_t> start_workers(int32_t key, worker_result* res, int n, uint32_t requests, uint64_t seed,
                                 bool stop_on_error, int timeout_ms) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    worker_cfg cfg;
    cfg.key = key;
    cfg.index = i;
    cfg.dev = 0xfa0170000ull + static_cast<uint64_t>(i);
    cfg.requests = requests;
    cfg.seed = seed + static_cast<uint64_t>(i);
    cfg.stop_on_error = stop_on_error;
    cfg.timeout_ms = timeout_ms;
    pid_t p = fork_worker(cfg, &res[i]);
    if (p > 0) pids.push_back(p);
  }
  return pids;
}

bool read_byte(int fd, int timeout_ms) {
  pollfd pf{fd, POLLIN, 0};
  char c;
  return poll(&pf, 1, timeout_ms) == 1 && read(fd, &c, 1) == 1;
}

void write_byte(int fd) {
  char c = 1;
  if (write(fd, &c, 1) != 1) _exit(3);
}

int queue_length(int q) {
  msqid_ds ds;
  return msgctl(q, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.msg_qnum) : -1;
}

// The type-1 replies on the reply queue, read in place (MSG_COPY) so that
// the typed replies of other askers' round trips, which come and go
// meanwhile, are not counted; the whole length where MSG_COPY is missing.
int type1_replies(int q) {
  int n = queue_length(q);
  if (n < 0) return n;
  int count = 0;
  ipc_msg m;
  for (int i = 0; i < n; ++i) {
    ssize_t r = msgrcv(q, &m, IPC_REPLY_PAYLOAD, i, IPC_NOWAIT | MSG_COPY | MSG_NOERROR);
    if (r < 0) {
      if (errno == ENOMSG) break;  // fewer by now
      return n;                     // no MSG_COPY here
    }
    if (m.mtype == REPLY_MTYPE) ++count;
  }
  return count;
}

bool wait_queue_length(int q, int at_least, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  while (tarn_now_ms() < deadline) {
    int n = type1_replies(q);
    if (n >= at_least || n < 0) return n >= at_least;
    tarn_sleep_ms(1);
  }
  return false;
}

char proc_state(pid_t pid) {
  std::string s = tarn_file_or("/proc/" + std::to_string(pid) + "/stat", "");
  size_t p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() ? s[p + 2] : '?';
}

bool wait_stopped(pid_t pid, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  while (tarn_now_ms() < deadline) {
    char s = proc_state(pid);
    if (s == 'T' || s == 't' || s == 'Z') return true;  // a finished worker needs no stopping
    tarn_sleep_ms(1);
  }
  return false;
}

// A client that takes the semaphore as the real one does (SEM_UNDO), says so
// on `ready`, then, if `go` is given, waits for a word on it, sends a stat
// request and says so again; then it waits to be killed.
pid_t fork_doomed_client(int32_t key, int ready, int go) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  client_conn c;
  if (client_open(&c, key) != 0) _exit(1);
  sembuf down{0, -1, SEM_UNDO};
  timespec ts{20, 0};
  if (semtimedop(c.sem_id, &down, 1, &ts) < 0) _exit(2);
  write_byte(ready);
  if (go >= 0) {
    char b;
    if (read(go, &b, 1) != 1) _exit(4);
    // A plain request, as the workers make them, that names its sender.
    ipc_msg m = tarn_msg(OP_STAT, 0xfa01700ffull, 1);
    m.opaque[0] = static_cast<uint32_t>(getpid());
    m.opaque[1] = 1;
    if (client_send_raw(&c, &m, IPC_REPLY_PAYLOAD, 10000) != 0) _exit(5);
    write_byte(ready);
  }
  for (;;) pause();
}

struct pipe_pair {
  int fd[2] = {-1, -1};
  pipe_pair() {
    if (pipe(fd) < 0) fd[0] = fd[1] = -1;
  }
  ~pipe_pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(Faults, ClientKilledWhileHoldingTheSemaphore) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  worker_result* res = shared_results(WORKERS);
  std::vector<pid_t> workers = start_workers(d.key, res, WORKERS, 6000, 0xfa1100, false, 20000);
  ASSERT_EQ(workers.size(), static_cast<size_t>(WORKERS));
  int faults = 0;
  for (int round = 0; round < 10; ++round) {
    pipe_pair ready;
    pid_t doomed = fork_doomed_client(d.key, ready.fd[1], -1);
    ASSERT_GT(doomed, 0);
    ASSERT_TRUE(read_byte(ready.fd[0], 20000)) << "the doomed client never got the semaphore";
    // Everybody else that needs an answer now waits for it.
    tarn_sleep_ms(20);
    kill_and_reap(doomed);
    ++faults;
  }
  EXPECT_TRUE(wait_workers(workers, 120000));
  run_totals t = sum_results(res, WORKERS);
  free_shared_results(res, WORKERS);
  printf("semaphore holder killed %d times; %llu requests served, %llu mismatches, %llu errors\n", faults,
         static_cast<unsigned long long>(t.served), static_cast<unsigned long long>(t.mismatches),
         static_cast<unsigned long long>(t.errors));
  EXPECT_EQ(t.mismatches, 0u) << t.report;
  EXPECT_EQ(t.errors, 0u) << "a client waited in vain: the dead holder's semaphore was not given back";
  EXPECT_EQ(t.foreign, 0u);
  EXPECT_EQ(t.finished, WORKERS);
  EXPECT_EQ(semctl(d.conn.sem_id, 0, GETVAL), 1);
}

// Replies of dead clients stay on the shared reply queue: the living ones
// must pass over them and still get exactly their own answers.
TEST(Faults, ClientKilledBetweenRequestAndReply) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  worker_result* res = shared_results(WORKERS);
  std::vector<pid_t> workers = start_workers(d.key, res, WORKERS, 6000, 0xfa2200, false, 20000);
  ASSERT_EQ(workers.size(), static_cast<size_t>(WORKERS));
  std::set<int32_t> killed;
  for (int round = 0; round < 10; ++round) {
    bool reply_after_death = round % 2 == 1;
    pipe_pair ready, go;
    pid_t doomed = fork_doomed_client(d.key, ready.fd[1], go.fd[0]);
    ASSERT_GT(doomed, 0);
    ASSERT_TRUE(read_byte(ready.fd[0], 20000)) << "the doomed client never got the semaphore";
    if (reply_after_death) {
      // Hold everyone still, let the daemon drain its queue, stop it, and
      // only then let the doomed client ask: its answer comes after its end.
      for (pid_t w : workers) kill(w, SIGSTOP);
      for (pid_t w : workers) wait_stopped(w, 5000);
      int64_t deadline = tarn_now_ms() + 5000;
      while (queue_length(d.conn.req_queue) > 0 && tarn_now_ms() < deadline) tarn_sleep_ms(1);
      ASSERT_EQ(tarnd_signal(&d, SIGSTOP), 0);
      ASSERT_TRUE(wait_stopped(d.daemon_pid, 5000));
    }
    int before = type1_replies(d.conn.reply_queue);
    write_byte(go.fd[1]);
    ASSERT_TRUE(read_byte(ready.fd[0], 20000)) << "the doomed client could not send";
    if (!reply_after_death) {
      EXPECT_TRUE(wait_queue_length(d.conn.reply_queue, before + 1, 5000)) << "no reply to the doomed client";
    }
    kill_and_reap(doomed);
    killed.insert(doomed);
    if (reply_after_death) {
      tarnd_signal(&d, SIGCONT);
      EXPECT_TRUE(wait_queue_length(d.conn.reply_queue, before + 1, 5000)) << "no reply after SIGCONT";
      for (pid_t w : workers) kill(w, SIGCONT);
    }
    tarn_sleep_ms(10);
  }
  EXPECT_TRUE(wait_workers(workers, 120000));
  int left = type1_replies(d.conn.reply_queue);
  run_totals t = sum_results(res, WORKERS);
  std::set<int32_t> seen;
  for (int i = 0; i < WORKERS; ++i)
    for (int j = 0; j < res[i].n_foreign_pids; ++j) seen.insert(res[i].foreign_pids[j]);
  free_shared_results(res, WORKERS);
  printf("clients killed awaiting their reply: %zu; stale replies passed over: %llu, left on the queue: %d; "
         "%llu requests served, %llu mismatches\n",
         killed.size(), static_cast<unsigned long long>(t.foreign), left, static_cast<unsigned long long>(t.served),
         static_cast<unsigned long long>(t.mismatches));
  EXPECT_EQ(t.mismatches, 0u) << t.report;
  EXPECT_EQ(t.errors, 0u);
  EXPECT_EQ(t.finished, WORKERS);
  // Every stale reply belongs to a killed client, and each one turned up
  // exactly once: passed over by a living client or still waiting.
  EXPECT_EQ(t.foreign + static_cast<uint64_t>(left), killed.size());
  for (int32_t p : seen) EXPECT_TRUE(killed.count(p)) << "a stale reply from pid " << p << ", who was not killed";
}

TEST(Faults, SigtermWhileClientsAreBusyLeavesAWholeLoadableSave) {
  tarn_temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string save = dir / "save";
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--save-file", save}));
  constexpr int BUSY = 8;
  worker_result* res = shared_results(BUSY);
  std::vector<pid_t> workers = start_workers(d.key, res, BUSY, 1000000, 0xfa3300, true, 5000);
  ASSERT_EQ(workers.size(), static_cast<size_t>(BUSY));
  // Under way: every client has had requests taken.
  auto all_busy = [&] {
    for (int i = 0; i < BUSY; ++i)
      if (__atomic_load_n(&res[i].served, __ATOMIC_RELAXED) < 100) return false;
    return true;
  };
  for (int64_t until = tarn_now_ms() + 30000; !all_busy() && tarn_now_ms() < until;) tarn_sleep_ms(5);
  ASSERT_TRUE(all_busy()) << "the clients did not get going";
  ASSERT_EQ(tarnd_signal(&d, SIGTERM), 0);
  int st = tarnd_wait(&d, 60000);
  ASSERT_NE(st, -1) << "no shutdown";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
  EXPECT_TRUE(wait_workers(workers, 60000)) << "clients hung after the daemon went away";
  run_totals t = sum_results(res, BUSY);
  free_shared_results(res, BUSY);
  EXPECT_EQ(t.mismatches, 0u) << t.report;
  EXPECT_EQ(ipc_objects_of(d.key), 0);

  std::string text = tarn_file_or(save, "");
  bool whole;
  std::vector<std::string> lines = split_lines(text, &whole);
  EXPECT_TRUE(whole) << "the save file ends in a cut line";
  EXPECT_FALSE(lines.empty()) << "nothing saved after " << t.served << " requests";
  for (const auto& l : lines) {
    stat_rec s;
    EXPECT_TRUE(parse_save_line(l, &s)) << "broken line \"" << l << "\"";
    EXPECT_EQ(s.dev & ~0xfull, 0xfa0170000ull) << l;
  }
  printf("SIGTERM after %llu requests: %zu lines saved\n", static_cast<unsigned long long>(t.served), lines.size());

  // A cleanup run that loads the file and saves it again gives it back
  // unchanged, line for line.
  tarnd_proc c;
  int32_t key = free_key();
  tarnd_watch_key(&c, key);
  tarnd_opts o;
  o.args = {"--cleanup", std::to_string(key), "--load", "--save-file", dir / "again"};
  o.feed_stdin = true;
  o.stdin_data = text;
  ASSERT_TRUE(tarnd_start(&c, o));
  st = tarnd_wait(&c, 30000);
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st << ": "
                                                                 << tarnd_stderr(&c);
  EXPECT_EQ(tarn_file_or(dir / "again", ""), text);
  EXPECT_EQ(ipc_objects_of(key), 0);
}

TEST(Faults, TwoHundredDaemonsAtOnceNeverShareAKey) {
  constexpr int N = 200;
  std::vector<std::unique_ptr<tarnd_proc>> ds;
  int64_t t0 = tarn_now_ms();
  for (int i = 0; i < N; ++i) {
    ds.push_back(std::make_unique<tarnd_proc>());
    tarnd_opts o;
    o.args = {"--foreground"};
    ASSERT_TRUE(tarnd_start(ds.back().get(), o));
  }
  std::set<int32_t> keys;
  for (auto& d : ds) {
    ASSERT_TRUE(tarnd_announce(d.get(), 60000));
    EXPECT_TRUE(keys.insert(d->key).second) << "key " << d->key << " announced twice";
    EXPECT_GE(d->key, 1);
    EXPECT_EQ(ipc_objects_of(d->key), IPC_ALL);
  }
  // Each answers on its own key: a stat of a file nobody else knows.
  for (auto& d : ds) {
    ipc_msg m = tarn_msg(OP_STAT, 0xfa04, static_cast<uint64_t>(d->daemon_pid));
    m.st.uid = 7;
    EXPECT_EQ(client_call(&d->conn, &m, 30000), 0) << "key " << d->key;
    EXPECT_EQ(m.st.uid, 0u);
    EXPECT_EQ(m.st.ino, static_cast<uint64_t>(d->daemon_pid));
  }
  for (auto& d : ds) tarnd_signal(d.get(), SIGTERM);
  int clean = 0;
  for (auto& d : ds) {
    int st = tarnd_wait(d.get(), 60000);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "key " << d->key << " status " << st;
    int left = ipc_objects_of(d->key);
    EXPECT_EQ(left, 0) << "key " << d->key << " left objects behind";
    clean += left == 0;
  }
  printf("%d daemons started at once: %zu distinct keys, %d cleaned up, %lld ms\n", N, keys.size(), clean,
         static_cast<long long>(tarn_now_ms() - t0));
}

}  // namespace
