// The supervisor's thread: it receives each notified call, answers it, and
// ends when every process under the filter is gone.
#include <errno.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "supervisor/internal.h"
#include "supervisor/numbers.h"
#include "supervisor/supervisor.h"

namespace {

void* supervise(void* arg) {
  supervisor* sv = static_cast<supervisor*>(arg);
  // Our own working directory and umask: files made for a caller get the
  // caller's umask, applied by hand.
  if (unshare(CLONE_FS) == 0) umask(0);
  // The kernel's records may be larger than these headers' ones.
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return nullptr;
  std::vector<char> req_area(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> resp_area(
      std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  seccomp_notif* req = reinterpret_cast<seccomp_notif*>(req_area.data());
  seccomp_notif_resp* resp = reinterpret_cast<seccomp_notif_resp*>(resp_area.data());
  // The caller and this thread hand the CPU to each other directly instead
  // of waking through the scheduler (Linux 6.6; older kernels refuse it).
  uint64_t sync_flags = SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP;
  ioctl(sv->listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, sync_flags);
  for (;;) {
    if (pending_any(sv)) {
      // Changes wait for their callers' calls to end: look again shortly
      // when no call comes meanwhile.
      pollfd p{sv->listener, POLLIN, 0};
      int k = poll(&p, 1, 1);
      if (k == 0 || (k == 1 && !(p.revents & POLLIN))) {
        pending_settle(sv, 0);
        if (k == 0) continue;
      }
    }
    memset(req_area.data(), 0, req_area.size());
    if (ioctl(sv->listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR) continue;
      if (errno != ENOENT) break;
      // The caller went away before we took it, or every process under the
      // filter is gone.
      pollfd p{sv->listener, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) break;
      continue;
    }
    notice n{sv, req, static_cast<pid_t>(req->pid), false};
    int saved_errno = errno;
    answer ans = dispatch(&n);
    release_mem(&n);
    errno = saved_errno;
    if (n.gone) continue;
    memset(resp_area.data(), 0, resp_area.size());
    resp->id = req->id;
    if (ans.go_on) {
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (ans.val < 0) {
      resp->error = static_cast<int32_t>(ans.val);
    } else {
      resp->val = ans.val;
    }
    if (sv->debug)
      fprintf(stderr, "tarnwick: pid %d call %d -> %s %ld\n", n.tid, req->data.nr,
              ans.go_on ? "kernel" : "answered", ans.val);
    // The caller may be gone meanwhile.
    while (ioctl(sv->listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno == EINTR) {
    }
  }
  pending_settle(sv, 0);
  close(sv->listener);
  return nullptr;
}

const char* env_lookup(const char* name) { return getenv(name); }

}  // namespace

bool supervisor_start(int listener, const client_conn* conn, bool unknown_is_real, bool debug) {
  // One per wrapper; it lives until the process ends.
  static supervisor the_supervisor;
  supervisor* sv = &the_supervisor;
  sv->listener = listener;
  sv->conn = conn;
  // The run's settings, as the library reads them from its environment.
  sv->session.settings = client_settings_read(env_lookup);
  sv->session.settings.key = conn->key;
  sv->session.settings.key_valid = true;
  sv->session.settings.unknown_is_real = unknown_is_real;
  sv->session.who = "tarnwick";
  sv->session.report_once = true;
  sv->debug = debug;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Signals are the main thread's business.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t t;
  int e = pthread_create(&t, &attr, supervise, sv);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return e == 0;
}
