// SPDX-License-Identifier: GPL-2.0-or-later
// The seam through which the shared rules act for a caller: its real calls
// made on its behalf through /proc, the exchanges with the daemon, and its
// invented identity.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "ipc/shared_table.h"
#include "supervisor/internal.h"
#include "supervisor/numbers.h"

// Acts on files for a waiting caller and offers those actions to the shared rules as a table of
// callbacks. A path callback takes the notice back from ctx, has resolve turn the caller's name
// into one this process can reach, and makes the real call. The result comes back as zero or more,
// or as a negative errno. Holding differs: io_hold pins an object by descriptor, io_held_status
// asks about it, and io_release ends it. Identity answers come from ids_of, and io_for binds the
// table to one notice.
long sys_result(long r) { return r < 0 ? -errno : r; }

long io_statx(notice* n, const rules_file* f, int extra_flags, unsigned mask, struct statx* x) {
  proc_path p;
  bool follow;
  if (long r = resolve(n, f, &p, &follow)) return r;
  int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | extra_flags;
  // An object we hold is its own status: no walk through our /proc.
  if (p.fd >= 0) return sys_result(statx(p.fd, "", AT_EMPTY_PATH | extra_flags, mask, x));
  return caller_result(n, f, sys_result(statx(p.at, p.c_str(), flags, mask, x)));
}

long io_status(void* ctx, const rules_file* f, struct stat* st, file_ident* id) {
  struct statx x;
  long r = io_statx(static_cast<notice*>(ctx), f, AT_STATX_SYNC_AS_STAT,
                    STATX_BASIC_STATS | STATX_BTIME, &x);
  if (r) return r;
  rules_from_statx(&x, st, id);
  return 0;
}

namespace {

// An id of -1 leaves that owner or group unchanged, as fchownat defines it.
long io_chown(void* ctx, const rules_file* f, uid_t uid, gid_t gid) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  return caller_result(static_cast<notice*>(ctx), f, sys_result(fchownat(p.at, p.c_str(), uid, gid, follow ? 0 : AT_SYMLINK_NOFOLLOW)));
}

long io_chmod(void* ctx, const rules_file* f, mode_t mode) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  if (follow) return caller_result(static_cast<notice*>(ctx), f, sys_result(fchmodat(p.at, p.c_str(), mode, 0)));
  // The older fchmodat system call has no flags argument, so leaving a link unfollowed takes
  // fchmodat2; a kernel without it answers ENOSYS, which is passed on.
  return caller_result(static_cast<notice*>(ctx), f, sys_result(syscall(SYS_fchmodat2, p.at, p.c_str(), mode, AT_SYMLINK_NOFOLLOW)));
}

// On success h owns a descriptor of its own, a duplicate where resolve already opened one, since p
// closes its copy on return.
long io_hold(void* ctx, const rules_file* f, rules_held* h) {
  proc_path p;
  bool follow;
  // Set before anything can fail, so that io_release after an error closes nothing.
  h->fd = -1;
  rules_file at{f->dirfd, f->path, f->flags | AT_SYMLINK_NOFOLLOW};
  if (long r = resolve(static_cast<notice*>(ctx), &at, &p, &follow)) return r;
  // A name found inside a confined caller's root is held already.
  h->fd = p.fd >= 0 ? fcntl(p.fd, F_DUPFD_CLOEXEC, 0) : openat(p.at, p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (h->fd < 0) return -errno;
  struct statx x;
  // Asked of the descriptor, not the name, so the status is that of the held object even if the
  // name is replaced meanwhile.
  if (statx(h->fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &x) != 0) {
    // Saved first, because close may overwrite errno.
    long e = -errno;
    close(h->fd);
    h->fd = -1;
    return e;
  }
  rules_from_statx(&x, &h->st, &h->id);
  return 0;
}

// Reads the object's present state; h->st stays as it was when the hold was taken.
long io_held_status(void*, const rules_held* h, struct stat* st) {
  return sys_result(fstat(h->fd, st));
}

void io_release(void*, rules_held* h) {
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
}

long io_getxattr(void* ctx, const rules_file* f, const char* name, void* value, size_t size) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  // These calls take no directory descriptor, so path() folds it into the name: at 7 and "a"
  // become "/proc/self/fd/7/a". A size of 0 returns the length needed.
  long r = sys_result(follow ? getxattr(p.path(), name, value, size)
                            : lgetxattr(p.path(), name, value, size));
  return caller_result(static_cast<notice*>(ctx), f, r);
}

// Here flags are setxattr's own, such as XATTR_CREATE; whether a link is followed still comes from
// f->flags through resolve.
long io_setxattr(void* ctx, const rules_file* f, const char* name, const void* value, size_t size,
                 int flags) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  long r = sys_result(follow ? setxattr(p.path(), name, value, size, flags)
                            : lsetxattr(p.path(), name, value, size, flags));
  return caller_result(static_cast<notice*>(ctx), f, r);
}

