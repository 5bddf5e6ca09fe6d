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
#include <atomic>
#include <condition_variable>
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

// Receives one notified call of `listener`: 1, 0 when there was none
// after all, -1 once no process is left under that filter.
int receive_one(int listener, records* rec) {
  seccomp_notif* req = reinterpret_cast<seccomp_notif*>(rec->req_area.data());
  memset(rec->req_area.data(), 0, rec->req_area.size());
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) == 0) return 1;
  // The caller went away before we took it, or every process under the
  // filter is gone.
  if (errno == EINTR || errno == ENOENT) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? -1 : 0;
  }
  return -1;
}

// Answers the call that receive_one took.
void answer_one(supervisor* sv, int listener, records* rec) {
  seccomp_notif* req = reinterpret_cast<seccomp_notif*>(rec->req_area.data());
  seccomp_notif_resp* resp = reinterpret_cast<seccomp_notif_resp*>(rec->resp_area.data());
  notice n{sv, req, static_cast<pid_t>(req->pid), false};
  n.listener = listener;
  int saved_errno = errno;
  answer ans;
  {
    std::unique_lock<std::mutex> hold(sv->lock);
    n.hold = &hold;
    ans = dispatch(&n);
    release_mem(&n);
  }
  errno = saved_errno;
  if (n.gone) return;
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
}

}  // namespace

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

namespace {


void accept_listener(supervisor* sv, int sock, std::vector<int>* listeners) {
  int c = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) take_connection(sv, c, listeners);
}

}  // namespace

namespace {

// The threads of one listener. One of them at a time has the turn: it
// alone waits on the listener (a poll of one descriptor is the cheapest
// wait, and the caller's wake-up of a poller stays on its own CPU,
// SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP, which epoll's would not) and answers
// what it receives, then waits again. A call that takes longer than a
// moment (a daemon that is stopped, a slow file system) loses the turn to
// another thread, made when none is idle, so that the other callers are
// served meanwhile; the thread goes idle once its call is answered. Handing
// the turn on only then costs the common call nothing.
struct listener_pool {
  supervisor* sv;
  int fd;
  int wake;  // written when the listener is done with
  size_t notif_size, resp_size;
  // The turn: its thread's number (high half), the count of calls taken
  // with it, and whether one is being answered (bit 0).
  std::atomic<uint64_t> turn{0};
  std::mutex m;  // the rest, and every change of the turn by another thread
  std::condition_variable cv;
  int threads = 0;
  uint32_t next_id = 1;
  std::vector<uint32_t> idle;
  bool closed = false;
  uint64_t seen = 0;  // the turn as the watch last saw it
};

constexpr uint64_t BUSY = 1;
constexpr uint64_t COUNT = 0xfffffffeULL;  // the count, in the low half
constexpr int POOL_THREADS_MAX = 64;
uint32_t turn_owner(uint64_t t) { return static_cast<uint32_t>(t >> 32); }
uint64_t turn_of(uint32_t owner, uint64_t count_busy) { return (static_cast<uint64_t>(owner) << 32) | count_busy; }

struct pool_thread {
  listener_pool* pool;
  uint32_t id;
};

void* serve_pool(void* arg);

// Starts thread `id` of the pool (its lock held). False when it could not.
bool pool_start(listener_pool* p, uint32_t id) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  auto* t = new pool_thread{p, id};
  bool ok = pthread_create(&th, &attr, serve_pool, t) == 0;
  if (ok) ++p->threads;
  else delete t;
  pthread_attr_destroy(&attr);
  return ok;
}

// The pools, for the watch that hands on the turn of a call that takes long.
std::mutex pools_lock;
std::vector<listener_pool*> pools;

