// The invented identity of every process under the filter: a process seen
// for the first time takes its parent's (a fork copies them), or root's.
// Processes are told apart by pid and start time, threads by a pidfd, so
// that a recycled number is never taken for the process that had it.
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iterator>

#include "ipc/proc.h"
#include "supervisor/internal.h"
#include "supervisor/numbers.h"

namespace {

uint64_t start_of(pid_t pid) { return process_start_ticks(static_cast<int>(pid)); }

bool thread_alive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

proc_ids* ids_of_slow(notice* n, pid_t* tgid);

}  // namespace

proc_ids* ids_of(notice* n) {
  supervisor* sv = n->sv;
  auto t = sv->threads.find(n->tid);
  if (t != sv->threads.end()) {
    if (thread_alive(t->second.pidfd)) {
      auto it = sv->procs.find(t->second.tgid);
      if (it != sv->procs.end()) return &it->second;
    }
    close(t->second.pidfd);
    sv->threads.erase(t);
  }
  pid_t tgid;
  proc_ids* p = ids_of_slow(n, &tgid);
  // The caller waits in its call, so the id is its own while we look.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, n->tid, PIDFD_THREAD));
  if (pidfd >= 0) {
    if (sv->threads.size() > 4096) {
      for (auto i = sv->threads.begin(); i != sv->threads.end();) {
        if (thread_alive(i->second.pidfd)) {
          ++i;
        } else {
          close(i->second.pidfd);
          i = sv->threads.erase(i);
        }
      }
    }
    sv->threads[n->tid] = supervisor::thread_seen{tgid, pidfd};
  }
  return p;
}

namespace {

proc_ids* ids_of_slow(notice* n, pid_t* tgid_out) {
  supervisor* sv = n->sv;
  pid_t tgid = static_cast<pid_t>(atoi(status_field(n->tid, "Tgid:").c_str()));
  if (tgid <= 0) tgid = n->tid;
  *tgid_out = tgid;
  uint64_t start = start_of(tgid);
  auto it = sv->procs.find(tgid);
  if (it != sv->procs.end() && it->second.start == start) return &it->second;
  proc_ids fresh;
  fresh.start = start;
  pid_t ppid = static_cast<pid_t>(atoi(status_field(tgid, "PPid:").c_str()));
  auto parent = sv->procs.find(ppid);
  if (ppid > 0 && parent != sv->procs.end() && parent->second.start == start_of(ppid)) {
    fresh.uids = parent->second.uids;
    fresh.gids = parent->second.gids;
    fresh.groups = parent->second.groups;
    fresh.caps = parent->second.caps;
  }
  // Forget processes that are gone now and then, so the table stays small.
  if (sv->procs.size() > 4096) {
    for (auto i = sv->procs.begin(); i != sv->procs.end();)
      i = start_of(i->first) == i->second.start ? std::next(i) : sv->procs.erase(i);
  }
  proc_ids& slot = sv->procs[tgid];
  slot = fresh;
  return &slot;
}

}  // namespace
