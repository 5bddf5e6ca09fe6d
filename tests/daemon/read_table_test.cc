// SPDX-License-Identifier: GPL-2.0-or-later
// The read table: queries answered from shared memory must say what a round
// trip would say at that moment, never less current. Writers and readers are
// separate processes here, as in an environment.
#include <fcntl.h>
#include <sys/wait.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_util.h"
#include "ipc/shared_table.h"

namespace {

constexpr uint64_t DEV = 0x803;

ipc_msg chown_msg(uint64_t ino, uint32_t uid) {
  ipc_msg m = tarn_msg(OP_CHOWN, DEV, ino);
  m.st.uid = m.st.gid = uid;
  m.st.mode = 0100644;
  m.st.nlink = 1;
  return m;
}

// A stat as the library makes it: from the table when it can, else a round
// trip. `*fast` says which.
ipc_msg query(const client_conn* c, ipc_msg m, bool* fast) {
  *fast = client_read_table(c, &m);
  if (!*fast) {
    EXPECT_EQ(client_call(c, &m, TARN_CALL_MS), 0);
  }
  return m;
}
ipc_msg stat_q(const client_conn* c, uint64_t ino, bool* fast) {
  ipc_msg m = tarn_msg(OP_STAT, DEV, ino);
  m.st.uid = m.st.gid = 4321;
  m.st.mode = 07777;
  return query(c, m, fast);
}

// Waits until the table answers for `ino` again (after a ticket was voided).
bool table_answers_within(const client_conn* c, uint64_t ino, int ms) {
  int64_t until = tarn_now_us() + ms * 1000;
  while (tarn_now_us() < until) {
    bool fast;
    stat_q(c, ino, &fast);  // a round trip lets the daemon look at its tickets
    if (fast) return true;
    usleep(500);
  }
  return false;
}

void write_int(int fd, uint32_t v) { ASSERT_EQ(write(fd, &v, sizeof v), static_cast<ssize_t>(sizeof v)); }
bool read_int(int fd, uint32_t* v) { return read(fd, v, sizeof *v) == static_cast<ssize_t>(sizeof *v); }

}  // namespace

TEST(read_table, answers_as_the_round_trip_does) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ASSERT_NE(d.conn.shared, nullptr) << "the daemon keeps a read table";
  record(&d, DEV, 1, 7, 8, 020644, 0x1234);
  xa_set(&d, DEV, 2, "user.a", "v");
  std::vector<ipc_msg> qs;
  for (uint64_t ino : {1, 2, 3}) {
    ipc_msg s = tarn_msg(OP_STAT, DEV, ino);
    s.st.uid = s.st.gid = 4321;
    s.st.mode = 07777;
    s.st.rdev = 0xabc;
    s.st.nlink = 3;
    qs.push_back(s);
    ipc_msg l = tarn_msg(OP_LISTXATTR, DEV, ino);
    qs.push_back(l);
    ipc_msg g = tarn_msg(OP_GETXATTR, DEV, ino);
    tarn_set_xattr_buf(&g, "user.a", "");
    qs.push_back(g);
  }
  int fast_answers = 0;
  for (const ipc_msg& q : qs) {
    ipc_msg fast = q, slow = q;
    client_stamp(&fast);
    slow.opaque[0] = fast.opaque[0];
    slow.opaque[1] = fast.opaque[1];
    bool from_table = client_read_table(&d.conn, &fast);
    ASSERT_TRUE(raw_call(&d, slow, &slow));
    if (!from_table) continue;
    ++fast_answers;
    SCOPED_TRACE("op " + std::to_string(q.op) + " ino " + std::to_string(q.st.ino));
    EXPECT_EQ(memcmp(&fast, &slow, sizeof fast), 0);
  }
  // Stat of all three, and the empty attribute queries of 1 and 3.
  EXPECT_EQ(fast_answers, 3 + 4);
}