void* watch_pools(void*) {
  int quiet = 0;
  for (;;) {
    // Every 2 ms while calls come; ten times a second after a second
    // without any.
    timespec gap{0, quiet >= 500 ? 100000000L : 2000000L};
    nanosleep(&gap, nullptr);
    bool moved = false;
    std::lock_guard<std::mutex> all(pools_lock);
    for (listener_pool* p : pools) {
      uint64_t t = p->turn.load(std::memory_order_acquire);
      if (t != p->seen) moved = true;
      if ((t & BUSY) && t == p->seen) {
        // The same call since the last look.
        std::lock_guard<std::mutex> hold(p->m);
        if (p->closed) continue;
        uint32_t next;
        bool fresh = p->idle.empty();
        if (!fresh) {
          next = p->idle.back();
        } else {
          if (p->threads >= POOL_THREADS_MAX) continue;
          next = p->next_id++;
        }
        uint64_t expected = t;
        if (!p->turn.compare_exchange_strong(expected, turn_of(next, t & COUNT), std::memory_order_acq_rel))
          continue;
        if (fresh) {
          if (!pool_start(p, next)) {
            // Nobody to hand it to: the turn goes back as it was. Its
            // thread either has not seen it gone yet, or waits for this
            // lock and finds it its own again.
            p->turn.store(t, std::memory_order_release);
            continue;
          }
        } else {
          p->idle.pop_back();
          p->cv.notify_all();
        }
        t = p->turn.load(std::memory_order_acquire);
      }
      p->seen = t;
    }
    quiet = moved ? 0 : quiet + 1;
  }
  return nullptr;
}

void* serve_pool(void* arg) {
  pool_thread* self = static_cast<pool_thread*>(arg);
  listener_pool* p = self->pool;
  uint32_t id = self->id;
  delete self;
  records rec;
  rec.req_area.resize(p->notif_size);
  rec.resp_area.resize(p->resp_size);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(p->m);
      if (turn_owner(p->turn.load(std::memory_order_acquire)) != id) {
        p->idle.push_back(id);
        // More idle threads than a burst of slow calls left behind go.
        if (p->idle.size() > 4) {
          p->idle.pop_back();
          break;
        }
        p->cv.wait(hold, [&] { return p->closed || turn_owner(p->turn.load(std::memory_order_acquire)) == id; });
      }
      if (p->closed) break;
    }
    // Ours until a call of ours takes long.
    for (;;) {
      pollfd w{p->fd, POLLIN, 0};
      if (poll(&w, 1, -1) < 0) {
        if (errno == EINTR) continue;
        w.revents = POLLERR;
      }
      int got = (w.revents & POLLIN) ? receive_one(p->fd, &rec) : -1;
      if (got < 0) {
        std::lock_guard<std::mutex> hold(p->m);
        p->closed = true;
        p->cv.notify_all();
        break;
      }
      if (got == 0) continue;
      uint64_t t = p->turn.load(std::memory_order_relaxed);
      uint64_t busy = turn_of(id, ((t & COUNT) + 2) & COUNT) | BUSY;
      p->turn.store(busy, std::memory_order_release);
      answer_one(p->sv, p->fd, &rec);
      uint64_t expected = busy;
      if (!p->turn.compare_exchange_strong(expected, busy & ~BUSY, std::memory_order_acq_rel)) break;
    }
    std::lock_guard<std::mutex> hold(p->m);
    if (p->closed) break;
  }
  bool last;
  {
    std::lock_guard<std::mutex> hold(p->m);
    // An idle thread that leaves takes its number off the list.
    auto at = std::find(p->idle.begin(), p->idle.end(), id);
    if (at != p->idle.end()) p->idle.erase(at);
    last = --p->threads == 0 && p->closed;
  }
  if (last) {
    {
      std::lock_guard<std::mutex> all(pools_lock);
      pools.erase(std::find(pools.begin(), pools.end(), p));
    }
    close(p->fd);
    char byte = 'x';
    if (write(p->wake, &byte, 1) != 1) {
    }
    delete p;
  }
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
  bool watching = false;
  auto start = [&](int fd) {
    take_listener(fd);
    if (!watching) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t th;
      watching = pthread_create(&th, &attr, watch_pools, nullptr) == 0;
      pthread_attr_destroy(&attr);
    }
    auto* p = new listener_pool;
    p->sv = sv;
    p->fd = fd;
    p->wake = wake[1];
    p->notif_size = notif_size;
    p->resp_size = resp_size;
    uint32_t first = p->next_id++;
    p->turn.store(turn_of(first, 0));
    bool ok;
    {
      std::lock_guard<std::mutex> all(pools_lock);
      std::lock_guard<std::mutex> hold(p->m);
      ok = pool_start(p, first);
      if (ok) pools.push_back(p);
    }
    if (ok) {
      ++live;
    } else {
      delete p;
      close(fd);
    }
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
