// SPDX-License-Identifier: GPL-2.0-or-later
// What the supervisor's parts share: the supervisor, the notification being
// answered, the caller's memory and names (tracee.cc), the invented identity
// of each process (procs.cc), the seam for the rules (seam.cc) and the calls
// (calls.cc). Not for use outside src/supervisor/.
#pragma once

#include <fcntl.h>
#include <linux/seccomp.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/session.h"
#include "rules/rules.h"

using id_set = rules_id_set;

// A Landlock domain that a process took on under the filter: the ruleset
// it was made from, ours through pidfd_getfd (-1: one we could not take),
// stacked on the domain it had before. A fork shares it.
struct landlock_layer {
  int fd = -1;
  std::shared_ptr<const landlock_layer> below;
  landlock_layer() = default;
  landlock_layer(const landlock_layer&) = delete;
  landlock_layer& operator=(const landlock_layer&) = delete;
  ~landlock_layer();
};

// The invented identity of one process (thread group).
struct proc_ids {
  uint64_t start;  // start time, to tell a recycled pid
  id_set uids{0, 0, 0, 0};
  id_set gids{0, 0, 0, 0};
  std::vector<uint32_t> groups{0};
  rules_caps caps;  // made at the first capget or capset, or change of its user ids
  bool keep_caps = false;  // PR_SET_KEEPCAPS, which the kernel keeps too
  // Its root or mount namespace is not the supervisor's (or it asked for
  // another): its names resolve inside its own root, never through ours.
  bool confined = false;
  // Its Landlock domains, the newest first (none: null).
  std::shared_ptr<const landlock_layer> landlock;
};

struct supervisor {
  // Held while a call is answered: the tables below are shared by the
  // threads that wait on the listeners.
  std::mutex lock;
  const client_conn* conn = nullptr;
  client_session session;
  bool debug = false;
  std::unordered_map<pid_t, proc_ids> procs;
  // Threads seen before: their thread group, and a pidfd that tells when the
  // thread is gone (so that a recycled id is never taken for it).
  // Its memory stays open while the thread lives and execs nothing.
  // So do its working directory and its root, until some process of ours
  // changes one (cwd_gen: a chdir, chroot, pivot_root, setns or unshare).
  struct thread_seen {
    pid_t tgid;
    int pidfd;
    int mem;
    int cwd = -1;
    uint64_t cwd_gen = 0;
    int root = -1;
    uint64_t root_gen = 0;
    // Whether the working directory is inside the root (or is it), as
    // of within_gen: only then can a walk from it that stays beneath it
    // never meet the root.
    bool within = false;
    uint64_t within_gen = 0;
    // Tells this entry from a later one of the same thread id at the same
    // address.
    uint64_t serial = 0;
  };
  uint64_t thread_serials = 0;
  uint64_t cwd_gen = 1;
  // The kernel lets a received call wait out every signal but a fatal one
  // (Linux 5.19): while the thread is the one we saw, what we read of its
  // memory is what it passed.
  bool calls_wait = false;
  std::unordered_map<pid_t, thread_seen> threads;
  // The table's size at which the threads that are gone are forgotten
  // (each holds up to four descriptors): twice what was left the last time.
  size_t threads_sweep_at = 64;
  // Our own root and mount namespace, which unconfined callers share.
  dev_t root_dev = 0;
  ino_t root_ino = 0;
  std::string mnt_ns;
  // Changes that callers' own calls make, to be told to the daemon once
  // those calls are over.
  struct pending_change {
    pid_t tid;
    int pidfd;      // tells when the thread is gone
    bool removal;   // else a creation
    int fd;         // removal: the inode, held; creation: its directory
    struct stat st;  // removal: the inode's status when held
    file_ident id;
    std::string last;  // creation: the new name in fd
    mode_t mode;       // creation: the call's mode, type included
    proc_ids ids;      // the creator's identity then
  };
  std::vector<pending_change> pending;
  // Processes that came under a filter already held by a Landlock domain
  // that we did not see made, by pid, with their start time: they take a
  // domain that allows nothing when first seen.
  std::unordered_map<pid_t, uint64_t> unseen_domains;
};

