// SPDX-License-Identifier: GPL-2.0-or-later
// The run's cookie, and the filter's installation in the command's process
// (the program itself is the client's, client/filter.h, which the library
// installs too).
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "supervisor/supervisor.h"

uint64_t syscall_cookie() {
  uint64_t c = 0;
  while (c == 0) {
    if (getentropy(&c, sizeof c) != 0) {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      c = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(getpid());
    }
  }
  return c;
}

int syscall_filter_install(uint64_t cookie) {
  // no_new_privs for the whole run, as documented for --syscalls.
  return filter_install(cookie, false);
}