long io_listxattr(void* ctx, const rules_file* f, char* list, size_t size) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  return caller_result(static_cast<notice*>(ctx), f, sys_result(follow ? listxattr(p.path(), list, size) : llistxattr(p.path(), list, size)));
}

long io_removexattr(void* ctx, const rules_file* f, const char* name) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  return caller_result(static_cast<notice*>(ctx), f, sys_result(follow ? removexattr(p.path(), name) : lremovexattr(p.path(), name)));
}

// The exchanges are the session's, as the library's are: the same timeout,
// fast path and dead-daemon latch.
// A stopped daemon, or a full queue, holds only the call that waits for
// it: the lock goes while it waits (the session and each thread's asker
// are made for many threads). Settling keeps it, since it walks the list
// of changes that other calls add to.
template <typename exchange>
long unlocked(notice* n, exchange x) {
  if (!n->hold || n->settled_as || !n->hold->owns_lock()) return x();
  n->hold->unlock();
  long r = x();
  n->hold->lock();
  relocked(n);
  return r;
}

long io_call(void* ctx, const char* fn, ipc_msg* m) {
  notice* n = static_cast<notice*>(ctx);
  supervisor* sv = n->sv;
  // An answer that the read table proves current needs no wait.
  if (long r = session_check(&sv->session, fn)) return r;
  if (session_table_query(&sv->session, sv->conn, m)) return 0;
  return unlocked(n, [&] { return session_call(&sv->session, sv->conn, fn, m); });
}

long io_send(void* ctx, const char* fn, ipc_msg* m) {
  notice* n = static_cast<notice*>(ctx);
  supervisor* sv = n->sv;
  return unlocked(n, [&] { return session_send(&sv->session, sv->conn, fn, m); });
}

// The caller's invented identity, for the owner of what is made for it.
void io_fs_ids(void* ctx, uint32_t* uid, uint32_t* gid) {
  proc_ids* p = ids_of(static_cast<notice*>(ctx));
  *uid = p->uids.fs;
  *gid = p->gids.fs;
}

void io_creds(void* ctx, bool effective, uint32_t* uid, uint32_t* gid) {
  proc_ids* p = ids_of(static_cast<notice*>(ctx));
  *uid = effective ? p->uids.e : p->uids.r;
  *gid = effective ? p->gids.e : p->gids.r;
}

// Searches p->groups alone: the ids given by io_creds and io_fs_ids are not compared, and an empty
// list gives false.
bool io_in_groups(void* ctx, uint32_t gid) {
  proc_ids* p = ids_of(static_cast<notice*>(ctx));
  for (uint32_t g : p->groups)
    if (g == gid) return true;
  return false;
}

// Removals and renames are the caller's own calls, left to the kernel so
// that every confinement of the caller applies (see pending.cc): a rule that
// would make one here is refused rather than done outside the caller's
// Landlock domain.
long io_unlink(void*, const rules_file*, int) { return -ENOSYS; }
long io_rename(void*, const rules_file*, const rules_file*, unsigned) { return -ENOSYS; }

// What records may exist, as the library asks: where none can decide a new
// file's group or ACL, the creator's parent needs no status.
uint32_t io_hints(void* ctx, const char*) {
  supervisor* sv = static_cast<notice*>(ctx)->sv;
  return sv->conn ? session_table_hints(&sv->session, sv->conn) : HINT_ALL;
}

// The session's exchanges use the read table themselves; the rules' own
// shortcuts through it stay the library's.
bool io_table_query(void*, const char*, ipc_msg*, bool) { return false; }

const rules_io IO_TEMPLATE = {
    .ctx = nullptr,
    .status = io_status,
    .hold = io_hold,
    .held_status = io_held_status,
    .release = io_release,
    .chown = io_chown,
    .chmod = io_chmod,
    .unlink = io_unlink,
    .rename = io_rename,
    .getxattr = io_getxattr,
    .setxattr = io_setxattr,
    .listxattr = io_listxattr,
    .removexattr = io_removexattr,
    .call = io_call,
    .send = io_send,
    .fs_ids = io_fs_ids,
    .creds = io_creds,
    .in_groups = io_in_groups,
    .unknown_is_real = false,
    .table_query = io_table_query,
    .hints = io_hints,
};

}  // namespace

// The seam through which the shared rules act for the caller of `n`.
rules_io io_for(notice* n) {
  rules_io io = IO_TEMPLATE;
  // Only the pointer is kept, so the returned table must not be used after the notice is gone.
  io.ctx = n;
  io.unknown_is_real = n->sv->session.settings.unknown_is_real;
  return io;
}

