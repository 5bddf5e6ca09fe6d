// SPDX-License-Identifier: GPL-2.0-or-later
// Signals from outside: which ones end the daemon (cleanly, with a save), and
// that stop/continue leaves it serving.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "ipc/shared_table.h"
#include "persist_util.h"

namespace {

struct sig_case {
  const char* name;
  int sig;  // for the real-time ones: offset from SIGRTMIN, or from SIGRTMAX when negative
  bool realtime;
};

// The real-time limits are resolved when the test runs, as the C library may fix them only then.
// Offset 5 gives SIGRTMIN + 5; -1 gives SIGRTMAX - 1 + 1, which is SIGRTMAX itself.
int number_of(const sig_case& c) {
  if (!c.realtime) return c.sig;
  return c.sig >= 0 ? SIGRTMIN + c.sig : SIGRTMAX + c.sig + 1;
}

class ShutdownSignal : public ::testing::TestWithParam<sig_case> {};

TEST_P(ShutdownSignal, RemovesObjectsSavesAndExitsZero) {
  int sig = number_of(GetParam());
  tarn_temp_dir t;
  std::string s = t / "save";
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug", "--save-file", s}));
  entry e{0x803, 77, 0100644, 3, 4, 1, 0};
  ASSERT_TRUE(put_entry(&d, e));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, sig), 0);
  int st = tarnd_wait(&d);
  ASSERT_NE(st, -1) << "signal " << sig << " did not end the daemon";
  // A signal left to its default action would end the process without an exit, so WIFEXITED tells
  // a handled signal from a fatal one.
  EXPECT_TRUE(WIFEXITED(st)) << "signal " << sig << " killed the daemon (no cleanup)";
  EXPECT_EQ(exit_code(st), 0);
  EXPECT_EQ(ipc_objects_of(d.key), 0);
  EXPECT_EQ(tarn_file_or(s), save_line(e));
  std::string err = tarnd_stderr(&d);
  char want[128];
  snprintf(want, sizeof want, "tarnwick: clearing up message queues and semaphores, signal=%i\n", sig);
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_NE(err.find("tarnwick: saved database in " + s + "\n"), std::string::npos) << err;
}

// The list includes SIGCHLD, SIGURG and SIGWINCH, which a process ignores by default; the daemon
// has to end on them too.
INSTANTIATE_TEST_SUITE_P(
    Signals, ShutdownSignal,
    ::testing::Values(sig_case{"SIGHUP", SIGHUP, false}, sig_case{"SIGINT", SIGINT, false},
                      sig_case{"SIGQUIT", SIGQUIT, false}, sig_case{"SIGILL", SIGILL, false},
                      sig_case{"SIGTRAP", SIGTRAP, false}, sig_case{"SIGABRT", SIGABRT, false},
                      sig_case{"SIGBUS", SIGBUS, false}, sig_case{"SIGFPE", SIGFPE, false},
                      sig_case{"SIGSEGV", SIGSEGV, false}, sig_case{"SIGPIPE", SIGPIPE, false},
                      sig_case{"SIGALRM", SIGALRM, false}, sig_case{"SIGTERM", SIGTERM, false},
                      sig_case{"SIGSTKFLT", SIGSTKFLT, false}, sig_case{"SIGCHLD", SIGCHLD, false},
                      sig_case{"SIGTTIN", SIGTTIN, false}, sig_case{"SIGURG", SIGURG, false},
                      sig_case{"SIGXCPU", SIGXCPU, false}, sig_case{"SIGXFSZ", SIGXFSZ, false},
                      sig_case{"SIGWINCH", SIGWINCH, false}, sig_case{"SIGIO", SIGIO, false},
                      sig_case{"SIGSYS", SIGSYS, false}, sig_case{"SIGRTMIN", 0, true},
                      sig_case{"SIGRTMIN_5", 5, true}, sig_case{"SIGRTMAX", -1, true}),
    [](const auto& i) { return std::string(i.param.name); });