// A chown finished before a pipe write is seen by the reader of the pipe,
// thousands of times, whether the table or the daemon answers.
TEST(read_table, a_change_before_a_pipe_write_is_seen_by_the_reader) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ASSERT_NE(d.conn.shared, nullptr);
  constexpr uint32_t ROUNDS = 5000;
  int to_reader[2], to_writer[2];
  ASSERT_EQ(pipe(to_reader), 0);
  ASSERT_EQ(pipe(to_writer), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    client_conn c;
    if (client_open(&c, d.key) != 0) _exit(2);
    for (uint32_t i = 1; i <= ROUNDS; ++i) {
      ipc_msg m = chown_msg(100 + i % 7, i);
      if (client_send(&c, &m, TARN_CALL_MS) != 0) _exit(3);
      if (write(to_reader[1], &i, sizeof i) != sizeof i) _exit(4);
      uint32_t ack;
      if (read(to_writer[0], &ack, sizeof ack) != sizeof ack) _exit(5);
    }
    _exit(0);
  }
  uint32_t stale = 0, fast_answers = 0;
  std::string first;
  for (uint32_t i = 1; i <= ROUNDS; ++i) {
    uint32_t got;
    ASSERT_TRUE(read_int(to_reader[0], &got));
    bool fast;
    ipc_msg r = stat_q(&d.conn, 100 + i % 7, &fast);
    fast_answers += fast;
    if (r.st.uid != i && ++stale == 1)
      first = "round " + std::to_string(i) + ": uid " + std::to_string(r.st.uid) +
              (fast ? " from the table" : " from the daemon");
    write_int(to_writer[1], i);
  }
  EXPECT_EQ(stale, 0u) << first;
  EXPECT_GT(fast_answers, ROUNDS / 2) << "the table hardly answered: the test proves little";
  int st;
  ASSERT_EQ(waitpid(writer, &st, 0), writer);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << status_text(st);
}

// One process changes one entry whole again and again (and grows the table
// meanwhile); another reads it from the table: never a mix of two states.
TEST(read_table, a_reader_racing_the_daemon_never_sees_a_torn_slot) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ASSERT_NE(d.conn.shared, nullptr);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    client_conn c;
    if (client_open(&c, d.key) != 0) _exit(2);
    for (uint32_t i = 0; i < 40000; ++i) {
      // A create stores the whole record in one request.
      uint32_t v = 1 + i % 500;
      ipc_msg m = tarn_msg(OP_CREATE, DEV, 1);
      m.xa_code = CREATE_STORE;
      m.st.uid = m.st.gid = v;
      m.st.mode = 0020000 | v;
      m.st.rdev = v;
      m.st.nlink = 1;
      if (client_send(&c, &m, TARN_CALL_MS) != 0) _exit(3);
      // New entries, so that the table grows under the reader.
      ipc_msg n = chown_msg(1000 + i, v);
      if (client_send(&c, &n, TARN_CALL_MS) != 0) _exit(3);
    }
    _exit(0);
  }
  uint64_t reads = 0, torn = 0;
  bool seen = false;
  std::string first;
  int st = 0;
  for (;;) {
    ipc_msg m = tarn_msg(OP_STAT, DEV, 1);
    m.st.uid = m.st.gid = 4321;
    m.st.mode = 07777;
    if (client_read_table(&d.conn, &m)) {
      // Once there, the entry never leaves the table: a create replaces it
      // in one publication, and a growth of the table is no absence.
      bool absent = m.st.mode == 07777;
      if (!absent) seen = true;
      if (absent && !seen) continue;
      ++reads;
      uint32_t v = m.st.uid;
      if ((absent || m.st.gid != v || m.st.mode != (0020000 | v) || m.st.rdev != v) && ++torn == 1)
        first = tarn_trace_line(m.st);
    }
    pid_t r = waitpid(writer, &st, WNOHANG);
    if (r == writer) break;
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << status_text(st);
  EXPECT_EQ(torn, 0u) << first;
  EXPECT_GT(reads, 100u) << "too few reads from the table to prove anything";
  printf("%llu reads from the table while the daemon rewrote the slot\n",
         static_cast<unsigned long long>(reads));
}

