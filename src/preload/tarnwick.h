// SPDX-License-Identifier: GPL-2.0-or-later
// Internals shared by the parts of the preload library. Nothing here is
// exported: only the interposed C library functions (TW_EXPORT) are.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "ipc/ipc_msg.h"
#include "rules/rules.h"

#define TW_EXPORT extern "C" __attribute__((visibility("default")))

// The next definition of a C library function, looked up on first use and
// kept. Two threads racing here store the same pointer.
void* tw_next(const char* name);
template <typename F>
F* tw_real(F** slot, const char* name) {
  F* f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!f) {
    f = reinterpret_cast<F*>(tw_next(name));
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
  }
  return f;
}
// Declares the slot for the C library's `fn`; REAL(fn) is then its pointer.
#define TW_DECLARE_REAL(fn) static decltype(&::fn) real_slot_##fn = nullptr
#define REAL(fn) (*tw_real(&real_slot_##fn, #fn))

// Whether this process works inside the environment (TARNWICKKEY set). Read
// once, on the first interposed call, not at load time.
// A call made while this thread is inside an exchange (from a signal handler)
// passes through.
bool tw_active_slow();
// Under tarnwick --syscalls (TARNWICK_SYSCALLS set) a seccomp filter sends
// every metadata system call to the wrapper's supervisor, which answers it
// with the same rules. This library then still serves the calls of
// dynamically linked programs itself (its fast path), making its own status
// calls with the run's cookie as their sixth argument, which the filter lets
// through; the identity it leaves to the supervisor, which keeps it per
// process for every program alike.
enum tw_mode : int {
  TW_UNREAD = 0,    // the environment not read yet
  TW_OFF = 1,       // no TARNWICKKEY: every call passes through
  TW_ON = 2,        // inside, this library keeps the identity
  TW_SYSCALLS = 3,  // inside a --syscalls run: the supervisor keeps it
};
extern int tw_state;  // a tw_mode
extern __thread int tw_depth __attribute__((tls_model("initial-exec")));
inline int tw_state_now() {
  int s = __atomic_load_n(&tw_state, __ATOMIC_ACQUIRE);
  if (s == TW_UNREAD) {
    tw_active_slow();
    s = __atomic_load_n(&tw_state, __ATOMIC_ACQUIRE);
  }
  return s;
}
inline bool tw_active() {
  if (tw_depth) return false;
  return tw_state_now() >= TW_ON;
}
// Whether the invented identity is this library's to keep.
inline bool tw_ids_active() {
  if (tw_depth) return false;
  return tw_state_now() == TW_ON;
}
// The cookie of a --syscalls run (0 otherwise).
extern unsigned long tw_cookie;

// Fails a call as the kernel would: -1 with errno `e`.
inline int tw_errno(int e) {
  errno = e;
  return -1;
}

// TARNWICK_UNKNOWN_IS_REAL=1: unrecorded files keep their real owner.
bool tw_unknown_is_real();

// The invented real (or effective) user and group, and whether `gid` is one of
// the invented supplementary groups: what the kernel's permission checks use.
void tw_creds(bool effective, uint32_t* uid, uint32_t* gid);
bool tw_in_groups(uint32_t gid);
// The invented file-system uid and gid: what a new file's owner is.
void tw_fs_ids(uint32_t* uid, uint32_t* gid);
// The daemon's read table once this process is connected to it, or null.
struct shared_header;
const shared_header* tw_connected_table();

// The invented status of a real one (owner, group, mode, device number), as
// the stat calls report it, for the inode of identity `id`. 0, or -1 with
// errno EIO.
int tw_view(const char* fn, struct stat* st, const file_ident& id);

// The value of one of the library's own variables as this process got them
// (from its initial environment when the program has cleared its own), or
// getenv's answer for any other name.
const char* tw_env(const char* name);