// The layout of the status that a call writes: the 64-bit struct stat, or
// one of i386's: its first one, struct stat, struct stat64.
enum class stat_layout : uint8_t { native, i386_ancient, i386_old, i386_64 };

// One notification being answered.
struct notice {
  supervisor* sv;
  seccomp_notif* req;
  pid_t tid;
  bool gone;     // the call went away while we read its memory
  int listener = -1;  // the filter's, for its calls' validity
  int mem = -1;  // /proc/TID/mem, bound to the caller's address space
  supervisor::thread_seen* thread = nullptr;  // checked for this call
  uint64_t thread_serial = 0;
  bool mem_kept = false;  // mem is the thread's kept descriptor
  bool mem_thread = false;  // mem was the thread's when taken
  // The supervisor's lock as this call holds it: let go while the call
  // waits for the daemon, so that other calls are served meanwhile.
  std::unique_lock<std::mutex>* hold = nullptr;
  // Settling a change after the caller's own call: its names are under the
  // supervisor's descriptors, and its identity is the one it had then.
  proc_ids* settled_as = nullptr;
  // A call of another architecture (arch.cc): the status it writes, and
  // whether the ids it reads and writes are 16 bits wide.
  stat_layout layout = stat_layout::native;
  bool ids16 = false;
};

// A call's answer: the result, or the call goes on in the kernel.
struct answer {
  long val;
  bool go_on;
};
inline answer done(long v) { return answer{v, false}; }
constexpr answer GO_ON{0, true};

constexpr size_t PATH_CAP = 4096;

// ---- the caller's memory and names (tracee.cc)

// Whether the call is still waiting for us: what we read of its memory is
// then what it passed.
bool still_valid(notice* n);
// The caller's memory: 0 or -errno (-EINTR once the call went away). The
// descriptor these use is the notice's; release_mem closes it.
void release_mem(notice* n);
// The caller's memory: 0 or -errno (-EINTR once the call went away).
long read_mem(notice* n, uint64_t addr, void* out, size_t len);
long write_mem(notice* n, uint64_t addr, const void* in, size_t len);
// A NUL-terminated string of at most `cap` bytes (NUL included); `too_long`
// when there is no NUL within them.
long read_string(notice* n, uint64_t addr, char* out, size_t cap, long too_long);

// Room for a name as we can reach it, on the stack, and the descriptor it
// may hold.
struct proc_path {
  char buf[4096 + 64];
  int fd = -1;
  // The directory that buf is relative to (not ours to close), for the
  // *at calls; path() gives the whole name for the others.
  int at = AT_FDCWD;
  char whole[sizeof buf + 32];
  proc_path() = default;
  proc_path(const proc_path&) = delete;
  proc_path& operator=(const proc_path&) = delete;
  ~proc_path();
  const char* c_str() const { return buf; }
  const char* path();
};
// A caller's file name as we can reach it: through its working directory or
// its descriptor in /proc, or, for a confined caller, as the object found
// inside its own root and held by us. `follow` is false when the last
// component is not to be followed.
long resolve(notice* n, const rules_file* f, proc_path* out, bool* follow);
// The directory that a name to be made goes into, held by us (out->fd), and
// the name's last component in `last` (room for PATH_CAP bytes).
long resolve_parent(notice* n, const rules_file* f, proc_path* out, char* last);
// Whether the caller's process is confined (see proc_ids).
bool confined(notice* n);
// Marks the caller's process as confined from now on.
void confine(notice* n);
// The result of a real call on f on the caller's behalf: a name under a
// descriptor the caller does not have is the caller's EBADF, not the
// ENOENT of its missing /proc entry.
long caller_result(notice* n, const rules_file* f, long r);
// A field of /proc/TID/status ("Umask:", "Tgid:", ...), or "".
std::string status_field(pid_t tid, const char* name);
// The caller's umask: the supervisor's own is 0.
mode_t caller_umask(notice* n);