// A writer that took its ticket and then stopped or died before sending:
// readers take the round trip at once, the table answers again soon, and a
// stopped writer that goes on has its change seen by whoever it tells.
TEST(read_table, a_writer_stopped_or_killed_between_ticket_and_send_blocks_nobody) {
  for (int how : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(how == SIGKILL ? "killed" : "stopped");
    tarnd_proc d;
    ASSERT_TRUE(tarnd_up(&d));
    ASSERT_NE(d.conn.shared, nullptr);
    send1(&d, chown_msg(1, 5));
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      client_conn c;
      if (client_open(&c, d.key) != 0) _exit(2);
      ipc_msg m = chown_msg(1, 4242);
      client_stamp(&m);
      uint64_t t = client_ticket_begin(&c, &m);
      raise(how);
      // Going on after SIGCONT: the send, the ticket's end, then the word.
      if (client_send_raw(&c, &m, IPC_REPLY_PAYLOAD, TARN_CALL_MS) != 0) _exit(3);
      if (client_ticket_end(&c, t, TARN_CALL_MS) != 0) _exit(4);
      uint32_t done = 1;
      if (write(told[1], &done, sizeof done) != sizeof done) _exit(5);
      _exit(0);
    }
    int st;
    if (how == SIGKILL) {
      ASSERT_EQ(waitpid(writer, &st, 0), writer);
    } else {
      ASSERT_EQ(waitpid(writer, &st, WUNTRACED), writer);
      ASSERT_TRUE(WIFSTOPPED(st));
    }
    // The ticket is open: the first reader must not wait for it.
    int64_t t0 = tarn_now_us();
    bool fast;
    ipc_msg r = stat_q(&d.conn, 1, &fast);
    EXPECT_EQ(r.st.uid, 5u);
    EXPECT_FALSE(fast) << "the table answered while an update was unaccounted for";
    EXPECT_LT(tarn_now_us() - t0, 2000000) << "a reader waited for the stuck ticket";
    EXPECT_TRUE(table_answers_within(&d.conn, 1, 5000)) << "the stuck ticket was never voided";
    if (how == SIGSTOP) {
      ASSERT_EQ(kill(writer, SIGCONT), 0);
      uint32_t done;
      ASSERT_TRUE(read_int(told[0], &done));
      r = stat_q(&d.conn, 1, &fast);
      EXPECT_EQ(r.st.uid, 4242u) << (fast ? "from the table" : "from the daemon");
      ASSERT_EQ(waitpid(writer, &st, 0), writer);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << status_text(st);
    }
    close(told[0]);
    close(told[1]);
  }
}

