// SPDX-License-Identifier: GPL-2.0-or-later
// Writers that are stopped and killed in the middle of their updates: no
// stat of the read table is older than its reader's own last write.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/shared_table.h"
#include "tarn_test.h"

namespace {

constexpr uint64_t DEV = 0x7e5;
constexpr int WRITERS = 6;         // processes
constexpr int THREADS = 2;         // writer threads in each
constexpr uint32_t FILES = 4;      // files of each thread

// What the threads of one writer slot report, over all its processes.
struct thread_tally {
  uint64_t pairs;       // chown; chmod; stat rounds checked
  uint64_t from_table;  // of those, answered by the read table
  uint64_t stale;       // answers older than the thread's own last write
  uint64_t voided;      // chmods whose ticket was voided before they were sent
  uint64_t taken_over;  // of those, whose ring word a later ticket had taken
  uint64_t to_queue;    // chmods meant to go beside their ticket that went on the queue
  uint64_t failed;      // sends or calls that failed
  char first[256];      // the first stale answer
};

struct storm_shared {
  int stop;
  thread_tally t[WRITERS][THREADS];
};

struct thread_args {
  const client_conn* c;
  thread_tally* t;
  uint64_t first_ino;
  const volatile int* stop;
};

void note_stale(thread_tally* t, uint64_t ino, bool fast, uint32_t want_uid, uint32_t want_mode,
                const ipc_msg& got) {
  if (__atomic_add_fetch(&t->stale, 1, __ATOMIC_RELAXED) != 1) return;
  snprintf(t->first, sizeof t->first, "ino %llu from the %s: uid %u mode %o, wrote uid %u mode %o",
           static_cast<unsigned long long>(ino), fast ? "table" : "daemon", got.st.uid, got.st.mode,
           want_uid, want_mode);
}

// Each round changes owner and mode of one of the thread's own files and
// reads them back as the library does: from the table when it proves its
// answer current, else by a round trip. Before it ends, the daemon is asked
// for each file once more.
void* writer_thread(void* p) {
  const thread_args* a = static_cast<const thread_args*>(p);
  uint32_t uid[FILES] = {}, mode[FILES] = {};
  for (uint64_t round = 0; !*a->stop; ++round) {
    uint32_t f = static_cast<uint32_t>(round % FILES);
    uint64_t ino = a->first_ino + f;
    uint32_t u = 1 + static_cast<uint32_t>(round % 60000);
    uint32_t m = 0100000 | (1 + static_cast<uint32_t>(round % 07776));
    ipc_msg o = tarn_msg(OP_CHOWN, DEV, ino);
    o.st.uid = o.st.gid = u;
    o.st.mode = 0100644;
    o.st.nlink = 1;
    ipc_msg c = tarn_msg(OP_CHMOD, DEV, ino);
    c.st.mode = m;
    c.st.nlink = 1;
    bool sent = client_send_patient(a->c, &o, 2000) == 0;
    if (sent) {
      // The chmod in its two halves, with a pause between the ticket and
      // the send as a writer has that the scheduler takes off its processor
      // there: a stop then often falls in that window.
      c.mtype = REPLY_MTYPE;
      client_stamp(&c);
      uint64_t ticket = client_ticket_begin(a->c, &c);
      int64_t until = tarn_now_us() + 20;
      while (tarn_now_us() < until) {
      }
      // Where bodies are taken, every other chmod goes beside its ticket,
      // with a pause before its commit too.
      bool body = (round & 2) && a->c->shared->bodies_state != BODIES_OFF &&
                  client_ticket_body(a->c, ticket, &c, 20, 2000);
      if ((round & 2) && a->c->shared->bodies_state != BODIES_OFF && !body)
        __atomic_add_fetch(&a->t->to_queue, 1, __ATOMIC_RELAXED);
      if (!body) sent = client_send_raw(a->c, &c, IPC_REPLY_PAYLOAD, 2000) == 0;
      // What the ticket's word says as the writer goes on: how often the
      // storm put a writer where a stale answer could come from.
      uint64_t v = __atomic_load_n(&a->c->shared->ring[ticket % SHARED_RING], __ATOMIC_ACQUIRE);
      if (!body && !ring_open_for(v, ticket)) {
        __atomic_add_fetch(&a->t->voided, 1, __ATOMIC_RELAXED);
        if (v != ring_void(ticket)) __atomic_add_fetch(&a->t->taken_over, 1, __ATOMIC_RELAXED);
      }
      if (!body) sent = sent && client_ticket_end(a->c, ticket, 2000) == 0;
    }
    if (!sent) {
      __atomic_add_fetch(&a->t->failed, 1, __ATOMIC_RELAXED);
      continue;
    }
    uid[f] = u;
    mode[f] = m;
    ipc_msg s = tarn_msg(OP_STAT, DEV, ino);
    s.st.uid = s.st.gid = 4321;
    s.st.mode = 0100600;
    bool fast = client_read_table(a->c, &s);
    if (!fast && client_call_patient(a->c, &s, 2000) != 0) {
      __atomic_add_fetch(&a->t->failed, 1, __ATOMIC_RELAXED);
      continue;
    }
    __atomic_add_fetch(&a->t->pairs, 1, __ATOMIC_RELAXED);
    if (fast) __atomic_add_fetch(&a->t->from_table, 1, __ATOMIC_RELAXED);
    if (s.st.uid != u || s.st.gid != u || s.st.mode != m) note_stale(a->t, ino, fast, u, m, s);
  }
  for (uint32_t f = 0; f < FILES; ++f) {
    if (!uid[f]) continue;
    ipc_msg s = tarn_msg(OP_STAT, DEV, a->first_ino + f);
    if (client_call_patient(a->c, &s, 2000) != 0) {
      __atomic_add_fetch(&a->t->failed, 1, __ATOMIC_RELAXED);
    } else if (s.st.uid != uid[f] || s.st.mode != mode[f]) {
      note_stale(a->t, a->first_ino + f, false, uid[f], mode[f], s);
    }
  }
  return nullptr;
}

// A writer process of slot i; generation g gets files no earlier process
// had, since a killed one may leave an update on its way.
pid_t start_writer(int32_t key, storm_shared* sh, int i, uint64_t g) {
  pid_t p = fork();
  if (p != 0) return p;
  client_conn c;
  if (client_open(&c, key) != 0) _exit(2);
  pthread_t th[THREADS];
  thread_args args[THREADS];
  for (int k = 0; k < THREADS; ++k) {
    args[k] = {&c, &sh->t[i][k], ((g * WRITERS + i) * THREADS + k) * FILES + 1, &sh->stop};
    if (pthread_create(&th[k], nullptr, writer_thread, &args[k]) != 0) _exit(3);
  }
  for (int k = 0; k < THREADS; ++k) pthread_join(th[k], nullptr);
  _exit(0);
}

// Writer processes change and read back their own files while, every few
// milliseconds, one of them is stopped for 30 to 300 ms and later resumed,
// or killed and replaced. A stop may fall between a writer's ticket and the
// mark that it sent its update, long enough for the daemon to void the
// ticket and for a whole ring of tickets to pass. Every answer is checked
// against what its thread wrote last: none may be older. The chowns go
// beside their tickets where the daemon takes them so (`bodies`), the
// chmods on the queue in two halves, so that both kinds of update meet.
void storm(bool bodies) {
  const int64_t storm_ms = getenv("TARN_STORM_MS") ? atol(getenv("TARN_STORM_MS")) : 12000;
  tarnd_proc d;
  setenv(ENV_BODIES, bodies ? "1" : "0", 1);
  bool up = tarnd_up(&d);
  unsetenv(ENV_BODIES);
  ASSERT_TRUE(up);
  ASSERT_NE(d.conn.shared, nullptr);
  ASSERT_EQ(d.conn.shared->bodies_state != BODIES_OFF, bodies);
  void* mem = mmap(nullptr, sizeof(storm_shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  memset(mem, 0, sizeof(storm_shared));
  auto* sh = static_cast<storm_shared*>(mem);

  pid_t kids[WRITERS];
  int64_t resume_at[WRITERS] = {};
  uint64_t generation = 0;
  for (int i = 0; i < WRITERS; ++i) kids[i] = start_writer(d.key, sh, i, generation);
  std::mt19937 rng(0x71c4e7);
  uint64_t stops = 0, kills = 0;
  uint64_t first_ticket = __atomic_load_n(&d.conn.shared->next_ticket, __ATOMIC_ACQUIRE);
  int64_t end = tarn_now_ms() + storm_ms;
  while (tarn_now_ms() < end) {
    usleep(2000 + rng() % 6000);
    int64_t now = tarn_now_ms();
    int stopped = 0;
    for (int i = 0; i < WRITERS; ++i) {
      if (resume_at[i] && resume_at[i] <= now) {
        kill(kids[i], SIGCONT);
        resume_at[i] = 0;
      }
      stopped += resume_at[i] != 0;
    }
    int i = static_cast<int>(rng() % WRITERS);
    // Half of them keep running, so that tickets pass while the others stand.
    if (resume_at[i] || stopped >= WRITERS / 2) continue;
    if (rng() % 8 == 0) {
      kill(kids[i], SIGKILL);
      waitpid(kids[i], nullptr, 0);
      ++kills;
      kids[i] = start_writer(d.key, sh, i, ++generation);
    } else {
      kill(kids[i], SIGSTOP);
      resume_at[i] = now + 30 + static_cast<int64_t>(rng() % 271);
      ++stops;
    }
  }
  for (int i = 0; i < WRITERS; ++i) kill(kids[i], SIGCONT);
  __atomic_store_n(&sh->stop, 1, __ATOMIC_SEQ_CST);
  int finished = 0;
  for (int i = 0; i < WRITERS; ++i) {
    int st = wait_pid_for(kids[i], 20000);
    if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) ++finished;
    if (st == -1) {
      kill(kids[i], SIGKILL);
      waitpid(kids[i], nullptr, 0);
    }
  }
  uint64_t tickets = __atomic_load_n(&d.conn.shared->next_ticket, __ATOMIC_ACQUIRE) - first_ticket;
  uint64_t taken = __atomic_load_n(&d.conn.shared->bodies_taken, __ATOMIC_ACQUIRE);
  uint64_t dropped = __atomic_load_n(&d.conn.shared->bodies_dropped, __ATOMIC_ACQUIRE);
  thread_tally all{};
  std::string first;
  for (auto& w : sh->t) {
    for (auto& t : w) {
      all.pairs += t.pairs;
      all.from_table += t.from_table;
      all.stale += t.stale;
      all.failed += t.failed;
      all.voided += t.voided;
      all.taken_over += t.taken_over;
      all.to_queue += t.to_queue;
      if (t.stale && first.empty()) first = t.first;
    }
  }
  printf("storm of %lld ms: %llu rounds checked (%llu from the table), %llu stale, %llu failed; "
         "%llu stops, %llu kills, %llu tickets (%.1f rings); %llu tickets voided before their send, "
         "%llu of them on a word that a later ticket had taken; %llu bodies taken, %llu dropped, %llu meant for a body went on the queue\n",
         static_cast<long long>(storm_ms), static_cast<unsigned long long>(all.pairs),
         static_cast<unsigned long long>(all.from_table), static_cast<unsigned long long>(all.stale),
         static_cast<unsigned long long>(all.failed), static_cast<unsigned long long>(stops),
         static_cast<unsigned long long>(kills), static_cast<unsigned long long>(tickets),
         static_cast<double>(tickets) / SHARED_RING, static_cast<unsigned long long>(all.voided),
         static_cast<unsigned long long>(all.taken_over), static_cast<unsigned long long>(taken),
         static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(all.to_queue));
  fflush(stdout);
  // With bodies, most chowns went that way; a killed writer's body is never
  // half applied, and the checked ones are never malformed.
  if (bodies) EXPECT_GT(taken, all.pairs / 4);
  else EXPECT_EQ(taken, 0u);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(all.stale, 0u) << "first: " << first;
  EXPECT_EQ(all.failed, 0u);
  EXPECT_EQ(finished, WRITERS);
  // The storm means something only where the table answered and the ring
  // went round many times.
  EXPECT_GT(all.from_table, all.pairs / 10);
  EXPECT_GT(tickets, 50 * SHARED_RING);
  EXPECT_GT(all.taken_over, 0u) << "no writer went on after a whole ring had passed its ticket";
  munmap(mem, sizeof(storm_shared));
}

}  // namespace

TEST(tickets, stopped_and_killed_writers_never_read_back_an_older_value) { storm(false); }

TEST(tickets, stopped_and_killed_writers_of_bodies_never_read_back_an_older_value) { storm(true); }

// A writer killed after it claimed its body's slot and copied its update in,
// before its commit: the daemon voids the ticket and goes on, the other
// writers go on (their tickets on that slot take the queue), and nothing of
// the killed update is ever applied.
TEST(tickets, writer_killed_inside_its_body_leaves_the_daemon_and_the_others_going) {
  tarnd_proc d;
  setenv(ENV_BODIES, "1", 1);
  bool up = tarnd_up(&d);
  unsetenv(ENV_BODIES);
  ASSERT_TRUE(up);
  ASSERT_NE(d.conn.shared, nullptr);
  const shared_header* h = d.conn.shared;
  constexpr uint64_t DOOMED_INO = 999999;
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  pid_t doomed = fork();
  if (doomed == 0) {
    client_conn c;
    if (client_open(&c, d.key) != 0) _exit(2);
    ipc_msg m = tarn_msg(OP_CHOWN, DEV, DOOMED_INO);
    m.st.uid = m.st.gid = 4242;
    m.st.mode = 0100644;
    m.mtype = REPLY_MTYPE;
    client_stamp(&m);
    uint64_t t = client_ticket_begin(&c, &m);
    if (write(pipe_fd[1], &t, sizeof t) != sizeof t) _exit(3);
    client_ticket_body(&c, t, &m, 10 * 1000 * 1000, 2000);  // killed in its pause
    _exit(4);
  }
  close(pipe_fd[1]);
  uint64_t ticket = 0;
  ASSERT_EQ(read(pipe_fd[0], &ticket, sizeof ticket), static_cast<ssize_t>(sizeof ticket));
  close(pipe_fd[0]);
  // Its slot is claimed and filled once the owner word says so.
  const uint64_t* owner = &h->bodies[ticket % SHARED_BODIES].owner;
  for (int i = 0; i < 2000 && __atomic_load_n(owner, __ATOMIC_ACQUIRE) != body_writing(ticket); ++i)
    usleep(1000);
  ASSERT_EQ(__atomic_load_n(owner, __ATOMIC_ACQUIRE), body_writing(ticket));
  usleep(20 * 1000);
  kill(doomed, SIGKILL);
  waitpid(doomed, nullptr, 0);

  void* mem = mmap(nullptr, sizeof(storm_shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  memset(mem, 0, sizeof(storm_shared));
  auto* sh = static_cast<storm_shared*>(mem);
  pid_t kids[WRITERS];
  for (int i = 0; i < WRITERS; ++i) kids[i] = start_writer(d.key, sh, i, 0);
  // Until the others' tickets have passed the stuck slot a few times over.
  int64_t end = tarn_now_ms() + 20000;
  while (tarn_now_ms() < end &&
         __atomic_load_n(&h->next_ticket, __ATOMIC_ACQUIRE) < ticket + 3 * SHARED_BODIES + 1)
    usleep(5000);
  __atomic_store_n(&sh->stop, 1, __ATOMIC_SEQ_CST);
  int finished = 0;
  for (pid_t k : kids) {
    int st = wait_pid_for(k, 20000);
    if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) ++finished;
    if (st == -1) {
      kill(k, SIGKILL);
      waitpid(k, nullptr, 0);
    }
  }
  EXPECT_EQ(finished, WRITERS);
  EXPECT_GE(__atomic_load_n(&h->next_ticket, __ATOMIC_ACQUIRE), ticket + 3 * SHARED_BODIES + 1);
  uint64_t pairs = 0, stale = 0, failed = 0;
  for (auto& w : sh->t)
    for (auto& t : w) pairs += t.pairs, stale += t.stale, failed += t.failed;
  EXPECT_GT(pairs, 1000u);
  EXPECT_EQ(stale, 0u);
  EXPECT_EQ(failed, 0u);
  // Voided, past the watermark, and the slot still the dead writer's.
  EXPECT_EQ(h->ring[ticket % SHARED_RING], ring_void(ticket));
  EXPECT_GT(h->watermark, ticket);
  EXPECT_EQ(__atomic_load_n(owner, __ATOMIC_ACQUIRE), body_writing(ticket));
  EXPECT_EQ(h->bodies_dropped, 0u);
  // The daemon answers, and the killed update is nowhere.
  ipc_msg s = tarn_msg(OP_STAT, DEV, DOOMED_INO);
  s.st.uid = s.st.gid = 1234;
  s.st.mode = 0100600;
  ASSERT_EQ(client_call(&d.conn, &s, TARN_CALL_MS), 0);
  EXPECT_NE(s.st.uid, 4242u) << "the killed writer's chown was applied";
  munmap(mem, sizeof(storm_shared));
}
