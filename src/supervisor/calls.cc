// SPDX-License-Identifier: GPL-2.0-or-later
// The status, ownership, mode, creation, removal and attribute calls:
// their arguments read from the caller, the shared rules applied, the
// results written back.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "supervisor/internal.h"
#include "supervisor/numbers.h"

namespace {

// Stat results: the real status on the caller's behalf, merged.
answer stat_call(notice* n, const rules_io* io, const char* fn, const rules_file* f,
                 uint64_t buf) {
  struct stat st;
  file_ident id;
  long r = io_status(n, f, &st, &id);
  if (r == 0) r = rules_merge_stat(io, fn, &st, id);
  if (r == 0) r = put_stat(n, buf, st);
  return done(r);
}

answer statx_call(notice* n, const rules_io* io, const rules_file* f, int flags, unsigned mask,
                  uint64_t buf) {
  struct statx x;
  memset(&x, 0, sizeof x);
  long r = io_statx(n, f, flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), mask | STATX_BTIME, &x);
  if (r == 0) r = rules_merge_statx(io, "statx", &x);
  if (r == 0) r = write_mem(n, buf, &x, sizeof x);
  return done(r);
}

// A device node, made on the caller's behalf as the library makes it: an
// empty regular file with the bits its owner needs, in the directory that
// the caller's own call would have used, so that a read-only mount, a
// directory it may not write, a name that exists and a Landlock domain of
// its own fail as they would. The daemon hears that the inode is new, with
// the type and number asked.
long make_device(notice* n, const char* fn, const rules_file* f, mode_t mode, dev_t dev) {
  proc_path dir;
  char last[PATH_CAP];
  if (long r = resolve_parent(n, f, &dir, last)) return r;
  mode_t made = rules_creation_mode(S_IFREG, mode) & ~caller_umask(n);
  if (long r = make_placeholder(n, dir.fd, last, mode & S_IFMT, dev, made)) return r;
  // The new file's names are ours now; its owner is the caller's.
  notice own = *n;
  own.settled_as = ids_of(n);
  rules_io io = io_for(&own);
  struct stat st;
  file_ident id;
  mode_t asked;
  rules_file name{dir.fd, last, 0};
  long r = rules_mend_created(&io, &name, mode, &st, &id, &asked);
  if (r == 0) r = rules_record_created(&io, fn, &st, id, dir.fd, last, asked, mode, dev);
  // The caller is told that its creation failed: the new file goes again.
  if (r) unlinkat(dir.fd, last, 0);
  return r;
}