// A writer stopped between its ticket and its send for so long that its
// ticket is voided and a whole ring of tickets passes: when it goes on, its
// ring word serves a later ticket. Two rows: that later ticket settled (the
// writer must make the round trip before it reads its own change back), and
// that later ticket sent but not yet applied (its word must stay as it is, so
// that it is not voided while its update is still on its way).
TEST(read_table, a_writer_stopped_while_a_ring_of_tickets_passes_leaves_the_later_ticket_alone) {
  for (bool later_on_its_way : {false, true}) {
    SCOPED_TRACE(later_on_its_way ? "a later ticket on its way" : "the later tickets settled");
    tarnd_proc d;
    ASSERT_TRUE(tarnd_up(&d));
    ASSERT_NE(d.conn.shared, nullptr);
    shared_header* h = d.conn.shared;
    send1(&d, chown_msg(1, 5));
    send1(&d, chown_msg(2, 6));
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      client_conn c;
      if (client_open(&c, d.key) != 0) _exit(2);
      ipc_msg m = chown_msg(1, 4242);
      m.mtype = REPLY_MTYPE;
      client_stamp(&m);
      uint64_t t = client_ticket_begin(&c, &m);
      if (write(told[1], &t, sizeof t) != sizeof t) _exit(5);
      raise(SIGSTOP);
      if (client_send_raw(&c, &m, IPC_REPLY_PAYLOAD, TARN_CALL_MS) != 0) _exit(3);
      if (client_ticket_end(&c, t, TARN_CALL_MS) != 0) _exit(4);
      // Its own change, read back at once.
      bool fast;
      uint32_t uid = stat_q(&c, 1, &fast).st.uid;
      if (write(told[1], &uid, sizeof uid) != sizeof uid) _exit(5);
      _exit(0);
    }
    uint64_t t = 0;
    ASSERT_EQ(read(told[0], &t, sizeof t), static_cast<ssize_t>(sizeof t));
    int st;
    ASSERT_EQ(waitpid(writer, &st, WUNTRACED), writer);
    ASSERT_TRUE(WIFSTOPPED(st));
    ASSERT_TRUE(table_answers_within(&d.conn, 1, 5000)) << "the stuck ticket was never voided";
    // Tickets up to the next one on the stopped writer's word, and that one
    // too where it is settled.
    uint64_t later = t + SHARED_RING;
    uint64_t upto = later_on_its_way ? later : later + 1;
    while (__atomic_load_n(&h->next_ticket, __ATOMIC_ACQUIRE) < upto) send1(&d, chown_msg(3, 9));
    ASSERT_EQ(__atomic_load_n(&h->next_ticket, __ATOMIC_ACQUIRE), upto);
    ipc_msg q = tarn_msg(OP_STAT, DEV, 3);
    ASSERT_EQ(client_call(&d.conn, &q, TARN_CALL_MS), 0);
    EXPECT_EQ(q.st.uid, 9u);
    EXPECT_EQ(__atomic_load_n(&h->watermark, __ATOMIC_ACQUIRE), upto);
    ipc_msg m = chown_msg(2, 77);
    if (later_on_its_way) {
      // Said to be sent, but not in the queue yet: as an update behind many
      // others is.
      m.mtype = REPLY_MTYPE;
      client_stamp(&m);
      ASSERT_EQ(client_ticket_begin(&d.conn, &m), later);
      ASSERT_EQ(client_ticket_end(&d.conn, later, TARN_CALL_MS), 0);
    } else {
      // The writer's update may reach the daemon only after it reads.
      ASSERT_EQ(tarnd_signal(&d, SIGSTOP), 0);
    }
    ASSERT_EQ(kill(writer, SIGCONT), 0);
    if (!later_on_its_way) {
      // Until the writer has sent its read after its update (both wait on
      // the stopped daemon's queue), or answered it without the daemon.
      pollfd told_fd{told[0], POLLIN, 0};
      int64_t until = tarn_now_ms() + 10000;
      while (!tarn_queue_holds(d.conn.req_queue, 2, 0) && poll(&told_fd, 1, 1) == 0 && tarn_now_ms() < until) {
      }
      ASSERT_EQ(tarnd_signal(&d, SIGCONT), 0);
    }
    uint32_t uid = 0;
    EXPECT_TRUE(read_int(told[0], &uid));
    EXPECT_EQ(uid, 4242u) << "the writer read its own change back stale";
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << status_text(st);
    if (later_on_its_way) {
      // Round trips (the daemon looks at its tickets after each request)
      // long past the time after which a ticket not sent is voided.
      for (int i = 0; i < 20; ++i) {
        q = tarn_msg(OP_STAT, DEV, 3);
        ASSERT_EQ(client_call(&d.conn, &q, TARN_CALL_MS), 0);
        usleep(1000);
      }
      EXPECT_EQ(__atomic_load_n(&h->watermark, __ATOMIC_ACQUIRE), later)
          << "a sent ticket was voided before its update arrived";
      ASSERT_EQ(client_send_raw(&d.conn, &m, IPC_REPLY_PAYLOAD, TARN_CALL_MS), 0);
      bool fast;
      EXPECT_EQ(stat_q(&d.conn, 2, &fast).st.uid, 77u) << (fast ? "from the table" : "from the daemon");
    }
    close(told[0]);
    close(told[1]);
  }
}

