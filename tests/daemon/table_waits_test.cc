// SPDX-License-Identifier: GPL-2.0-or-later
// Readers of the read table and the updates still on their way: a reader
// waits only for those about its own file, and never misses one of them.
// Writers and readers are separate processes here, as in an environment.
#include <sys/wait.h>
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
ipc_msg stat_q(const client_conn* c, uint64_t ino, bool* fast) {
  ipc_msg m = tarn_msg(OP_STAT, DEV, ino);
  m.st.uid = m.st.gid = 4321;
  m.st.mode = 07777;
  *fast = client_read_table(c, &m);
  if (!*fast) {
    EXPECT_EQ(client_call(c, &m, TARN_CALL_MS), 0);
  }
  return m;
}

bool read_int(int fd, uint32_t* v) { return read(fd, v, sizeof *v) == static_cast<ssize_t>(sizeof *v); }

}  // namespace

// A writer that reads right after its own sends: the file it just changed
// always shows the change, whether its own later updates of other files are
// still on their way or not, and so does a file another process changed
// before telling it so.
TEST(read_table, a_writer_sees_its_own_change_at_once_and_another_writers_too) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ASSERT_NE(d.conn.shared, nullptr);
  constexpr uint32_t ROUNDS = 3000;
  int to_reader[2];
  ASSERT_EQ(pipe(to_reader), 0);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The other writer changes file 900 and then says which value it sent.
    client_conn c;
    if (client_open(&c, d.key) != 0) _exit(2);
    for (uint32_t i = 1; i <= ROUNDS; ++i) {
      ipc_msg m = chown_msg(900, i);
      if (client_send(&c, &m, TARN_CALL_MS) != 0) _exit(3);
      if (write(to_reader[1], &i, sizeof i) != sizeof i) _exit(4);
    }
    _exit(0);
  }
  close(to_reader[1]);
  uint32_t stale = 0, fast_answers = 0, other_seen = 0;
  std::string first;
  // Reads `ino` and checks its owner.
  auto check = [&](uint32_t round, const char* what, uint64_t ino, uint32_t want) {
    bool fast = false;
    uint32_t got = stat_q(&d.conn, ino, &fast).st.uid;
    fast_answers += fast;
    if (got != want && ++stale == 1)
      first = "round " + std::to_string(round) + ", " + what + ": uid " + std::to_string(got) + " for " +
              std::to_string(want) + (fast ? " from the table" : " from the daemon");
  };
  for (uint32_t i = 1; i <= ROUNDS; ++i) {
    // Two files changed in a row; each read right after, the first one
    // while the second one's update may still be on its way.
    uint64_t a = 200 + (i % 5) * 2, b = a + 1;
    ipc_msg ma = chown_msg(a, i), mb = chown_msg(b, i + 7);
    ASSERT_EQ(client_send(&d.conn, &ma, TARN_CALL_MS), 0);
    check(i, "own file, at once", a, i);
    ASSERT_EQ(client_send(&d.conn, &mb, TARN_CALL_MS), 0);
    check(i, "own earlier file", a, i);
    check(i, "own later file", b, i + 7);
    uint32_t sent;
    if (other_seen < ROUNDS && read_int(to_reader[0], &sent)) {
      other_seen = sent;
      bool fast = false;
      uint32_t got = stat_q(&d.conn, 900, &fast).st.uid;
      // Later sends of the other writer may be in already: never an older one.
      if (got < sent && ++stale == 1)
        first = "round " + std::to_string(i) + ", the other writer's file: uid " + std::to_string(got) +
                " after it sent " + std::to_string(sent);
    }
  }
  EXPECT_EQ(stale, 0u) << first;
  EXPECT_GT(fast_answers, ROUNDS) << "the table hardly answered: the test proves little";
  int st;
  ASSERT_EQ(waitpid(other, &st, 0), other);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << status_text(st);
  close(to_reader[0]);
}
