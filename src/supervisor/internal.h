// What the supervisor's parts share: the supervisor, the notification being
// answered, the caller's memory and names (tracee.cc), the invented identity
// of each process (procs.cc), the seam for the rules (seam.cc) and the calls
// (calls.cc). Not for use outside src/supervisor/.
#pragma once

#include <linux/seccomp.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "client/session.h"
#include "rules/rules.h"

using id_set = rules_id_set;

// The invented identity of one process (thread group).
struct proc_ids {
  uint64_t start;  // start time, to tell a recycled pid
  id_set uids{0, 0, 0, 0};
  id_set gids{0, 0, 0, 0};
  std::vector<uint32_t> groups{0};
  rules_caps caps;  // made at the first capget or capset
};

struct supervisor {
  int listener = -1;
  const client_conn* conn = nullptr;
  client_session session;
  bool debug = false;
  std::unordered_map<pid_t, proc_ids> procs;
  // Threads seen before: their thread group, and a pidfd that tells when the
  // thread is gone (so that a recycled id is never taken for it).
  struct thread_seen {
    pid_t tgid;
    int pidfd;
  };
  std::unordered_map<pid_t, thread_seen> threads;
};

// One notification being answered.
struct notice {
  supervisor* sv;
  seccomp_notif* req;
  pid_t tid;
  bool gone;     // the call went away while we read its memory
  int mem = -1;  // /proc/TID/mem, bound to the caller's address space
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

// Room for a name as we can reach it, on the stack.
struct proc_path {
  char buf[4096 + 64];
  const char* c_str() const { return buf; }
};
// A caller's file name as we can reach it: through its working directory or
// its descriptor in /proc. `follow` is false when the last component is not
// to be followed.
long resolve(notice* n, const rules_file* f, proc_path* out, bool* follow);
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

// ---- the seam (seam.cc)

long sys_result(long r);
long io_statx(notice* n, const rules_file* f, int extra_flags, unsigned mask, struct statx* x);
long io_status(void* ctx, const rules_file* f, struct stat* st, file_ident* id);
// The seam through which the shared rules act for the caller of `n`.
rules_io io_for(notice* n);

// ---- the calls

// The identity calls (identity.cc).
answer identity_call(notice* n, int nr);
// Every notified call (calls.cc).
answer dispatch(notice* n);