// A large loaded database is published while the daemon waits for
// requests: until then queries take the round trip, requests meanwhile are
// kept, and afterwards the table answers for every entry.
TEST(read_table, a_large_load_is_published_after_the_announcement) {
  constexpr uint64_t N = 120000;
  std::string text;
  for (uint64_t i = 1; i <= N; ++i)
    text += "dev=803,ino=" + std::to_string(i) + ",mode=100644,uid=" + std::to_string(i % 1000) +
            ",gid=7,nlink=1,rdev=0\n";
  tarnd_proc d;
  tarnd_opts o;
  o.args = {"--foreground", "--load"};
  o.feed_stdin = true;
  o.stdin_data = text;
  ASSERT_TRUE(tarnd_start(&d, o));
  ASSERT_TRUE(tarnd_announce(&d));
  ASSERT_NE(d.conn.shared, nullptr);
  // Changes right away, while the table is filled.
  for (uint64_t ino : {uint64_t{1}, N / 2, N}) send1(&d, chown_msg(ino, 4242));
  bool fast;
  EXPECT_EQ(stat_q(&d.conn, N, &fast).st.uid, 4242u);
  int64_t until = tarn_now_us() + 20000000;
  while (__atomic_load_n(&d.conn.shared->state, __ATOMIC_ACQUIRE) != SHARED_LIVE && tarn_now_us() < until)
    usleep(1000);
  ASSERT_EQ(__atomic_load_n(&d.conn.shared->state, __ATOMIC_ACQUIRE), SHARED_LIVE);
  uint64_t wrong = 0, slow = 0;
  for (uint64_t ino = 1; ino <= N; ino += 7) {
    ipc_msg m = stat_q(&d.conn, ino, &fast);
    slow += !fast;
    uint32_t want = ino == 1 || ino == N / 2 || ino == N ? 4242 : ino % 1000;
    wrong += m.st.uid != want || m.st.gid != (want == 4242 ? 4242u : 7u);
  }
  for (uint64_t ino : {uint64_t{1}, N / 2, N}) wrong += stat_q(&d.conn, ino, &fast).st.uid != 4242;
  EXPECT_EQ(wrong, 0u);
  EXPECT_LT(slow, N / 7 / 10) << "the table hardly answers after the fill";
}

TEST(read_table, identities_that_differ_and_debug_runs_take_the_round_trip) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  const file_ident a{1700000000, 1, IDENT_PRESENT}, b{1700000000, 2, IDENT_PRESENT};
  ipc_msg m = chown_msg(1, 9);
  ASSERT_TRUE(msg_set_ident(&m, a));
  send1(&d, m);
  bool fast;
  ipc_msg q = tarn_msg(OP_STAT, DEV, 1);
  ASSERT_TRUE(msg_set_ident(&q, a));
  // On a busy machine the table may wait for the chown a little longer than
  // a reader waits for it.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(query(&d.conn, q, &fast).st.uid, 9u);
    if (fast) break;
  }
  EXPECT_TRUE(fast);
  // Another inode under the same number: the daemon drops the entry.
  q = tarn_msg(OP_STAT, DEV, 1);
  q.st.uid = 4321;
  ASSERT_TRUE(msg_set_ident(&q, b));
  EXPECT_EQ(query(&d.conn, q, &fast).st.uid, 0u);
  EXPECT_FALSE(fast);

  tarnd_proc g;
  ASSERT_TRUE(tarnd_up(&g, {"--debug"}));
  EXPECT_EQ(g.conn.shared, nullptr) << "under --debug every query reaches the trace";
  EXPECT_EQ(ipc_objects_of(g.key), IPC_REQ | IPC_REPLY | IPC_SEM);
}

TEST(read_table, a_segment_not_made_by_this_user_with_mode_0600_is_not_used) {
  int32_t key = free_key();
  int id = shmget(shared_key_of(key), shared_size_for(16), IPC_CREAT | IPC_EXCL | 0644);
  ASSERT_GE(id, 0);
  ASSERT_GE(msgget(key, IPC_CREAT | 0600), 0);
  ASSERT_GE(msgget(reply_key_of(key), IPC_CREAT | 0600), 0);
  ASSERT_GE(semget(sem_key_of(key), 1, IPC_CREAT | 0600), 0);
  client_conn c;
  EXPECT_EQ(client_open(&c, key), 0);
  EXPECT_EQ(c.shared, nullptr);
  ipc_remove_key(key);
}