// A program the library cannot be loaded into runs under the system-call
// filter instead (static_exec.cc): the wrapper to exec in its place, or
// null when `path` (or what execvp finds for `file`, written to `found`)
// needs no filter. Inside a chroot the wrapper is out of reach: the
// process goes under the filter itself, and returns null; a vforked child,
// which may not change its parent's memory, leaves that to the exec, which
// hands the filter's cookie (*cookie, else 0) on in the program's
// environment. tw_filtered_argv fills `out` (room for the argv's count plus
// 5) with the wrapper's arguments.
const char* tw_filtered_exec(const char* path, uint64_t* cookie);
const char* tw_filtered_search(const char* file, char* found, size_t size, uint64_t* cookie);
// The same for a program the library cannot tell (execveat, fexecve):
// inside a chroot it goes under the filter whatever it is.
void tw_filtered_unknown(uint64_t* cookie);
void tw_filtered_argv(const char* wrapper, const char* path, char* const argv[], char** out);
inline size_t tw_argc(char* const argv[]) {
  size_t n = 0;
  while (argv && argv[n]) ++n;
  return n;
}

// The environment for an exec: `envp` without any of the library's
// variables, then those variables as this process got them (the identity as
// it is now, LD_PRELOAD as the caller set it with the library after its
// entries, or the library alone where it emptied it). `out`
// has room for tw_exec_env_size(envp) pointers. Returns `out`.
struct exec_env_scratch {
  char uids[64];
  char gids[64];
  char groups[256 * 11 + 32];
  char preload[8192];
  char syscalls[64] = "";  // the filter's cookie entry, where the exec hands it on
};
size_t tw_exec_env_size(char* const* envp);
// With `listed`, the program is only listed by the loader, not run, and
// gets no library of ours (see tw_exec_listed).
char** tw_exec_env(char* const* envp, char** out, exec_env_scratch* s, bool listed);
// Whether the loader only lists the program that `path` names (null where
// not known) run with `argv` and `envp`: LD_TRACE_LOADED_OBJECTS is set, or
// the loader is run with --list.
bool tw_exec_listed(const char* path, char* const* argv, char* const* envp);

// The library's own file (null when the loader cannot tell).
const char* tw_self_file();
// Before a chroot: holds the library's file open for the programs inside
// the new root (see env.cc); tw_env_drop_library lets go of it where the
// library stayed in reach.
void tw_env_keep_library();
void tw_env_drop_library();
// This process has left the library's reach (a chroot) and is under the
// filter of cookie `cookie`: programs it starts get neither the library nor
// our entries in LD_PRELOAD, and the cookie as TARNWICK_SYSCALLS.
void tw_env_out_of_reach(uint64_t cookie);
// This process has left the library's path's reach, but the kept
// descriptor reaches the programs inside (the new root has a /proc): they
// load the library through it, and only those it cannot reach go under the
// filter, when they are started (tw_filtered_exec).
void tw_env_followed_by_kept();
// Whether the kept descriptor reaches programs started now, and whether this
// process is beyond the library's path (a chroot left it, or it was loaded
// through the kept descriptor).
bool tw_env_kept_reaches();
// The same for programs inside the root `root` (a path, before the chroot).
bool tw_env_kept_reaches_in(const char* root);
bool tw_env_beyond_path();
// Puts this process under the filter, served by the environment's
// supervisor (through `sock` where connected already, else connected now),
// as it leaves the reach of the library for programs inside `where`.
// tw_install_filter only installs it and hands it over: the cookie, or 0
// (with one line saying why) where it could not.
void tw_go_under_filter(const char* where, int sock);
uint64_t tw_install_filter(const char* where, int sock);
// Whether this process runs on its parent's memory (a vforked child).
bool tw_on_parents_memory();
// The library's own calls carry `cookie` from now on, and the supervisor
// keeps the identity, as under --syscalls.
void tw_enter_filter(unsigned long cookie);

// Puts the library's variables back into this process's own environment, for
// the calls that start a program with it (system, popen).
void tw_restore_env();

// The identity variables ("TARNWICK_UIDS=..." and so on) as the identity is
// now; false (nothing written) when this process has not changed it, so its
// variables are still those it got. tw_ids_publish writes them into the
// environment.
bool tw_ids_env(char* uids, size_t ulen, char* gids, size_t glen, char* groups, size_t grlen);
bool tw_ids_publish();

