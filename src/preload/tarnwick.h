// Internals shared by the parts of the preload library. Nothing here is
// exported: only the interposed C library functions (TW_EXPORT) are.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "ipc/ipc_msg.h"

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
// Under tarnwick --syscalls (TARNWICK_SYSCALLS set) the wrapper's supervisor
// answers every metadata call at the system-call level; this library then
// serves only the status calls itself, making their real calls with the run's
// cookie so that the filter lets them through, and leaves all else to the
// kernel and so to the supervisor.
extern int tw_state;  // 0 not yet read, 1 off, 2 on, 3 on at the system-call level
extern __thread int tw_depth __attribute__((tls_model("initial-exec")));
inline int tw_state_now() {
  int s = __atomic_load_n(&tw_state, __ATOMIC_ACQUIRE);
  if (!s) {
    tw_active_slow();
    s = __atomic_load_n(&tw_state, __ATOMIC_ACQUIRE);
  }
  return s;
}
inline bool tw_active() {
  if (tw_depth) return false;
  return tw_state_now() == 2;
}
// Whether the status calls are ours: in either kind of run.
inline bool tw_stat_active() {
  if (tw_depth) return false;
  return tw_state_now() >= 2;
}
// The cookie of a --syscalls run (0 otherwise): the sixth argument of the
// real calls this library makes itself.
extern unsigned long tw_cookie;

// Fails a call as the kernel would: -1 with errno `e`.
inline int tw_errno(int e) {
  errno = e;
  return -1;
}

// TARNWICK_UNKNOWN_IS_REAL=1: unrecorded files keep their real owner.
bool tw_unknown_is_real();

// A request for `op` with every other byte zero.
void tw_msg(ipc_msg* m, uint32_t op);
// The key and status fields of a real status.
void tw_fill(stat_rec* r, const struct stat* st);

// A request/reply exchange with the daemon, which may take as long as a live
// daemon needs. 0, or -1 with errno EIO after a message on standard error
// naming `fn`; once the daemon is gone, every later call of the process fails
// at once.
int tw_call(const char* fn, ipc_msg* m);
// A one-way request, followed by a check that the daemon is alive, so that a
// dead one is noticed here rather than at the next query. 0, or -1 with
// errno EIO.
int tw_send(const char* fn, ipc_msg* m);

// Sends OP_CHOWN with the real owner of a file that the daemon does not know
// yet, so that a mode change recorded next does not make it root's. Only
// with TARNWICK_UNKNOWN_IS_REAL; otherwise does nothing. 0 or -1 (EIO).
int tw_keep_real_owner(const char* fn, const struct stat* st);

// Records a mode change (`mode`'s permission bits on the type of `st`) with
// OP_CHMOD. 0 or -1 (EIO).
int tw_record_mode(const char* fn, const struct stat* st, mode_t mode);

// The real status of dirfd/path (fstatat `flags`), or of the descriptor
// `dirfd` when `path` is null, with the identity of the inode (all zero where
// the file system gives no birth time). 0, or -1 with the lookup's errno.
int tw_status(int dirfd, const char* path, int flags, struct stat* st, file_ident* id);
struct statx;
void tw_stat_from_statx(struct stat* st, const struct statx* x);
file_ident tw_ident_of(const struct statx* x);

// The key and status fields of a real status, and its identity.
void tw_fill_ident(ipc_msg* m, const struct stat* st, const file_ident& id);

// Tells the daemon that the file whose real status is `st` and identity `id`
// is a new inode: whatever the daemon had under its key belonged to an
// earlier file and is dropped, attributes and all. Every call of this
// library that makes an inode (open that created its file, O_TMPFILE, mkdir,
// mknod, mkfifo, symlink, the *at forms, bind of a socket path, mkstemp and
// the stdio opens) calls it once, right after the creation and before any
// other request about the new file.
//
// `rec`, when given, is stored as the new file's entry (its dev and ino are
// taken from `st`): a new file that must not show as an unrecorded one (root's
// owner) gets its record in the same request, so no other request about it
// can come between. To give it the creator's owner, say:
//   stat_rec rec;
//   tw_fill(&rec, &st);               // real mode, rdev, nlink
//   rec.uid = fsuid; rec.gid = gid;  // the owner it gets
//   rec.mode = ...;                   // the mode as asked (type from st)
//   tw_created(fn, &st, id, &rec);
// and a creation path that records its mode afterwards (OP_CHMOD) keeps that
// owner, since the entry exists by then. 0, or -1 with errno EIO.
int tw_created(const char* fn, const struct stat* st, const file_ident& id, const stat_rec* rec);
// tw_created with the status of dirfd/path (fstatat `flags`), or of the
// descriptor `dirfd` when `path` is null, taken here. A file already gone
// again is no failure.
int tw_created_at(const char* fn, int dirfd, const char* path, int flags);

// Status calls that never come back into this library.
int tw_sys_fstatat(int dirfd, const char* path, struct stat* st, int flags);
int tw_sys_fstat(int fd, struct stat* st);

// The permission bits to record for a file that was created with `forced`
// owner bits added to the asked `mode`, from the bits it really got: the
// umask and inherited bits as the kernel applied them, the owner bits as
// asked.
inline mode_t tw_asked_perms(mode_t mode, mode_t real, mode_t forced) {
  return (real & 07777 & ~forced) | (mode & real & forced);
}