// A neighbour who makes the read table's segment of a key before the daemon
// (open to all, or 0600 to itself), with a header that would pass every other
// check: the daemon given that key runs without a table and leaves the
// neighbour's alone, and its clients never read the forgery.
TEST(read_table, a_neighbours_segment_at_the_key_is_neither_used_nor_taken_over) {
  uid_t nuid;
  gid_t ngid;
  if (!tarn_neighbour_user(&nuid, &ngid)) GTEST_SKIP() << "acting as a second user needs root";
  for (int mode : {0666, 0600}) {
    SCOPED_TRACE(mode);
    int32_t key = free_key();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(ngid, ngid, ngid) != 0 ||
          setresuid(nuid, nuid, nuid) != 0)
        _exit(2);
      size_t size = shared_size_for(16);
      int id = shmget(shared_key_of(key), size, IPC_CREAT | IPC_EXCL | mode);
      if (id < 0) _exit(3);
      void* p = shmat(id, nullptr, 0);
      if (p == reinterpret_cast<void*>(-1)) _exit(4);
      shared_header* h = static_cast<shared_header*>(p);
      h->version = SHARED_VERSION;
      h->size = size;
      h->max_slots = 16;
      h->state = SHARED_LIVE;
      __atomic_store_n(&h->magic, SHARED_MAGIC, __ATOMIC_RELEASE);
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the neighbour could not make its segment";
    int squat = shmget(shared_key_of(key), 0, 0);
    ASSERT_GE(squat, 0);
    {
      tarnd_proc d;
      ASSERT_TRUE(tarnd_up(&d, {"--key", std::to_string(key)}));
      EXPECT_EQ(d.conn.shared, nullptr) << "the client attached to the neighbour's segment";
      // Served all the same, by round trips.
      ipc_msg m = chown_msg(7, 4242);
      ASSERT_EQ(client_send(&d.conn, &m, TARN_CALL_MS), 0);
      bool fast = true;
      EXPECT_EQ(stat_q(&d.conn, 7, &fast).st.uid, 4242u);
      EXPECT_FALSE(fast);
      // The daemon's shutdown removes its own objects, not the neighbour's
      // (the fixture's teardown, as root, would remove anything left).
      ASSERT_EQ(tarnd_signal(&d, SIGTERM), 0);
      ASSERT_NE(tarnd_wait(&d), -1);
      shmid_ds ds;
      ASSERT_EQ(shmctl(squat, IPC_STAT, &ds), 0) << "the neighbour's segment was removed";
      EXPECT_EQ(ds.shm_perm.uid, nuid);
      EXPECT_EQ(ds.shm_perm.mode & 0777, static_cast<unsigned>(mode));
    }
    shmctl(squat, IPC_RMID, nullptr);
  }
}

// Messages waiting on the reply queue of `d`.
uint64_t replies_waiting(const tarnd_proc& d) {
  msqid_ds ds;
  if (msgctl(d.conn.reply_queue, IPC_STAT, &ds) != 0) return UINT64_MAX;
  return ds.msg_qnum;
}

// Waits until the reply queue of `d` is empty; false after `ms`.
bool replies_drain(const tarnd_proc& d, int ms) {
  int64_t deadline = tarn_now_ms() + ms;
  while (replies_waiting(d) != 0) {
    if (tarn_now_ms() > deadline) return false;
    tarn_sleep_ms(10);
  }
  return true;
}

