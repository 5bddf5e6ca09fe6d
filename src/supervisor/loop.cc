// SPDX-License-Identifier: GPL-2.0-or-later
// The supervisor's process: it receives each notified call of every filter
// handed to it, answers it, and ends when the wrapper is done and no
// process under any of its filters is left. It runs in a session of its
// own, so that neither the terminal's signals nor the wrapper's death take
// it away from programs that still run.
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "supervisor/internal.h"
#include "supervisor/numbers.h"
#include "supervisor/supervisor.h"

namespace {

struct records {
  std::vector<char> req_area;
  std::vector<char> resp_area;
};

void take_listener(int fd) {
  // The caller and we hand the CPU to each other directly instead of
  // waking through the scheduler (Linux 6.6; older kernels refuse it).
  uint64_t sync_flags = SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP;
  ioctl(fd, SECCOMP_IOCTL_NOTIF_SET_FLAGS, sync_flags);
}

// Answers one notified call of `listener`. False once no process is left
// under that filter.
bool serve_one(supervisor* sv, int listener, records* rec) {
  seccomp_notif* req = reinterpret_cast<seccomp_notif*>(rec->req_area.data());
  seccomp_notif_resp* resp = reinterpret_cast<seccomp_notif_resp*>(rec->resp_area.data());
  memset(rec->req_area.data(), 0, rec->req_area.size());
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
    // The caller went away before we took it, or every process under the
    // filter is gone.
    if (errno == EINTR || errno == ENOENT) {
      pollfd p{listener, POLLIN, 0};
      return !(poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)));
    }
    return false;
  }
  notice n{sv, req, static_cast<pid_t>(req->pid), false};
  n.listener = listener;
  int saved_errno = errno;
  answer ans;
  {
    std::lock_guard<std::mutex> hold(sv->lock);
    ans = dispatch(&n);
    release_mem(&n);
  }
  errno = saved_errno;
  if (n.gone) return true;
  memset(rec->resp_area.data(), 0, rec->resp_area.size());
  resp->id = req->id;
  if (ans.go_on) {
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else if (ans.val < 0) {
    resp->error = static_cast<int32_t>(ans.val);
  } else {
    resp->val = ans.val;
  }
  if (sv->debug) {
    char path[64], comm[32] = "?";
    snprintf(path, sizeof path, "/proc/%d/comm", n.tid);
    if (FILE* f = fopen(path, "re")) {
      if (fgets(comm, sizeof comm, f)) comm[strcspn(comm, "\n")] = '\0';
      fclose(f);
    }
    fprintf(stderr, "tarnwick: pid %d call %d -> %s %ld (%s)\n", n.tid, req->data.nr,
            ans.go_on ? "kernel" : "answered", ans.val, comm);
  }
  // The caller may be gone meanwhile.
  while (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno == EINTR) {
  }
  return true;
}

// A listener handed over on connection `c`, from a program of our own
// user.
void take_connection(supervisor* sv, int c, std::vector<int>* listeners) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid()) {
    // The program installs its filter once we promised to serve it; it
    // hands the listener over at once, so we wait for it here.
    char ready = 'r';
    timeval limit{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    int fd = -1;
    if (write(c, &ready, 1) != 1 || !recv_byte_fd(c, &byte, &fd)) fd = -1;
    if (fd >= 0 && byte == HANDOFF_IN_DOMAIN) {
      std::lock_guard<std::mutex> hold(sv->lock);
      landlock_unseen(sv, cred.pid);
    }
    if (fd >= 0) {
      take_listener(fd);
      listeners->push_back(fd);
      standby_keep(fd);
      char ok = 'k';
      if (write(c, &ok, 1) != 1) {
      }
    }
  }
  close(c);
}

void accept_listener(supervisor* sv, int sock, std::vector<int>* listeners) {
  int c = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) take_connection(sv, c, listeners);
}

}  // namespace

namespace {

// One thread per listener waits on it alone: a poll of one descriptor is
// the cheapest wait, and the caller's wake-up of a poller stays on its own
// CPU (SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP), which epoll's would not. The
// answering itself is one at a time, under the supervisor's lock.
struct listener_thread {
  supervisor* sv;
  int fd;
  int wake;  // written when the listener is done with
  size_t notif_size, resp_size;
};

void* listen_on(void* arg) {
  listener_thread* t = static_cast<listener_thread*>(arg);
  records rec;
  rec.req_area.resize(t->notif_size);
  rec.resp_area.resize(t->resp_size);
  take_listener(t->fd);
  for (;;) {
    pollfd p{t->fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!(p.revents & POLLIN)) break;
    if (!serve_one(t->sv, t->fd, &rec)) break;
  }
  close(t->fd);
  char byte = 'x';
  if (write(t->wake, &byte, 1) != 1) {
  }
  delete t;
  return nullptr;
}

}  // namespace

void serve(supervisor* sv, std::vector<int> listeners, int sock, int done) {
  // The kernel's records may be larger than these headers' ones.
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  size_t notif_size = std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  size_t resp_size = std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return;
  size_t live = 0;
  auto start = [&](int fd) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    auto* t = new listener_thread{sv, fd, wake[1], notif_size, resp_size};
    if (pthread_create(&th, &attr, listen_on, t) == 0) {
      ++live;
    } else {
      delete t;
      close(fd);
    }
    pthread_attr_destroy(&attr);
  };
  for (int l : listeners) start(l);
  // The wrapper shuts the socket down at its end (it shares it with us):
  // from then on nothing more comes on it.
  int accepting = sock;
  for (;;) {
    if (done < 0 && live == 0) break;
    pollfd fds[3] = {{wake[0], POLLIN, 0}, {accepting, POLLIN, 0}, {done, POLLIN, 0}};
    bool waiting;
    {
      std::lock_guard<std::mutex> hold(sv->lock);
      waiting = pending_any(sv);
    }
    // Changes wait for their callers' calls to end: look again shortly when
    // no call comes meanwhile.
    int k = poll(fds, 3, waiting ? 1 : -1);
    if (k < 0 && errno != EINTR) break;
    if (k <= 0) {
      std::lock_guard<std::mutex> hold(sv->lock);
      pending_settle(sv, 0);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      char gone[64];
      ssize_t n = read(wake[0], gone, sizeof gone);
      if (n > 0) live -= static_cast<size_t>(n);
    }
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      accepting = -1;
    } else if (fds[1].revents & POLLIN) {
      std::vector<int> taken;
      accept_listener(sv, sock, &taken);
      for (int l : taken) start(l);
    }
    if (done >= 0 && fds[2].revents) {
      // The wrapper is done (or gone): no new command will come.
      close(done);
      done = -1;
    }
  }
  // No promise to serve is given from now on: a program that connected
  // meanwhile runs without the filter.
  close(sock);
  std::lock_guard<std::mutex> hold(sv->lock);
  pending_settle(sv, 0);
}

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