// A directory, FIFO, socket or regular file that the caller's own call
// makes: the kernel checks it, and the database hears of it afterwards.
answer let_create(notice* n, const rules_file* f, mode_t mode) {
  proc_path dir;
  char last[PATH_CAP];
  struct stat st;
  if (resolve_parent(n, f, &dir, last) == 0 &&
      fstatat(dir.fd, last, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    pending_creation(n, dir.fd, last, mode);
    dir.fd = -1;
  }
  return GO_ON;
}

// A removal that the caller's own call makes: the file that may lose its
// last link is held until the call is over.
void hold_for_removal(notice* n, const rules_file* f) {
  rules_io io = io_for(n);
  rules_held h;
  rules_file at{f->dirfd, f->path, AT_SYMLINK_NOFOLLOW};
  if (io.hold(io.ctx, &at, &h) == 0) pending_removal(n, h);
}

// The file calls, one row each: where the call keeps its directory, name,
// *at flags and other arguments, and which rule answers it.
enum class rule : uint8_t { stat, statx, chown, chmod, mknod, mkdir, unlink, rename };

struct file_call_row {
  int nr;
  const char* fn;
  rule what;
  int8_t dirfd_at;  // -1: AT_FDCWD
  int8_t path_at;   // -1: none (the descriptor of dirfd_at itself)
  int8_t flags_at;  // -1: `flags` alone
  int flags;        // fixed *at flags (AT_SYMLINK_NOFOLLOW for the l-calls)
  int8_t arg;       // the first argument after the name: buffer, uid, mode, ...
};

constexpr file_call_row FILE_CALLS[] = {
    {SYS_stat, "stat", rule::stat, -1, 0, -1, 0, 1},
    {SYS_lstat, "lstat", rule::stat, -1, 0, -1, AT_SYMLINK_NOFOLLOW, 1},
    {SYS_fstat, "fstat", rule::stat, 0, -1, -1, 0, 1},
    {SYS_newfstatat, "fstatat", rule::stat, 0, 1, 3, 0, 2},
    {SYS_statx, "statx", rule::statx, 0, 1, 2, 0, 3},
    {SYS_chown, "chown", rule::chown, -1, 0, -1, 0, 1},
    {SYS_lchown, "lchown", rule::chown, -1, 0, -1, AT_SYMLINK_NOFOLLOW, 1},
    {SYS_fchown, "fchown", rule::chown, 0, -1, -1, 0, 1},
    {SYS_fchownat, "fchownat", rule::chown, 0, 1, 4, 0, 2},
    {SYS_chmod, "chmod", rule::chmod, -1, 0, -1, 0, 1},
    {SYS_fchmod, "fchmod", rule::chmod, 0, -1, -1, 0, 1},
    {SYS_fchmodat, "fchmodat", rule::chmod, 0, 1, -1, 0, 2},
    {SYS_fchmodat2, "fchmodat", rule::chmod, 0, 1, 3, 0, 2},
    {SYS_mknod, "mknod", rule::mknod, -1, 0, -1, 0, 1},
    {SYS_mknodat, "mknod", rule::mknod, 0, 1, -1, 0, 2},
    {SYS_mkdir, "mkdir", rule::mkdir, -1, 0, -1, 0, 1},
    {SYS_mkdirat, "mkdir", rule::mkdir, 0, 1, -1, 0, 2},
    {SYS_unlink, "unlink", rule::unlink, -1, 0, -1, 0, -1},
    {SYS_rmdir, "rmdir", rule::unlink, -1, 0, -1, AT_REMOVEDIR, -1},
    {SYS_unlinkat, "unlinkat", rule::unlink, 0, 1, -1, 0, 2},
    {SYS_rename, "rename", rule::rename, -1, 0, -1, 0, -1},
    {SYS_renameat, "rename", rule::rename, 0, 1, -1, 0, 2},
    {SYS_renameat2, "rename", rule::rename, 0, 1, -1, 0, 2},
};

const file_call_row* file_call_of(int nr) {
  for (const file_call_row& r : FILE_CALLS)
    if (r.nr == nr) return &r;
  return nullptr;
}

// A rename that the caller's own call makes: what it replaces is the
// rules' to say, and is held until the call is over.
answer rename_call(notice* n, const rules_io* io, const file_call_row& row, const rules_file& from) {
  const auto* a = n->req->data.args;
  char path2[PATH_CAP];
  bool at = row.nr != SYS_rename;
  if (read_string(n, a[at ? 3 : 1], path2, PATH_CAP, -ENAMETOOLONG) != 0) return GO_ON;
  rules_file to{at ? static_cast<int>(a[2]) : AT_FDCWD, path2, 0};
  unsigned flags = row.nr == SYS_renameat2 ? static_cast<unsigned>(a[4]) : 0;
  rules_held h;
  if (rules_rename_hold(io, &from, &to, flags, &h)) pending_removal(n, h);
  return GO_ON;
}

answer file_call(notice* n, const file_call_row& row) {
  const auto* a = n->req->data.args;
  rules_io io = io_for(n);
  char path[PATH_CAP];
  int flags = row.flags_at >= 0 ? static_cast<int>(a[row.flags_at]) : 0;
  // Flags the kernel does not know for the call are its EINVAL (statx's go
  // to the real statx, which says so itself).
  int known = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | (row.what == rule::stat ? AT_NO_AUTOMOUNT : 0);
  if (row.what != rule::statx && (flags & ~known)) return done(-EINVAL);
  rules_file f{row.dirfd_at >= 0 ? static_cast<int>(a[row.dirfd_at]) : AT_FDCWD, nullptr,
               row.flags | (flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))};
  if (row.path_at >= 0) {
    // A name that may be null with AT_EMPTY_PATH (the *at calls).
    if (!(a[row.path_at] == 0 && (flags & AT_EMPTY_PATH))) {
      if (long r = read_string(n, a[row.path_at], path, PATH_CAP, -ENAMETOOLONG)) return done(r);
      f.path = path;
    }
  }
  const int i = row.arg;
  switch (row.what) {
    case rule::stat:
      return stat_call(n, &io, row.fn, &f, a[i]);
    case rule::statx:
      return statx_call(n, &io, &f, flags, static_cast<unsigned>(a[i]), a[i + 1]);
    case rule::chown:
      return done(rules_chown(&io, row.fn, &f, static_cast<uid_t>(a[i]), static_cast<gid_t>(a[i + 1])));
    case rule::chmod:
      return done(rules_chmod(&io, row.fn, &f, static_cast<mode_t>(a[i])));
    case rule::mknod: {
      f.flags = 0;
      mode_t mode = static_cast<mode_t>(a[i]);
      // The kernel's 32-bit encoding is the C library's for such numbers.
      dev_t dev = static_cast<dev_t>(static_cast<uint32_t>(a[i + 1]));
      mode_t type = mode & S_IFMT;
      if (S_ISCHR(type) || S_ISBLK(type)) return done(make_device(n, row.fn, &f, mode, dev));
      if (type != 0 && !S_ISREG(type) && !S_ISFIFO(type) && !S_ISSOCK(type)) return GO_ON;
      return let_create(n, &f, type ? mode : S_IFREG | mode);
    }
    case rule::mkdir:
      f.flags = 0;
      return let_create(n, &f, S_IFDIR | (static_cast<mode_t>(a[i]) & 07777));
    case rule::unlink: {
      f.flags = 0;
      int how = i >= 0 ? static_cast<int>(a[i]) : row.flags;
      if (!(how & ~AT_REMOVEDIR)) hold_for_removal(n, &f);
      return GO_ON;
    }
    case rule::rename:
      f.flags = 0;
      return rename_call(n, &io, row, f);
  }
  return GO_ON;
}