// A client stopped (SIGSTOP, Ctrl-Z) with its reply not yet collected: the
// others go on at once and get their own replies; the daemon takes the
// uncollected reply off the queue, and when the client goes on, it fetches
// it and gets its own answer.
TEST(exchange, a_client_stopped_inside_an_exchange_blocks_nobody) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ASSERT_NE(d.conn.shared, nullptr);
  record(&d, DEV, 1, 5, 5, 0100644);
  record(&d, DEV, 2, 6, 6, 0100644);
  int quit[2];
  ASSERT_EQ(pipe(quit), 0);
  // The client's answered calls, counted where the test sees them.
  auto* answered = static_cast<uint64_t*>(
      mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(answered, MAP_FAILED);
  *answered = 0;
  pid_t a = fork();
  ASSERT_GE(a, 0);
  if (a == 0) {
    close(quit[1]);
    fcntl(quit[0], F_SETFL, O_NONBLOCK);
    client_conn c;
    if (client_open(&c, d.key) != 0) _exit(2);
    for (;;) {
      char b;
      if (read(quit[0], &b, 1) >= 0) _exit(0);
      ipc_msg m = tarn_msg(OP_STAT, DEV, 1);
      m.st.uid = 4321;
      if (client_call(&c, &m, 20000) != 0) _exit(3);
      if (m.st.uid != 5 || m.st.ino != 1) _exit(4);  // another client's reply
      __atomic_add_fetch(answered, 1, __ATOMIC_RELEASE);
    }
  }
  close(quit[0]);
  // Stop it until it is caught with its reply on the queue.
  bool caught = false;
  for (int i = 0; i < 2000 && !caught; ++i) {
    usleep(static_cast<useconds_t>(100 + i % 200));
    ASSERT_EQ(kill(a, SIGSTOP), 0);
    int st;
    ASSERT_EQ(waitpid(a, &st, WUNTRACED), a);
    // A round trip of ours is answered after whatever it had sent.
    ipc_msg behind = tarn_msg(OP_STAT, DEV, 2);
    ASSERT_EQ(client_call(&d.conn, &behind, 20000), 0);
    caught = replies_waiting(d) > 0;
    if (!caught) {
      ASSERT_EQ(kill(a, SIGCONT), 0);
    }
  }
  ASSERT_TRUE(caught) << "never stopped with its reply uncollected";
  int64_t t0 = tarn_now_us();
  for (int i = 0; i < 20; ++i) {
    ipc_msg m = tarn_msg(OP_STAT, DEV, 2);
    m.st.uid = 4321;
    ASSERT_EQ(client_call(&d.conn, &m, 20000), 0) << "call " << i;
    EXPECT_EQ(m.st.uid, 6u) << "call " << i << " got another client's reply";
  }
  EXPECT_LT(tarn_now_us() - t0, 10000000) << "the others waited for the stopped client";
  EXPECT_TRUE(replies_drain(d, 5000)) << "the stopped client's reply stayed on the queue";
  // The call it was stopped in has been answered once the count moves on
  // (or it ended, with the status that says why).
  uint64_t before = __atomic_load_n(answered, __ATOMIC_ACQUIRE);
  ASSERT_EQ(kill(a, SIGCONT), 0);
  auto ended = [a] {
    siginfo_t si{};
    return waitid(P_PID, static_cast<id_t>(a), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == a;
  };
  int64_t until = tarn_now_ms() + 20000;
  while (__atomic_load_n(answered, __ATOMIC_ACQUIRE) == before && tarn_now_ms() < until && !ended())
    tarn_sleep_ms(5);
  EXPECT_GT(__atomic_load_n(answered, __ATOMIC_ACQUIRE), before) << "the stopped call never returned";
  ASSERT_EQ(write(quit[1], "q", 1), 1);
  int st;
  ASSERT_EQ(waitpid(a, &st, 0), a);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
      << status_text(st) << " (3: a call failed, 4: a reply that was not its own)";
  close(quit[1]);
  munmap(answered, sizeof(uint64_t));
}

// Many clients making round trips at once all get their own replies, and
// nothing is left on the reply queue.
TEST(exchange, many_clients_at_once_get_their_own_replies) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ASSERT_NE(d.conn.shared, nullptr);
  constexpr int CLIENTS = 24, CALLS = 2000;
  for (int i = 0; i < CLIENTS; ++i) record(&d, DEV, 100 + i, 1000 + i, 1000 + i, 0100644);
  std::vector<pid_t> kids;
  for (int i = 0; i < CLIENTS; ++i) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      client_conn c;
      if (client_open(&c, d.key) != 0) _exit(2);
      for (int k = 0; k < CALLS; ++k) {
        ipc_msg m = tarn_msg(OP_STAT, DEV, 100 + i);
        m.st.uid = 4321;
        if (client_call(&c, &m, 20000) != 0) _exit(3);
        if (m.st.uid != static_cast<uint32_t>(1000 + i)) _exit(4);
      }
      _exit(0);
    }
    kids.push_back(p);
  }
  for (pid_t p : kids) {
    int st;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << status_text(st) << " (3: a call failed, 4: a reply that was not its own)";
  }
  EXPECT_EQ(replies_waiting(d), 0u);
  EXPECT_EQ(__atomic_load_n(&d.conn.shared->reply_mismatches, __ATOMIC_SEQ_CST), 0u);
}
