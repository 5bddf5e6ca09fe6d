// SPDX-License-Identifier: GPL-2.0-or-later
// A fault of the daemon's own must end it at once, wherever it happens, and
// by the fault's own signal: a handler that only took note of it would return
// into the faulting instruction for ever, and one that ended with status 0
// would pass for a clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "daemon/daemon.h"
#include "daemon/signals.h"

namespace {

// Runs `fault` in a child that has the daemon's dispositions and is outside
// the wait window; returns its wait status, or -1 when it did not end within
// five seconds.
int status_after(void (*fault)()) {
  pid_t pid = fork();
  if (pid == 0) {
    rlimit no_core{0, 0};  // the fault is wanted; its core file is not
    setrlimit(RLIMIT_CORE, &no_core);
    static daemon_state d;
    install_signal_dispositions(d);
    fault();
    _exit(99);  // the fault did not happen
  }
  for (int i = 0; i < 500; ++i) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) return st;
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

void null_write() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

void call_abort() { abort(); }

struct fault_case {
  const char* name;
  void (*fault)();
  int sig;
};

TEST(fault_signals, end_the_daemon_by_their_own_signal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime takes faults itself";
#endif
  const fault_case cases[] = {{"SIGSEGV from a bad write", null_write, SIGSEGV},
                              {"SIGABRT from abort()", call_abort, SIGABRT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int st = status_after(c.fault);
    ASSERT_NE(st, -1) << "the daemon went on faulting";
    ASSERT_TRUE(WIFSIGNALED(st)) << "exited with status " << WEXITSTATUS(st);
    EXPECT_EQ(WTERMSIG(st), c.sig);
  }
}

}  // namespace