// The identity's lock, taken for the capabilities, which change with the
// user ids: tw_ids_uids_locked gives the process's user ids now.
void tw_ids_lock();
void tw_ids_unlock();
rules_id_set tw_ids_uids_locked();
// The capabilities (caps.cc), with the identity's lock held: whether `cap`
// is effective, and the kernel's change of the sets at a change of the user
// ids from `old` to `now`.
bool tw_capable_locked(int cap);
void tw_caps_uids_changed_locked(const rules_id_set& old, const rules_id_set& now);

// A request/reply exchange with the daemon, which may take as long as a live
// daemon needs: the rules' `call`. 0, or -EIO after a message on standard
// error naming `fn`; once the daemon is gone, every later call of the
// process fails at once. Like every rule it returns -errno; only the entry
// points set errno (tw_result).
long tw_call(void*, const char* fn, ipc_msg* m);
// A query answered from the daemon's read table alone, never by a round
// trip: false when the table cannot prove its answer current (or is off).
bool tw_table_query(const char* fn, ipc_msg* m);
// The same without waiting: false at once while an update is on its way.
bool tw_table_query_now(const char* fn, ipc_msg* m);
// The HINT_* bits of records that may exist (ipc/shared_table.h).
uint32_t tw_table_hints(const char* fn);
// The same without opening the connection for it: HINT_ALL while it is not
// open yet.
uint32_t tw_table_hints_if_open();
// A one-way request, followed by a check that the daemon is alive, so that a
// dead one is noticed here rather than at the next query: the rules' `send`.
// 0, or -EIO.
long tw_send(void*, const char* fn, ipc_msg* m);

// The real status of dirfd/path (fstatat `flags`), or of the descriptor
// `dirfd` when `path` is null, with the identity of the inode (all zero where
// the file system gives no birth time). 0, or -1 with the lookup's errno.
int tw_status(int dirfd, const char* path, int flags, struct stat* st, file_ident* id);

// Tells the daemon that the new object named dirfd/path (path null:
// unknown), open on `fd` (or, when it is -1, found at dirfd/path
// unfollowed), is a new inode with the owner root's creation gives it
// (rules_created_owned); `asked` is the mode the creating call was given
// (RULES_NO_MODE when unknown). 0, or -1 with errno EIO.
int tw_created_fd(const char* fn, int fd, int dirfd, const char* path, mode_t asked = RULES_NO_MODE);
// tw_created_fd with the status of dirfd/path (fstatat `flags`), or of the
// descriptor `dirfd` when `path` is null, taken here. A file already gone
// again is no failure.
int tw_created_at(const char* fn, int dirfd, const char* path, int flags);

// Status calls that never come back into this library.
int tw_sys_fstatat(int dirfd, const char* path, struct stat* st, int flags);
int tw_sys_fstat(int fd, struct stat* st);

// The process's umask, without changing it (umask() itself is interposed to
// keep it known).
mode_t tw_umask();

// The shared rules (src/rules) with this library's real calls behind them.
rules_io tw_rules();
// A rules result as a C library call returns it: -1 with errno, or the
// result with errno as it was before the call.
inline long tw_result(long r, int saved_errno) {
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  errno = saved_errno;
  return r;
}

// Live device nodes (devices.cc). After an open that gave `fd` (flags
// `flags`): where it is the placeholder of a live device, the host's device
// takes its number (`fd` returned, errno as it was), or, where the device
// refuses the open, the placeholder is closed and -1 returned with the
// device's errno.
int tw_open_device(const char* fn, int fd, int flags);
// The device that the placeholder open on `fd` stands for, opened with
// `flags` (a new descriptor), -1 (errno as it was) where `fd` is no live
// device's placeholder or the device is out of reach, -2 with the device's
// errno where it refused the open.
int tw_device_for(const char* fn, int fd, int flags);
// The real status `st` of descriptor `fd`: where it is a device that this
// process got for a placeholder, the placeholder's device and inode number
// (and identity, in *id) take the device's, so that the daemon's record of
// the node applies. Whether it was.
bool tw_device_status(int fd, struct stat* st, file_ident* id);
// Before a chroot: the host's /dev is kept open for the programs inside.
void tw_devices_keep();
// Before an exec: the kept /dev goes on whatever close-on-exec marking.
void tw_devices_inheritable();
