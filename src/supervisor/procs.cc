// SPDX-License-Identifier: GPL-2.0-or-later
// The invented identity of every process under the filter: a process seen
// for the first time takes its parent's (a fork copies them), or root's.
// Processes are told apart by pid and start time, threads by a pidfd, so
// that a recycled number is never taken for the process that had it.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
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

void forget_thread(supervisor::thread_seen* t) {
  close(t->pidfd);
  if (t->mem >= 0) close(t->mem);
  if (t->cwd >= 0) close(t->cwd);
  if (t->root >= 0) close(t->root);
}
bool sees_another_root(supervisor* sv, pid_t tgid);

}  // namespace

supervisor::thread_seen* thread_of(notice* n) {
  if (n->thread) return n->thread;
  supervisor* sv = n->sv;
  auto t = sv->threads.find(n->tid);
  if (t != sv->threads.end()) {
    if (thread_alive(t->second.pidfd) && sv->procs.count(t->second.tgid)) {
      n->thread = &t->second;
      n->thread_serial = t->second.serial;
      return n->thread;
    }
    forget_thread(&t->second);
    sv->threads.erase(t);
  }
  pid_t tgid;
  ids_of_slow(n, &tgid);
  // The caller waits in its call, so the id is its own while we look.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, n->tid, PIDFD_THREAD));
  if (pidfd < 0) return nullptr;
  if (sv->threads.size() >= sv->threads_sweep_at) {
    for (auto i = sv->threads.begin(); i != sv->threads.end();) {
      if (thread_alive(i->second.pidfd)) {
        ++i;
      } else {
        forget_thread(&i->second);
        i = sv->threads.erase(i);
      }
    }
    sv->threads_sweep_at = sv->threads.size() * 2 > 64 ? sv->threads.size() * 2 : 64;
  }
  n->thread = &(sv->threads[n->tid] = supervisor::thread_seen{tgid, pidfd, -1});
  n->thread->serial = ++sv->thread_serials;
  n->thread_serial = n->thread->serial;
  return n->thread;
}

void relocked(notice* n) {
  if (!n->thread) return;
  // The caller may have died meanwhile and its entry gone (a sweep, or a
  // successor on its thread id); an exec of another thread of its process
  // closes the memory the notice took from the entry.
  auto t = n->sv->threads.find(n->tid);
  if (t == n->sv->threads.end() || &t->second != n->thread || t->second.serial != n->thread_serial) {
    n->thread = nullptr;
    if (n->mem_thread) n->mem = -1;
  } else if (n->mem_thread && n->thread->mem != n->mem) {
    n->mem = -1;
  }
  if (n->mem < 0) n->mem_kept = n->mem_thread = false;
}

proc_ids* ids_of(notice* n) {
  if (n->settled_as) return n->settled_as;
  if (supervisor::thread_seen* t = thread_of(n)) {
    auto it = n->sv->procs.find(t->tgid);
    if (it != n->sv->procs.end()) return &it->second;
  }
  pid_t tgid;
  return ids_of_slow(n, &tgid);
}

namespace {

// A directory of the caller's /proc entry ("cwd", "root"), kept in *slot
// for its later calls until `gen` moves on. Opened while the call still
// waits, so that it is the caller's and not a successor's on its number.
int kept_dir(notice* n, const char* which, int* slot, uint64_t* gen) {
  if (*slot >= 0 && *gen == n->sv->cwd_gen) return *slot;
  if (*slot >= 0) close(*slot);
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", n->tid, which);
  *slot = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (*slot >= 0 && n->req && !still_valid(n)) {
    close(*slot);
    *slot = -1;
  }
  *gen = n->sv->cwd_gen;
  return *slot;
}

}  // namespace

int cwd_of(notice* n) {
  supervisor::thread_seen* t = thread_of(n);
  return t ? kept_dir(n, "cwd", &t->cwd, &t->cwd_gen) : -1;
}

int root_of(notice* n) {
  supervisor::thread_seen* t = thread_of(n);
  return t ? kept_dir(n, "root", &t->root, &t->root_gen) : -1;
}

void forget_memory(notice* n) {
  supervisor::thread_seen* self = thread_of(n);
  pid_t tgid = self ? self->tgid : n->tid;
  for (auto& [tid, t] : n->sv->threads) {
    if (t.tgid != tgid || t.mem < 0) continue;
    close(t.mem);
    t.mem = -1;
  }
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
    fresh.landlock = parent->second.landlock;
  }
  // Forget processes that are gone now and then, so the table stays small.
  if (sv->procs.size() > 4096) {
    for (auto i = sv->procs.begin(); i != sv->procs.end();)
      i = start_of(i->first) == i->second.start ? std::next(i) : sv->procs.erase(i);
  }
  fresh.confined = sees_another_root(sv, tgid);
  auto unseen = sv->unseen_domains.find(tgid);
  if (unseen != sv->unseen_domains.end()) {
    if (unseen->second == start) fresh.landlock = landlock_unknown(fresh.landlock);
    sv->unseen_domains.erase(unseen);
  }
  proc_ids& slot = sv->procs[tgid];
  slot = fresh;
  return &slot;
}

}  // namespace

bool confined(notice* n) { return ids_of(n)->confined; }

void confine(notice* n) { ids_of(n)->confined = true; }

namespace {

// Whether a process's root or mount namespace differs from ours. Read once,
// when it is first seen: later changes come through calls we see.
bool sees_another_root(supervisor* sv, pid_t tgid) {
  if (sv->mnt_ns.empty()) {
    struct stat st;
    char ns[64];
    ssize_t len = readlink("/proc/self/ns/mnt", ns, sizeof ns - 1);
    if (stat("/", &st) != 0 || len <= 0) return true;
    sv->root_dev = st.st_dev;
    sv->root_ino = st.st_ino;
    sv->mnt_ns.assign(ns, static_cast<size_t>(len));
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/root", tgid);
  struct stat st;
  if (stat(path, &st) != 0 || st.st_dev != sv->root_dev || st.st_ino != sv->root_ino) return true;
  snprintf(path, sizeof path, "/proc/%d/ns/mnt", tgid);
  char ns[64];
  ssize_t len = readlink(path, ns, sizeof ns - 1);
  return len <= 0 || sv->mnt_ns.compare(0, std::string::npos, ns, static_cast<size_t>(len)) != 0;
}

}  // namespace