answer xattr_call(notice* n, int nr) {
  const auto* a = n->req->data.args;
  rules_io io = io_for(n);
  char path[PATH_CAP];
  char name[255 + 2];  // XATTR_NAME_MAX, its NUL and one more
  // Values and lists as large as the kernel takes them (XATTR_SIZE_MAX,
  // XATTR_LIST_MAX): user. names live on the real file.
  constexpr size_t VALUE_MAX = 65536;
  thread_local std::vector<char> value_area(VALUE_MAX);
  char* value = value_area.data();
  long r;
  // Which file: a path followed or not, or a descriptor.
  bool by_fd = nr == SYS_fsetxattr || nr == SYS_fgetxattr || nr == SYS_flistxattr ||
               nr == SYS_fremovexattr;
  bool nofollow = nr == SYS_lsetxattr || nr == SYS_lgetxattr || nr == SYS_llistxattr ||
                  nr == SYS_lremovexattr;
  rules_file f{static_cast<int>(a[0]), nullptr, nofollow ? AT_SYMLINK_NOFOLLOW : 0};
  if (!by_fd) {
    if ((r = read_string(n, a[0], path, PATH_CAP, -ENAMETOOLONG))) return done(r);
    f = rules_file{AT_FDCWD, path, nofollow ? AT_SYMLINK_NOFOLLOW : 0};
  }
  bool lists = nr == SYS_listxattr || nr == SYS_llistxattr || nr == SYS_flistxattr;
  if (!lists) {
    // Longer than any name: the rules report it as too long.
    r = read_string(n, a[1], name, sizeof name, 0);
    if (r) return done(r);
    name[sizeof name - 1] = '\0';
  }
  switch (nr) {
    case SYS_setxattr:
    case SYS_lsetxattr:
    case SYS_fsetxattr: {
      size_t size = a[3];
      if (size > VALUE_MAX) return done(-E2BIG);
      if (size && (r = read_mem(n, a[2], value, size))) return done(r);
      return done(rules_setxattr(&io, "setxattr", &f, name, a[2] ? value : nullptr, size,
                                 static_cast<int>(a[4])));
    }
    case SYS_getxattr:
    case SYS_lgetxattr:
    case SYS_fgetxattr: {
      size_t size = a[3] > VALUE_MAX ? VALUE_MAX : a[3];
      r = rules_getxattr(&io, "getxattr", &f, name, value, size);
      if (r > 0 && a[3]) {
        if (long w = write_mem(n, a[2], value, static_cast<size_t>(r))) return done(w);
      }
      return done(r);
    }
    case SYS_listxattr:
    case SYS_llistxattr:
    case SYS_flistxattr: {
      size_t size = a[2] > VALUE_MAX ? VALUE_MAX : a[2];
      r = rules_listxattr(&io, "listxattr", &f, value, size);
      if (r > 0 && a[2]) {
        if (long w = write_mem(n, a[1], value, static_cast<size_t>(r))) return done(w);
      }
      return done(r);
    }
    case SYS_removexattr:
    case SYS_lremovexattr:
    case SYS_fremovexattr:
      return done(rules_removexattr(&io, "removexattr", &f, name));
  }
  return GO_ON;
}

}  // namespace