// Unlike send_op() this hands the message back, so the caller can later match its opaque values
// with those of a reply.
ipc_msg stamped(uint32_t op, const entry& e) {
  ipc_msg m = tarn_msg(op, e.dev, e.ino);
  m.st.uid = e.uid;
  m.st.gid = e.gid;
  m.st.mode = e.mode;
  m.st.nlink = e.nlink;
  return m;
}

bool stopped(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string s = tarn_file_or(path, "");
  // The state letter follows the command name in parentheses. That name may itself contain ")", so
  // the last one counts: in "12 (a) b) T" the letter is two characters after it. An unreadable
  // file gives an empty string and thus false.
  size_t p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && (s[p + 2] == 'T' || s[p + 2] == 't');
}

// Requests that come while the daemon is stopped wait for it: on the queue,
// or (`bodies`) the update in the read table beside its ticket, which the
// daemon applies before the query that followed it.
void requests_while_stopped_are_served(bool bodies) {
  tarn_temp_dir t;
  std::string s = t / "save";
  tarnd_proc d;
  setenv(ENV_BODIES, bodies ? "1" : "0", 1);
  bool up = tarnd_up(&d, {"--save-file", s});
  unsetenv(ENV_BODIES);
  ASSERT_TRUE(up);
  entry e{0x803, 5, 0100644, 1, 1, 1, 0};
  ASSERT_TRUE(put_entry(&d, e));
  ASSERT_TRUE(sync_daemon(&d));
  uint64_t taken = d.conn.shared ? d.conn.shared->bodies_taken : 0;

  ASSERT_EQ(tarnd_signal(&d, SIGTSTP), 0);
  int64_t deadline = tarn_now_ms() + 5000;
  while (!stopped(d.daemon_pid) && tarn_now_ms() < deadline) tarn_sleep_ms(5);
  ASSERT_TRUE(stopped(d.daemon_pid));

  entry changed = e;
  changed.uid = 99;
  ipc_msg chown = stamped(OP_CHOWN, changed);
  ASSERT_EQ(client_send(&d.conn, &chown, TARN_CALL_MS), 0);
  ipc_msg st = stamped(OP_STAT, e);
  ASSERT_EQ(client_send(&d.conn, &st, TARN_CALL_MS), 0);
  ipc_msg reply;
  EXPECT_EQ(client_recv_any(&d.conn, &reply, 300), -ENOMSG) << "a stopped daemon answered";
  msqid_ds q;
  ASSERT_EQ(msgctl(d.conn.req_queue, IPC_STAT, &q), 0);
  // With bodies the chown lies in the table, and perhaps a wake beside the
  // query on the queue.
  if (bodies) {
    EXPECT_GE(q.msg_qnum, 1u);
    EXPECT_EQ(d.conn.shared->bodies_taken, taken) << "a stopped daemon took an update";
  } else {
    EXPECT_EQ(q.msg_qnum, 2u);
  }
  EXPECT_TRUE(stopped(d.daemon_pid));
  EXPECT_EQ(tarnd_wait(&d, 0), -1);
  EXPECT_EQ(tarn_file_or(s), "<missing>") << "the stop ran a save";

  ASSERT_EQ(tarnd_signal(&d, SIGCONT), 0);
  ASSERT_GT(client_recv_any(&d.conn, &reply, TARN_CALL_MS), 0);
  EXPECT_EQ(reply.opaque[1], st.opaque[1]);
  EXPECT_EQ(reply.st.uid, 99u);
  if (bodies) {
    EXPECT_EQ(d.conn.shared->bodies_taken, taken + 1);
  }
  EXPECT_EQ(ipc_objects_of(d.key), IPC_ALL);
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarn_file_or(s), save_line(changed));
}

TEST(StopContinue, RequestsQueuedWhileStoppedAreServed) { requests_while_stopped_are_served(false); }

TEST(StopContinue, UpdatesLeftInTheTableWhileStoppedAreServed) { requests_while_stopped_are_served(true); }

}  // namespace
