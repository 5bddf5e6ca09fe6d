// SPDX-License-Identifier: GPL-2.0-or-later
// Waiting with a deadline: the poller behind every bounded wait, and a send
// that gives up when the queue stays full past its timeout.
#include <errno.h>
#include <sched.h>
#include <sys/msg.h>
#include <time.h>

#include "client/internal.h"
#include "ipc/clock.h"

namespace {

constexpr int64_t MAX_SLEEP_NS = 2 * 1000 * 1000;

}  // namespace

poller poll_start(int timeout_ms) {
  int64_t t = monotonic_ns();
  return poller{t, t + static_cast<int64_t>(timeout_ms) * 1000000, 0};
}

bool poll_wait(poller* p) {
  int64_t t = monotonic_ns();
  if (t >= p->deadline) return false;
  if (t - p->start < POLL_SPIN_NS) {
    sched_yield();
    return true;
  }
  p->sleep_ns = p->sleep_ns ? p->sleep_ns * 2 : 20 * 1000;
  if (p->sleep_ns > MAX_SLEEP_NS) p->sleep_ns = MAX_SLEEP_NS;
  int64_t left = p->deadline - t;
  int64_t d = p->sleep_ns < left ? p->sleep_ns : left;
  timespec ts{static_cast<time_t>(d / 1000000000), static_cast<long>(d % 1000000000)};
  nanosleep(&ts, nullptr);
  return true;
}

int send_payload(int queue, const void* msg, size_t len, int timeout_ms) {
  poller p = poll_start(timeout_ms);
  // A full queue takes the daemon a while to drain: sleep in steps at once,
  // since senders that spin on it only contend for its lock with the daemon.
  p.start -= POLL_SPIN_NS;
  for (;;) {
    if (msgsnd(queue, msg, len, IPC_NOWAIT) == 0) return 0;
    int e = errno;
    if (e != EAGAIN && e != EINTR) return e;
    if (!poll_wait(&p)) return ETIMEDOUT;
  }
}

