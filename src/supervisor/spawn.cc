// SPDX-License-Identifier: GPL-2.0-or-later
// The supervisor's process made: forked from the wrapper, in a session of its
// own, with only its own descriptors, waiting for the first program's filter
// before anything else is made.
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "supervisor/internal.h"
#include "supervisor/supervisor.h"

namespace {

const char* env_lookup(const char* name) { return getenv(name); }

// The first program that hands us its filter, before anything of ours is
// made; -1 when the wrapper is done (or gone) first.
int first_connection(int sock, int done) {
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {done, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) return -1;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) return -1;
  }
}

// Whether a filter's received calls wait out every signal but a fatal one
// (SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV), found by asking the kernel: it
// checks the flags before it reads the program, so a kernel that knows the
// flag fails on the null program with EFAULT and installs nothing.
bool calls_wait() {
  constexpr unsigned long WAIT_KILLABLE_RECV = 1UL << 5;
  long r = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                   SECCOMP_FILTER_FLAG_NEW_LISTENER | WAIT_KILLABLE_RECV, nullptr);
  return r < 0 && errno == EFAULT;
}

// Keeps only the descriptors the supervisor works with: an inherited lock
// or pipe end would outlive the wrapper with us.
void close_others(int* keep, int count) {
  std::sort(keep, keep + count);
  unsigned from = 3;
  for (int i = 0; i < count; ++i) {
    if (keep[i] < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(keep[i]) > from) close_range(from, static_cast<unsigned>(keep[i]) - 1, 0);
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  close_range(from, ~0U, 0);
}

}  // namespace

pid_t supervisor_spawn(int listener, int first_conn, int sock, int done, int alive,
                       const client_conn* conn, bool unknown_is_real, bool debug) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
  }
  int keep[] = {listener, first_conn, sock, done, alive};
  close_others(keep, 5);
  if (listener < 0 && first_conn < 0 && (first_conn = first_connection(sock, done)) < 0) _exit(0);
  // Files made for a caller get the caller's umask, applied by hand; and we
  // hold no directory that someone may want to unmount.
  umask(0);
  if (chdir("/") != 0) {
  }
  // Every thread of a busy run holds its descriptors with us for a while.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  static supervisor the_supervisor;
  supervisor* sv = &the_supervisor;
  sv->conn = conn;
  // The run's settings, as the library reads them from its environment.
  sv->session.settings = client_settings_read(env_lookup);
  sv->session.settings.key = conn->key;
  sv->session.settings.key_valid = true;
  sv->session.settings.unknown_is_real = unknown_is_real;
  sv->session.who = "tarnwick";
  sv->session.report_once = true;
  sv->debug = debug;
  sv->calls_wait = calls_wait();
  std::vector<int> listeners;
  if (listener >= 0) listeners.push_back(listener);
  if (first_conn >= 0) take_connection(sv, first_conn, &listeners);
  // A standby takes over should we be killed: a program under the filter
  // would otherwise get ENOSYS from every covered call, ids included.
  standby_start(sv, listeners, sock, done);
  serve(sv, listeners, sock, done);
  standby_release();
  _exit(0);
}