answer dispatch_as(notice* n, int nr) {
  // What earlier calls changed is heard before anything this one does.
  if (pending_any(n->sv)) pending_settle(n->sv, n->tid);
  switch (nr) {
    case SYS_execve: case SYS_execveat:
      // The kernel runs it; what we kept of the old image goes.
      forget_memory(n);
      exec_resets_caps(n);
      return GO_ON;
    case SYS_prctl:
      return prctl_call(n);
    case SYS_chdir: case SYS_fchdir:
      // Working directories we hold may be stale from now on (a process
      // made with CLONE_FS shares its parent's).
      ++n->sv->cwd_gen;
      return GO_ON;
    case SYS_landlock_restrict_self:
      // The kernel makes the domain; what we make for the caller from now
      // on is made inside it.
      landlock_taken(n);
      return GO_ON;
    case SYS_chroot: case SYS_unshare: case SYS_setns: case SYS_pivot_root:
      // The kernel decides; the caller's names resolve in its own root and
      // mount namespace from now on.
      ++n->sv->cwd_gen;
      confine(n);
      return GO_ON;
    case SYS_getuid: case SYS_geteuid: case SYS_getgid: case SYS_getegid:
    case SYS_getresuid: case SYS_getresgid: case SYS_getgroups: case SYS_setuid:
    case SYS_setgid: case SYS_setreuid: case SYS_setregid: case SYS_setresuid:
    case SYS_setresgid: case SYS_setgroups: case SYS_setfsuid: case SYS_setfsgid:
    case SYS_capget: case SYS_capset:
      return identity_call(n, nr);
    case SYS_setxattr: case SYS_lsetxattr: case SYS_fsetxattr: case SYS_getxattr:
    case SYS_lgetxattr: case SYS_fgetxattr: case SYS_listxattr: case SYS_llistxattr:
    case SYS_flistxattr: case SYS_removexattr: case SYS_lremovexattr: case SYS_fremovexattr:
      return xattr_call(n, nr);
    case SYS_setxattrat: case SYS_getxattrat: case SYS_listxattrat: case SYS_removexattrat:
      // Not covered yet: better refused than done on the real file.
      return done(-ENOSYS);
  }
  if (const file_call_row* row = file_call_of(nr)) return file_call(n, *row);
  // Only notified calls come here: one we do not know is refused.
  return done(-ENOSYS);
}

