// SPDX-License-Identifier: GPL-2.0-or-later
// chroot. In the run's user namespace the kernel makes it; the programs
// started inside the new root cannot load this library from its path
// outside. Where the new root has a /proc, the dynamically linked programs
// inside load it through a descriptor of its file that every program
// inherits (see env.cc), and only a program that it cannot reach (a static
// one, one started after that descriptor was closed) goes under the
// system-call filter, as it is started (static_exec.cc). Where it has none,
// the process goes under the filter at once, which follows it and its
// children across every exec, and hands it to the environment's
// supervisor; its own calls stay this library's.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/filter.h"
#include "ipc/environment.h"
#include "preload/tarnwick.h"

TW_DECLARE_REAL(chroot);

namespace {

bool self_status(struct stat* st) {
  const char* self = tw_self_file();
  return self && tw_sys_fstatat(AT_FDCWD, self, st, 0) == 0;
}

uint64_t fresh_cookie() {
  uint64_t c = 0;
  while (!c && getrandom(&c, sizeof c, 0) == static_cast<ssize_t>(sizeof c)) {
  }
  return c ? c : 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(getpid());
}

// The environment's socket is a name in the file system, which the new root
// may not show: a process that will leave the library's reach connects to
// it before the chroot. Where the library's file is at its place inside the
// new root too, nothing is needed (-1), as for a process already under the
// filter.
int connect_ahead(const char* path, const struct stat* self_before) {
  if (tw_state_now() == TW_SYSCALLS) return -1;
  const char* name = tw_env(ENV_SUPERVISOR);
  if (!name) return -1;
  const char* self = tw_self_file();
  char inside[PATH_MAX];
  struct stat st;
  if (self_before && self &&
      snprintf(inside, sizeof inside, "%s/%s", path, self) < static_cast<int>(sizeof inside) &&
      tw_sys_fstatat(AT_FDCWD, inside, &st, 0) == 0 && st.st_dev == self_before->st_dev &&
      st.st_ino == self_before->st_ino)
    return -1;
  return handoff_connect(name);
}

}  // namespace

uint64_t tw_install_filter(const char* path, int sock) {
  if (sock < 0) sock = handoff_connect(tw_env(ENV_SUPERVISOR));
  if (sock >= 0 && handoff_ready(sock) != 0) {
    close(sock);
    sock = -1;
  }
  if (sock < 0) {
    fprintf(stderr, "tarnwick: the environment's supervisor is gone; programs inside %s see the real owners\n",
            path);
    return 0;
  }
  uint64_t cookie = fresh_cookie();
  int listener = filter_install(cookie, true);
  if (listener < 0) {
    fprintf(stderr, "tarnwick: cannot install the system-call filter inside %s: %s; its programs see the real owners\n",
            path, strerror(errno));
    close(sock);
    return 0;
  }
  if (handoff_listener(sock, listener) != 0) {
    // Under a filter that nobody serves every covered call would fail.
    fprintf(stderr, "tarnwick: the supervisor did not take the filter of the process in %s\n", path);
    _exit(125);
  }
  close(listener);
  close(sock);
  return cookie;
}

// A process already under the filter (--syscalls, a program given the
// filter) keeps it.
void tw_go_under_filter(const char* path, int sock) {
  if (tw_state_now() == TW_SYSCALLS) {
    tw_env_out_of_reach(tw_cookie);
    return;
  }
  uint64_t cookie = tw_install_filter(path, sock);
  if (!cookie) return;
  tw_enter_filter(cookie);
  tw_env_out_of_reach(cookie);
}

TW_EXPORT int chroot(const char* path) {
  if (!tw_active()) return REAL(chroot)(path);
  int saved = errno;
  struct stat before, after;
  bool had = self_status(&before);
  tw_env_keep_library();
  tw_devices_keep();
  int sock = tw_state_now() != TW_SYSCALLS && tw_env_kept_reaches_in(path)
                 ? -1
                 : connect_ahead(path, had ? &before : nullptr);
  int r = REAL(chroot)(path);
  if (r != 0) {
    int e = errno;
    if (sock >= 0) close(sock);
    tw_env_drop_library();
    const char* why = e == EPERM ? tw_env(ENV_NO_NAMESPACE) : nullptr;
    if (why) fprintf(stderr, "tarnwick: chroot %s: %s (%s)\n", path, strerror(e), why);
    errno = e;
    return r;
  }
  // Still in reach: a chroot to "/", or to a tree that holds the library at
  // the same place.
  if (!(had && self_status(&after) && after.st_dev == before.st_dev &&
        after.st_ino == before.st_ino)) {
    if (tw_state_now() != TW_SYSCALLS && tw_env_kept_reaches()) {
      // The programs inside load the library through the kept descriptor:
      // the filter, whose installation and hand-over cost more than the
      // start of a small program, waits for one that it cannot reach.
      if (sock >= 0) close(sock);
      tw_env_followed_by_kept();
    } else {
      tw_go_under_filter(path, sock);
    }
  } else {
    if (sock >= 0) close(sock);
    tw_env_drop_library();
  }
  errno = saved;
  return 0;
}
