// SPDX-License-Identifier: GPL-2.0-or-later
// The run's own user, mount and PID namespace. An ordinary user may make a
// user namespace in which the kernel maps their own uid and gid to 0 and
// allows chroot and mounts; every other id, mode and device stays the
// daemon's. It is made for the whole run, by the command's first process:
// tools mount in one process and chroot in another (mmdebstrap, debootstrap),
// and a static program or a process under the filter could not be moved
// into a namespace later.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "wrapper/wrapper.h"

namespace {

// The relays take no signal of the wrapper's: it signals every process of
// the run itself, and they stay until the run is over.
void ignore_run_signals() {
  struct sigaction a {};
  a.sa_handler = SIG_IGN;
  sigemptyset(&a.sa_mask);
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &a, nullptr);
}

bool write_file(const char* path, const char* text, std::string* why) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  ssize_t len = static_cast<ssize_t>(strlen(text));
  ssize_t n = fd < 0 ? -1 : write(fd, text, static_cast<size_t>(len));
  int e = errno;
  if (fd >= 0) close(fd);
  if (n == len) return true;
  *why = std::string("cannot write ") + path + ": " + strerror(n < 0 ? e : EIO);
  return false;
}

// Outside the PID namespace: passes the command's status on as our own, so
// that the wrapper sees it as it would see the command's.
[[noreturn]] void relay_status(pid_t init, int status_fd) {
  ignore_run_signals();
  int wstatus = 0;
  ssize_t got;
  do {
    got = read(status_fd, &wstatus, sizeof wstatus);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof wstatus)) {
    // The init ended before it could say.
    while (waitpid(init, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    signal(sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    kill(getpid(), sig);
  }
  _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WRAP_FAILED);
}

// Once the process outside has the status, the init waits for it to be
// gone: the last of them to end takes the namespaces down, which is slow,
// and the wrapper waits only for the one outside.
void outlive(int relay) {
  if (relay < 0) return;
  pollfd p{relay, POLLIN, 0};
  while (poll(&p, 1, 1000) < 0 && errno == EINTR) {
  }
}

// The namespace's first process: reaps every orphan, tells the status of the
// command, and ends once the command and every other process have ended
// (the wrapper ends them), or at the wrapper's word, taking what is left
// with it. `relay`: the process outside, to outlive (-1: none).
[[noreturn]] void init_loop(pid_t command, int status_fd, int release, int relay) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  bool command_done = false, released = false, wrapper_gone = false;
  for (;;) {
    for (;;) {
      int wstatus;
      pid_t who = waitpid(-1, &wstatus, WNOHANG);
      if (who <= 0) {
        if (who < 0 && errno == ECHILD && command_done) {
          outlive(relay);
          _exit(0);
        }
        break;
      }
      if (who == command) {
        command_done = true;
        ssize_t n;
        do {
          n = write(status_fd, &wstatus, sizeof wstatus);
        } while (n < 0 && errno == EINTR);
        close(status_fd);
        status_fd = -1;
      }
    }
    if (released) _exit(0);
    pollfd p[2] = {{sfd, POLLIN, 0}, {wrapper_gone ? -1 : release, POLLIN, 0}};
    if (poll(p, 2, sfd < 0 ? 100 : -1) < 0 && errno != EINTR) _exit(WRAP_FAILED);
    if (p[0].revents) {
      signalfd_siginfo si;
      while (read(sfd, &si, sizeof si) > 0) {
      }
    }
    if (p[1].revents) {
      char byte;
      ssize_t n = read(release, &byte, 1);
      if (n == 1) released = true;
      if (n == 0) wrapper_gone = true;
    }
  }
}

}  // namespace

void close_all_but(int a, int b, int c) {
  int keep[3] = {a, b, c};
  std::sort(keep, keep + 3);
  unsigned from = 3;
  for (int k : keep) {
    if (k < 3) continue;
    if (static_cast<unsigned>(k) > from) close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  close_range(from, ~0U, 0);
}

bool namespace_enter(int release, std::string* why) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) {
    *why = std::string("unprivileged user namespaces are refused here: ") + strerror(errno);
    return false;
  }
  // From here on there is no way back: a failure ends the run.
  char map[64];
  snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
  std::string fail;
  bool ok = write_file("/proc/self/uid_map", map, &fail);
  // Without setgroups denied an unprivileged process may not map its group.
  if (ok && access("/proc/self/setgroups", F_OK) == 0)
    ok = write_file("/proc/self/setgroups", "deny", &fail);
  snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
  if (ok) ok = write_file("/proc/self/gid_map", map, &fail);
  // Mounts made inside stay inside: the kernel makes every shared mount of
  // a copy owned by a less privileged user namespace receive only.
  int status[2];
  if (ok && pipe2(status, O_CLOEXEC) != 0) {
    fail = std::string("pipe: ") + strerror(errno);
    ok = false;
  }
  if (!ok) {
    fprintf(stderr, "tarnwick: cannot set up the run's user namespace: %s\n", fail.c_str());
    _exit(WRAP_FAILED);
  }
  // The process outside, for the init to outlive (none where the kernel has
  // no process descriptors: the init then ends when it is done).
  int relay = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  pid_t init = fork();
  if (init < 0) {
    fprintf(stderr, "tarnwick: fork: %s\n", strerror(errno));
    _exit(WRAP_FAILED);
  }
  if (init > 0) {
    // The wrapper's to know: once the command has ended, an init without
    // children is about to end by itself, and is not waited for.
    int32_t number = init;
    while (send(release, &number, sizeof number, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    close_all_but(status[0], -1);
    relay_status(init, status[0]);
  }
  close(status[0]);
  // The namespace's own /proc, so that a process's id and its /proc entry
  // agree.
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    fprintf(stderr, "tarnwick: cannot mount /proc for the run's PID namespace (%s); /proc shows the host's process ids\n",
            strerror(errno));
  // mount(8) records userspace options (x-*) in /run/mount/utab, which is
  // real root's file: the run gets an empty one of its own instead, and the
  // host's stays as it was.
  struct stat run_mount;
  if (stat("/run/mount", &run_mount) == 0 && S_ISDIR(run_mount.st_mode) &&
      mount("tmpfs", "/run/mount", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755") != 0)
    fprintf(stderr, "tarnwick: cannot mount the run's own /run/mount (%s); mounts with x-* options fail\n",
            strerror(errno));
  pid_t command = fork();
  if (command < 0) {
    fprintf(stderr, "tarnwick: fork: %s\n", strerror(errno));
    _exit(WRAP_FAILED);
  }
  if (command > 0) {
    close_all_but(status[1], release, relay);
    ignore_run_signals();
    init_loop(command, status[1], release, relay);
  }
  close(status[1]);
  close(release);
  if (relay >= 0) close(relay);
  return true;
}

void namespace_release(int release) {
  if (release < 0) return;
  char byte = 'x';
  // The init may be gone already.
  while (send(release, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}
