// SPDX-License-Identifier: GPL-2.0-or-later
// The floor of one seccomp notification on this machine: a filter that
// sends getppid to a listener, and a thread that answers at once, as the
// supervisor's listener threads wait (poll, then receive). What a notified
// call costs beyond it is the supervisor's own work.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif

namespace {

int listener = -1;

void* answer(void*) {
  uint64_t sync = 1;  // SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, sync);
  seccomp_notif req;
  seccomp_notif_resp resp;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;
    memset(&req, 0, sizeof req);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
    memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }
  return nullptr;
}

}  // namespace

// Microseconds per notified call, measured in a child (the filter stays
// with it), or a negative number when the kernel refuses.
double notify_floor_us(int calls) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog prog{4, code};
    double us = -1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        (listener = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                             SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog))) >= 0) {
      pthread_t t;
      pthread_create(&t, nullptr, answer, nullptr);
      syscall(SYS_getppid);
      timespec a, b;
      clock_gettime(CLOCK_MONOTONIC, &a);
      for (int i = 0; i < calls; ++i) syscall(SYS_getppid);
      clock_gettime(CLOCK_MONOTONIC, &b);
      us = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / calls / 1000.0;
    }
    if (write(out[1], &us, sizeof us) != sizeof us) _exit(1);
    _exit(0);
  }
  close(out[1]);
  double us = -1;
  if (pid < 0 || read(out[0], &us, sizeof us) != sizeof us) us = -1;
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return us;
}
