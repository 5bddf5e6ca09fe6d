// SPDX-License-Identifier: GPL-2.0-or-later
// The supervisor of an environment: its process, the socket on which
// programs that get the filter at their exec hand it over, and that exec
// itself (tarnwick --exec-filtered), which the library runs in place of a
// program it cannot be loaded into.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/environment.h"
#include "supervisor/supervisor.h"
#include "wrapper/wrapper.h"

bool wrap_supervisor_prepare(wrap_supervisor* s) {
  s->sock = supervisor_socket(s->name, sizeof s->name);
  if (s->sock < 0 || pipe2(s->done, O_CLOEXEC) != 0) {
    fprintf(stderr, "tarnwick: no supervisor for static programs (%s); they see the real owners\n",
            strerror(errno));
    if (s->sock >= 0) {
      close(s->sock);
      supervisor_socket_remove(s->name);
    }
    s->sock = -1;
    s->name[0] = '\0';
    return false;
  }
  return true;
}

void wrap_supervisor_name_wrapper() {
  char self[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    unsetenv(ENV_WRAPPER);
    return;
  }
  self[len] = '\0';
  setenv(ENV_WRAPPER, self, 1);
}

void wrap_supervisor_name_socket(const char* name) {
  if (name && *name && getenv(ENV_WRAPPER)) {
    setenv(ENV_SUPERVISOR, name, 1);
    return;
  }
  unsetenv(ENV_SUPERVISOR);
  unsetenv(ENV_WRAPPER);
}

namespace {

bool spawn(wrap_supervisor* s, int listener, int first_conn) {
  if (pipe2(s->alive, O_CLOEXEC) != 0) return false;
  s->pid = supervisor_spawn(listener, first_conn, s->sock, s->done[0], s->alive[1], s->conn,
                            s->unknown_is_real, s->debug);
  close(s->alive[1]);
  s->alive[1] = -1;
  return s->pid > 0;
}

}  // namespace

// Started here, while the wrapper has no thread but this one: the child
// goes on to allocate, lock and start threads, which after a fork is sound
// only from a single-threaded process. Without --syscalls most runs never
// start a program that needs the filter: the process then only waits for
// the first one, and makes its threads and standby after it came.
bool wrap_supervisor_begin(wrap_supervisor* s, int listener, const client_conn* conn,
                      const wrap_options& o) {
  s->conn = conn;
  s->unknown_is_real = o.unknown_is_real;
  s->debug = o.debug;
  if (s->sock < 0 && listener < 0) return true;
  if (s->sock < 0 && pipe2(s->done, O_CLOEXEC) != 0) return false;
  bool ok = spawn(s, listener, -1);
  if (listener >= 0) close(listener);
  return ok;
}

void wrap_supervisor_end(wrap_supervisor* s) {
  if (s->sock >= 0) {
    // A supervisor still waiting for its first program ends at once.
    shutdown(s->sock, SHUT_RDWR);
    close(s->sock);
    supervisor_socket_remove(s->name);
  }
  s->sock = -1;
  if (s->done[0] >= 0) close(s->done[0]);
  s->done[0] = -1;
  if (s->done[1] >= 0) close(s->done[1]);
  s->done[1] = -1;
  // The supervisor, or its standby, holds the other end while it serves.
  if (s->alive[0] >= 0) {
    char byte;
    while (read(s->alive[0], &byte, 1) != 0 && errno == EINTR) {
    }
    close(s->alive[0]);
    s->alive[0] = -1;
  }
  // Its process is reaped with the others, or ends as our orphan.
  s->pid = -1;
}

int exec_filtered(char** argv) {
  const char* path = argv[0];
  char** args = argv + 1;
  int sock = handoff_promised(getenv(ENV_SUPERVISOR));
  if (sock < 0) {
    fprintf(stderr, "tarnwick: the environment's supervisor is gone; %s sees the real owners\n",
            path);
  } else {
    uint64_t cookie = syscall_cookie();
    int listener = syscall_filter_install(cookie);
    if (listener < 0) {
      fprintf(stderr, "tarnwick: cannot install the system-call filter for %s: %s\n", path,
              strerror(errno));
    } else if (handoff_listener(sock, listener) != 0) {
      // Under a filter that nobody serves every covered call would fail.
      fprintf(stderr, "tarnwick: the supervisor did not take the filter of %s\n", path);
      _exit(WRAP_FAILED);
    } else {
      char c[32];
      env_format_cookie(c, sizeof c, cookie);
      setenv(ENV_SYSCALLS, c, 1);
    }
    if (listener >= 0) close(listener);
    close(sock);
  }
  if (const char* held = getenv(ENV_HELD_TRACE)) {
    setenv(ENV_TRACE_NAME, held, 1);
    unsetenv(ENV_HELD_TRACE);
  }
  // The kernel's exec, not the library's: that would send us here again.
  syscall(SYS_execve, path, args, environ);
  int e = errno;
  fprintf(stderr, "tarnwick: cannot run %s: %s\n", path, strerror(e));
  return e == ENOENT ? 127 : 126;
}