// ---- the invented identity of each process (procs.cc)

// The invented ids of the caller's process. A process seen for the first
// time takes its parent's (a fork copies them), or root's.
proc_ids* ids_of(notice* n);
// The capabilities' part of a process's exec (made afresh for its ids, the
// keep flag cleared, as the kernel does), and of prctl: the flag that keeps
// the permitted set over a switch of users is noted; the kernel does the
// call (identity.cc).
void exec_resets_caps(notice* n);
answer prctl_call(notice* n);
// The caller's thread as seen before, checked once per call to be the same
// thread (null when it cannot be told apart from a successor).
supervisor::thread_seen* thread_of(notice* n);
// The supervisor's lock was let go and is held again: what the notice
// took from the tables is checked to be still there.
void relocked(notice* n);
// The caller's process is about to exec: its memory is another's after.
void forget_memory(notice* n);
// The caller's working directory, held (not ours to close), or -1.
int cwd_of(notice* n);
// The caller's root directory, held (not ours to close), or -1.
int root_of(notice* n);

// ---- Landlock (landlock.cc)

// The caller makes itself a Landlock domain: it is kept as the process's
// newest, so that what we make for it is made inside it.
void landlock_taken(notice* n);
// Process `pid` handed us its filter from inside a Landlock domain that we
// did not see made: we make nothing for it that a domain may forbid.
void landlock_unseen(supervisor* sv, pid_t pid);
// A Landlock domain of which we know nothing.
std::shared_ptr<const landlock_layer> landlock_unknown(std::shared_ptr<const landlock_layer> below);
// Makes the empty file of a device node of `type` at `last` in `dir` for
// the caller, as the caller could: in its Landlock domains, and only where
// the kernel lets it get as far as the privilege it lacks. 0 or -errno.
long make_placeholder(notice* n, int dir, const char* last, mode_t type, dev_t dev, mode_t made);

// ---- the seam (seam.cc)

long sys_result(long r);
long io_statx(notice* n, const rules_file* f, int extra_flags, unsigned mask, struct statx* x);
long io_status(void* ctx, const rules_file* f, struct stat* st, file_ident* id);
// The seam through which the shared rules act for the caller of `n`.
rules_io io_for(notice* n);

// ---- changes that the caller's own call makes (pending.cc)

// Before a removal, rename, or creation that the kernel makes for the
// caller itself: what the database must hear once the call is done.
void pending_removal(notice* n, const rules_held& held);
void pending_creation(notice* n, int dir_fd, const char* last, mode_t mode);
// Settles every change whose outcome shows, and every change of thread
// `tid`, which is in a new call now (0: none).
void pending_settle(supervisor* sv, pid_t tid);
// Whether changes wait; the receive loop then looks again after a moment.
bool pending_any(const supervisor* sv);

// ---- the process (loop.cc) and its standby (standby.cc)

// Serves every listener, and those handed over on `sock`, until `done` is
// closed and no process under a filter is left.
void serve(supervisor* sv, std::vector<int> listeners, int sock, int done);
// Takes the listener that a program of our own user hands over on
// connection `c`, and closes `c`.
void take_connection(supervisor* sv, int c, std::vector<int>* listeners);
// Forks the standby, which holds every listener and takes over when we
// die; hands it each new listener; tells it that we end as planned.
void standby_start(supervisor* sv, const std::vector<int>& listeners, int sock, int done);
void standby_keep(int listener);
void standby_release();

// ---- the calls

// The identity calls (identity.cc).
answer identity_call(notice* n, int nr);
// Tells every process under the filter that the ids it was told may be stale.
void ids_may_change(const supervisor* sv);
// Every notified call, of every architecture (arch.cc).
answer dispatch(notice* n);
// A call by its 64-bit number, its arguments read as the 64-bit call's
// (calls.cc); what it writes in the caller's layout.
answer dispatch_as(notice* n, int nr);
// A status written to the caller's `buf` in its layout (arch.cc).
long put_stat(notice* n, uint64_t buf, const struct stat& st);
