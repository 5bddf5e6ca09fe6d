// SPDX-License-Identifier: GPL-2.0-or-later
// The invented identity: every process of the environment starts as root and
// may switch ids freely. The ids travel in the environment, so that children
// started with exec keep them (a forked child keeps them in memory anyway).
//
//   TARNWICK_UIDS=real:effective:saved:fs   (likewise TARNWICK_GIDS)
//   TARNWICK_GROUPS=g1,g2,...               (supplementary groups)
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload/tarnwick.h"
#include "ipc/shared_table.h"
#include "ipc/environment.h"
#include "preload/ids_internal.h"

namespace tw_ids {

identity shared_ids{{0, 0, 0, 0}, {0, 0, 0, 0}, {0}, 1, 0};

// A vforked child runs on its parent's memory, and on the thread-local
// storage of the parent's thread, which waits meanwhile. Its own changes go
// here, tagged with its process id, and never into the parent's identity;
// the parent's thread finds the tag stale afterwards.
__thread identity vfork_ids __attribute__((tls_model("initial-exec")));
__thread long vfork_pid __attribute__((tls_model("initial-exec")));
long owner_pid;  // the process that last changed the identity here, on its own memory

int loaded;  // 0 not yet, 1 loading, 2 loaded

// The file-system ids of shared_ids, fs gid in the high word, written with
// the lock held whenever they may change: every new file asks for them, and
// the lock would cost it two signal-mask changes.
uint64_t shared_fs_word;
void mirror_fs(const identity& I) {
  if (&I != &shared_ids) return;
  __atomic_store_n(&shared_fs_word, static_cast<uint64_t>(I.gids.fs) << 32 | I.uids.fs,
                   __ATOMIC_RELEASE);
}
int lock_word;
sigset_t held_mask;  // the holder's signal mask before it took the lock

int atfork_registered;

// Signals are blocked while the lock is held: a signal handler's identity
// call on the holding thread would otherwise spin for ever on it.
void lock_blocked() {
  while (__atomic_exchange_n(&lock_word, 1, __ATOMIC_ACQUIRE)) sched_yield();
}
void unlock() {
  sigset_t old = held_mask;
  __atomic_store_n(&lock_word, 0, __ATOMIC_RELEASE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
void lock_with_signals_blocked() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  lock_blocked();
  held_mask = old;
}

// A fork while another thread holds the lock would leave the child's copy
// held for ever: fork waits for the lock, and the child starts with it free.
void fork_prepare() { lock_with_signals_blocked(); }
void fork_child() {
  owner_pid = getpid();
  vfork_pid = 0;
  unlock();
}

void lock() {
  if (!__atomic_exchange_n(&atfork_registered, 1, __ATOMIC_ACQ_REL))
    pthread_atfork(fork_prepare, unlock, fork_child);
  lock_with_signals_blocked();
}

// The identity this process sees.
identity& cur() {
  long v = vfork_pid;
  if (!v) return shared_ids;
  if (v == getpid()) return vfork_ids;
  vfork_pid = 0;  // our thread's vforked child is gone
  return shared_ids;
}

// Whether this process runs on another's memory: a vforked child, whose
// parent waits meanwhile. kcmp tells for sure; where it is not allowed, a
// child of the process that last changed the identity is taken for one.
bool on_parents_memory(long me, long owner) {
  long parent = getppid();
  long r = syscall(SYS_kcmp, me, parent, KCMP_VM, 0, 0);
  if (r >= 0) return r == 0;
  return owner != 0 && parent == owner;
}

// The identity a change of this process goes to; called with the lock held.
identity& writable() {
  long me = getpid();
  if (vfork_pid == me) return vfork_ids;
  long owner = __atomic_load_n(&owner_pid, __ATOMIC_RELAXED);
  if (me == owner || !on_parents_memory(me, owner)) {
    __atomic_store_n(&owner_pid, me, __ATOMIC_RELAXED);
    return shared_ids;
  }
  vfork_ids = shared_ids;
  vfork_pid = me;
  return vfork_ids;
}

void parse_set(const char* s, id_set* out) {
  *out = id_set{0, 0, 0, 0};
  if (!s) return;
  uint32_t* f[4] = {&out->r, &out->e, &out->s, &out->fs};
  for (int i = 0; i < 4 && *s; ++i) {
    char* end;
    *f[i] = static_cast<uint32_t>(strtoul(s, &end, 10));
    if (*end != ':') break;
    s = end + 1;
  }
}

void load() {
  if (__atomic_load_n(&loaded, __ATOMIC_ACQUIRE) == 2) return;
  int saved = errno;
  lock();
  if (loaded != 2) {
    identity& I = shared_ids;
    parse_set(tw_env(ENV_UIDS), &I.uids);
    parse_set(tw_env(ENV_GIDS), &I.gids);
    I.groups[0] = 0;
    I.ngroups = 1;
    if (const char* g = tw_env(ENV_GROUPS)) {
      I.ngroups = 0;
      while (*g && I.ngroups < MAX_GROUPS) {
        char* end;
        I.groups[I.ngroups++] = static_cast<gid_t>(strtoul(g, &end, 10));
        if (*end != ',') break;
        g = end + 1;
      }
    }
    mirror_fs(I);
    __atomic_store_n(&loaded, 2, __ATOMIC_RELEASE);
  }
  unlock();
  errno = saved;
}

void format_ids(const identity& I, char* u, size_t ulen, char* g, size_t glen, char* gr,
                size_t grlen) {
  snprintf(u, ulen, "%u:%u:%u:%u", I.uids.r, I.uids.e, I.uids.s, I.uids.fs);
  snprintf(g, glen, "%u:%u:%u:%u", I.gids.r, I.gids.e, I.gids.s, I.gids.fs);
  size_t n = 0;
  gr[0] = '\0';
  for (int i = 0; i < I.ngroups && n < grlen; ++i)
    n += static_cast<size_t>(
        snprintf(gr + n, grlen - n, i ? ",%u" : "%u", static_cast<unsigned>(I.groups[i])));
}

// Called with the lock held. A vforked child's environment is its parent's:
// its exec takes the ids from the identity itself (tw_ids_env).
void publish(identity& I) {
  I.changed = 1;
  mirror_fs(I);
  if (&I == &vfork_ids) return;
  char u[64], g[64], gr[MAX_GROUPS * 11 + 1];
  format_ids(I, u, sizeof u, g, sizeof g, gr, sizeof gr);
  setenv(ENV_UIDS, u, 1);
  setenv(ENV_GIDS, g, 1);
  setenv(ENV_GROUPS, gr, 1);
}

}  // namespace tw_ids

using namespace tw_ids;

bool tw_ids_env(char* u, size_t ulen, char* g, size_t glen, char* gr, size_t grlen) {
  load();
  lock();
  const identity& I = cur();
  bool c = I.changed;
  if (c) {
    static const char* const names[] = {ENV_UIDS, ENV_GIDS, ENV_GROUPS};
    char* bufs[] = {u, g, gr};
    size_t pre[3];
    for (int i = 0; i < 3; ++i) {
      pre[i] = strlen(names[i]) + 1;
      memcpy(bufs[i], names[i], pre[i] - 1);
      memcpy(bufs[i] + pre[i] - 1, "=", 2);
    }
    format_ids(I, u + pre[0], ulen - pre[0], g + pre[1], glen - pre[1], gr + pre[2], grlen - pre[2]);
  }
  unlock();
  return c;
}

bool tw_ids_publish() {
  load();
  lock();
  identity& I = cur();
  bool c = I.changed;
  if (c) publish(I);
  unlock();
  return c;
}

namespace {

// The file-system ids that the supervisor last told this thread, for the
// process `pid` (a vforked child runs on its parent's thread), good while
// its count of changes stands at `changes`.
struct fs_ids_told {
  uint64_t changes;
  int32_t pid;
  uint32_t uid, gid;
  uint32_t valid;
};
__thread fs_ids_told fs_told __attribute__((tls_model("initial-exec")));

}  // namespace

void tw_fs_ids(uint32_t* uid, uint32_t* gid) {
  if (tw_state == TW_SYSCALLS) {
    // The supervisor keeps the identity; an id of -1 changes nothing and
    // returns the current one. Each question is a notified call, so what it
    // told is kept until it counts a change (every file made asks).
    // Without the table (not connected yet, or --debug) nothing is kept.
    const shared_header* h = tw_connected_table();
    if (!h) {
      *uid = static_cast<uint32_t>(syscall(SYS_setfsuid, -1));
      *gid = static_cast<uint32_t>(syscall(SYS_setfsgid, -1));
      return;
    }
    uint64_t changes = __atomic_load_n(&h->id_changes, __ATOMIC_ACQUIRE);
    int32_t pid = static_cast<int32_t>(syscall(SYS_getpid));
    fs_ids_told& t = fs_told;
    if (!t.valid || t.pid != pid || t.changes != changes) {
      uint32_t u = static_cast<uint32_t>(syscall(SYS_setfsuid, -1));
      uint32_t g = static_cast<uint32_t>(syscall(SYS_setfsgid, -1));
      t = fs_ids_told{changes, pid, u, g, 1};
    }
    *uid = t.uid;
    *gid = t.gid;
    return;
  }
  load();
  if (!vfork_pid) {
    // Not a vforked child with ids of its own: the shared ids, whole.
    uint64_t w = __atomic_load_n(&shared_fs_word, __ATOMIC_ACQUIRE);
    *uid = static_cast<uint32_t>(w);
    *gid = static_cast<uint32_t>(w >> 32);
    return;
  }
  lock();
  const identity& I = cur();
  *uid = I.uids.fs;
  *gid = I.gids.fs;
  unlock();
}

void tw_creds(bool effective, uint32_t* uid, uint32_t* gid) {
  if (tw_state == TW_SYSCALLS) {
    // The supervisor keeps the identity: ask it, through the kernel.
    *uid = static_cast<uint32_t>(syscall(effective ? SYS_geteuid : SYS_getuid));
    *gid = static_cast<uint32_t>(syscall(effective ? SYS_getegid : SYS_getgid));
    return;
  }
  load();
  lock();
  const identity& I = cur();
  *uid = effective ? I.uids.e : I.uids.r;
  *gid = effective ? I.gids.e : I.gids.r;
  unlock();
}

bool tw_in_groups(uint32_t gid) {
  if (tw_state == TW_SYSCALLS) {
    gid_t list[MAX_GROUPS];
    long n = syscall(SYS_getgroups, MAX_GROUPS, list);
    for (long i = 0; i < n; ++i)
      if (list[i] == gid) return true;
    return false;
  }
  load();
  lock();
  const identity& I = cur();
  bool in = false;
  for (int i = 0; i < I.ngroups && !in; ++i) in = I.groups[i] == gid;
  unlock();
  return in;
}

void tw_ids_lock() {
  load();
  lock();
}

void tw_ids_unlock() { unlock(); }

rules_id_set tw_ids_uids_locked() { return cur().uids; }
