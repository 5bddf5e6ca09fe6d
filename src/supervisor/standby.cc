// SPDX-License-Identifier: GPL-2.0-or-later
// The supervisor's standby: a second process that holds every listener and
// waits. Should the supervisor be killed, the standby serves in its place
// (the invented ids of the processes start again from what they were when
// it was made); when the supervisor ends as planned, so does the standby.
// Killing both leaves the kernel's own answer, ENOSYS, to every covered
// call.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "supervisor/internal.h"
#include "supervisor/supervisor.h"

namespace {

int to_standby = -1;

constexpr char BYTE_BYE = 'b';

// What the supervisor sent: a listener (*fd set), its farewell, or nothing
// more (it is gone).
enum class word { listener, bye, gone };

word hear(int ctl, int* fd) {
  char byte = 0;
  if (!recv_byte_fd(ctl, &byte, fd)) return word::gone;
  if (byte == BYTE_BYE) return word::bye;
  return *fd >= 0 ? word::listener : word::gone;
}

[[noreturn]] void stand_by(supervisor* sv, std::vector<int> listeners, int sock, int done,
                           int ctl) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back(pollfd{ctl, POLLIN, 0});
    // Nothing is read from the listeners here: only their end is seen.
    for (int l : listeners) fds.push_back(pollfd{l, 0, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    std::vector<int> kept;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) close(fds[i].fd);
      else kept.push_back(fds[i].fd);
    }
    listeners.swap(kept);
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    int fd = -1;
    word w = hear(ctl, &fd);
    if (w == word::listener) {
      listeners.push_back(fd);
      continue;
    }
    if (w == word::bye) _exit(0);
    close(ctl);
    fprintf(stderr, "tarnwick: the system-call supervisor is gone; its standby serves now\n");
    // What the supervisor changed since this copy was made is lost: nobody
    // may keep the ids it was told.
    ids_may_change(sv);
    serve(sv, listeners, sock, done);
    _exit(0);
  }
}

}  // namespace

void standby_start(supervisor* sv, const std::vector<int>& listeners, int sock, int done) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    stand_by(sv, listeners, sock, done, pair[1]);
  }
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    return;
  }
  to_standby = pair[0];
}

void standby_keep(int listener) {
  if (to_standby >= 0 && send_fd(to_standby, listener) != 0) {
    close(to_standby);
    to_standby = -1;
  }
}

void standby_release() {
  if (to_standby < 0) return;
  char bye = BYTE_BYE;
  if (send(to_standby, &bye, 1, MSG_NOSIGNAL) != 1) {
  }
  close(to_standby);
  to_standby = -1;
}
