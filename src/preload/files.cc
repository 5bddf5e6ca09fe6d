// SPDX-License-Identifier: GPL-2.0-or-later
// Calls that change a file's metadata or make a file: ownership, mode,
// creation with a mode that would lock the owner out, and device nodes.
// Removal and rename are in removal.cc.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "client/client.h"
#include "preload/tarnwick.h"

extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
int __xmknod(int ver, const char* path, mode_t mode, dev_t* dev);
int __xmknodat(int ver, int dirfd, const char* path, mode_t mode, dev_t* dev);
}

TW_DECLARE_REAL(chown);
TW_DECLARE_REAL(lchown);
TW_DECLARE_REAL(fchown);
TW_DECLARE_REAL(fchownat);
TW_DECLARE_REAL(chmod);
TW_DECLARE_REAL(lchmod);
TW_DECLARE_REAL(fchmod);
TW_DECLARE_REAL(fchmodat);
TW_DECLARE_REAL(mkdir);
TW_DECLARE_REAL(mkdirat);
TW_DECLARE_REAL(open);
TW_DECLARE_REAL(open64);
TW_DECLARE_REAL(openat);
TW_DECLARE_REAL(openat64);
TW_DECLARE_REAL(__open_2);
TW_DECLARE_REAL(__open64_2);
TW_DECLARE_REAL(__openat_2);
TW_DECLARE_REAL(__openat64_2);
TW_DECLARE_REAL(creat);
TW_DECLARE_REAL(creat64);
TW_DECLARE_REAL(__xmknod);
TW_DECLARE_REAL(__xmknodat);
TW_DECLARE_REAL(umask);

namespace {

// The umask as (process id << 12) | mask, 0 while not known: a forked or
// vforked child has a umask of its own.
long umask_word;

mode_t read_umask() {
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (fd >= 0) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n > 0) {
      buf[n] = '\0';
      if (const char* u = strstr(buf, "\nUmask:")) return strtoul(u + 7, nullptr, 8) & 0777;
    }
  }
  // Without /proc the only way to learn it is to set it and set it back.
  mode_t m = REAL(umask)(022);
  REAL(umask)(m);
  return m & 0777;
}

}  // namespace

mode_t tw_umask() {
  long w = __atomic_load_n(&umask_word, __ATOMIC_ACQUIRE);
  if (w && (w >> 12) == client_pid()) return static_cast<mode_t>(w & 0777);
  // A vfork child that set its own umask tagged it with its real id, which
  // the cached one (its parent's) is not.
  long pid = getpid();
  if (w && (w >> 12) == pid) return static_cast<mode_t>(w & 0777);
  mode_t m = read_umask();
  __atomic_store_n(&umask_word, pid << 12 | m, __ATOMIC_RELEASE);
  return m;
}

namespace {

// The real creating calls, with the cookie of a --syscalls run: the
// supervisor would otherwise make the same object a second time over. The
// kernel takes a 32-bit device number.
int tw_sys_mkdirat(int dirfd, const char* path, mode_t mode) {
  return static_cast<int>(syscall(SYS_mkdirat, dirfd, path, mode, 0, 0, tw_cookie));
}
int tw_sys_mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
  if (static_cast<unsigned int>(dev) != dev) return tw_errno(EINVAL);
  return static_cast<int>(
      syscall(SYS_mknodat, dirfd, path, mode, static_cast<unsigned>(dev), 0, tw_cookie));
}

// The rules do the work; a null path names the descriptor dirfd. A result
// as the C library gives it.
int by_rules(long r, int saved) { return static_cast<int>(tw_result(r, saved)); }

int do_chown(const char* fn, const rules_file& f, uid_t uid, gid_t gid) {
  int saved = errno;
  rules_io io = tw_rules();
  return by_rules(rules_chown(&io, fn, &f, uid, gid), saved);
}

int do_chmod(const char* fn, const rules_file& f, mode_t mode) {
  int saved = errno;
  rules_io io = tw_rules();
  return by_rules(rules_chmod(&io, fn, &f, mode), saved);
}



// ---- creation ----

// Whether a new object of `type` made with `mode` under the umask would get
// exactly the real bits that we keep; otherwise its creation needs us.
bool plain_creation(mode_t type, mode_t mode) {
  mode_t eff = mode & 07777 & ~tw_umask();
  if (S_ISDIR(type)) eff &= 01777;  // the kernel ignores set-ID bits in mkdir
  return rules_real_perms(type, eff) == eff;
}

// After a creation with rules_creation_mode: the new object's status in
// *st, the permission bits that root would have got in *asked, and the real
// object given the bits its owner needs (the shared rules'). 0, or -1 with
// errno.
int settle_created(int dirfd, const char* path, int fd, mode_t mode, struct stat* st,
                   mode_t* asked, file_ident* id) {
  rules_io io = tw_rules();
  rules_file made = fd >= 0 ? rules_file{fd, nullptr, 0} : rules_file{dirfd, path, 0};
  long r = rules_mend_created(&io, &made, mode, st, id, asked);
  return r == 0 ? 0 : tw_errno(static_cast<int>(-r));
}

// The caller is told that its creation failed: the new object goes again.
void undo_created(int dirfd, const char* path, bool dir) {
  int e = errno;
  syscall(SYS_unlinkat, dirfd, path, dir ? AT_REMOVEDIR : 0);
  errno = e;
}

// Settles a new object of `type` (by its descriptor `fd`, or -1), tells the
// daemon that its inode is new, and records its owner and the asked mode.
int record_created(const char* fn, int dirfd, const char* path, int fd, mode_t type,
                   mode_t mode) {
  struct stat st;
  mode_t asked;
  file_ident id;
  int r = settle_created(dirfd, path, fd, mode, &st, &asked, &id);
  rules_io io = tw_rules();
  if (r == 0 && rules_created_owned(&io, fn, &st, id, dirfd, path, asked, mode) != 0) r = -1;
  if (r != 0 && path) undo_created(dirfd, path, S_ISDIR(type));
  return r;
}

// A new object whose real mode is what root would have got: only the daemon
// hears of it (its inode is new). `fd` is its descriptor, or -1 to find it
// at dirfd/path (not followed); `path` null for an unnamed file. On failure
// the object goes again.
int report_created(const char* fn, int dirfd, const char* path, int fd, mode_t type,
                   mode_t mode) {
  int saved = errno;
  int r = tw_created_fd(fn, fd, dirfd, path, mode);
  if (r != 0 && path) undo_created(dirfd, path, S_ISDIR(type));
  if (r == 0) errno = saved;
  return r;
}

template <typename Real>
int do_mkdir(const char* fn, int dirfd, const char* path, mode_t mode, Real real) {
  int saved = errno;
  if (plain_creation(S_IFDIR, mode)) {
    if (real(mode) != 0) return -1;
    if (report_created(fn, dirfd, path, -1, S_IFDIR, mode) != 0) return -1;
    errno = saved;
    return 0;
  }
  if (real(rules_creation_mode(S_IFDIR, mode)) != 0) return -1;
  if (record_created(fn, dirfd, path, -1, S_IFDIR, mode) != 0) return -1;
  errno = saved;
  return 0;
}

// open that may create: the daemon hears of every file that the call
// created, and a mode that the real file cannot keep is mended and recorded
// as asked.
// An open of an existing file: a live device's placeholder opens as the
// device.
int opened(const char* fn, int fd, int flags) { return tw_open_device(fn, fd, flags); }

template <typename Real>
int do_open(const char* fn, int dirfd, const char* path, int flags, mode_t mode, Real real) {
  bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  if (!tw_active()) return real(flags, mode);
  if (!(flags & O_CREAT) && !tmpfile) return opened(fn, real(flags, mode), flags);
  int saved = errno;
  // An unnamed file keeps its mode as the kernel gave it.
  bool plain = tmpfile || plain_creation(S_IFREG, mode);
  mode_t real_mode = plain ? mode : rules_creation_mode(S_IFREG, mode);
  int fd;
  bool created;
  if (tmpfile || (flags & O_EXCL)) {
    fd = real(flags, real_mode);
    created = fd >= 0;
  } else {
    // Whether this call creates the file: try it as a creation alone first.
    fd = real(flags | O_EXCL, real_mode);
    created = fd >= 0;
    if (!created) {
      // It exists (its mode then does not matter), it is a symbolic link
      // (whose target a plain open may create), or creating it failed: the
      // caller's own call gives the real answer.
      struct stat st;
      bool existed = tw_sys_fstatat(dirfd, path, &st, 0) == 0;
      errno = saved;
      fd = real(flags, mode);
      created = fd >= 0 && !existed;
      plain = true;
    }
  }
  if (fd < 0) return -1;
  if (!created && !tmpfile) return opened(fn, fd, flags);
  const char* name = tmpfile ? nullptr : path;
  if (created && (plain ? report_created(fn, dirfd, name, fd, S_IFREG, tmpfile ? RULES_NO_MODE : mode)
                        : record_created(fn, dirfd, name, fd, S_IFREG, mode)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  errno = saved;
  return fd;
}

// ---- device nodes ----

// Whether the kernel would let the caller make the device node at all, up
// to the privilege it lacks: the real call, made first, fails with EPERM
// only once every other check passed (a security module's, such as
// Landlock's rights to make each kind of node, comes before it), and with
// root's own error otherwise. A caller that may make it (real root, or a
// whiteout, 0:0) has made it: it goes again, for the empty file. Made with
// no permission bits, nobody opens it meanwhile.
int device_refused(int dirfd, const char* path, mode_t type, dev_t dev) {
  if (tw_sys_mknodat(dirfd, path, type, dev) != 0) return errno == EPERM ? 0 : -1;
  if (syscall(SYS_unlinkat, dirfd, path, 0, 0, 0, tw_cookie) != 0) return -1;
  return 0;
}

// Block and character devices become empty regular files that the daemon
// reports as devices; FIFOs, sockets and regular files are made for real,
// with the real bits mended as for any new file.
template <typename Real>
int do_mknod(const char* fn, int dirfd, const char* path, mode_t mode, dev_t dev, Real real) {
  if (!tw_active()) return real();
  bool device = S_ISCHR(mode) || S_ISBLK(mode);
  if (!device) {
    int saved = errno;
    mode_t type = mode & S_IFMT;
    if (plain_creation(type, mode)) {
      if (real() != 0) return -1;
      if (report_created(fn, dirfd, path, -1, type, mode) != 0) return -1;
      errno = saved;
      return 0;
    }
    if (tw_sys_mknodat(dirfd, path, type | rules_creation_mode(type, mode), dev) != 0)
      return -1;
    if (record_created(fn, dirfd, path, -1, type, mode) != 0) return -1;
    errno = saved;
    return 0;
  }
  // The kernel takes a 32-bit device number: a 12-bit major and a 20-bit
  // minor. The C library refuses the rest with EINVAL before asking it.
  if (static_cast<unsigned int>(dev) != dev) return tw_errno(EINVAL);
  int saved = errno;
  if (device_refused(dirfd, path, mode & S_IFMT, dev) != 0) return -1;
  int fd = static_cast<int>(syscall(SYS_openat, dirfd, path,
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                                    rules_creation_mode(S_IFREG, mode)));
  if (fd < 0) return -1;
  struct stat st;
  mode_t perms;
  file_ident id;
  int r = settle_created(dirfd, path, fd, mode, &st, &perms, &id);
  close(fd);
  if (r == 0) {
    rules_io io = tw_rules();
    long c = rules_record_created(&io, fn, &st, id, dirfd, path, perms, mode, dev);
    r = c == 0 ? 0 : tw_errno(static_cast<int>(-c));
  }
  if (r != 0) {
    undo_created(dirfd, path, false);
    return -1;
  }
  errno = saved;
  return 0;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

}  // namespace

TW_EXPORT mode_t umask(mode_t mask) {
  mode_t old = REAL(umask)(mask);
  __atomic_store_n(&umask_word, static_cast<long>(getpid()) << 12 | (mask & 0777),
                   __ATOMIC_RELEASE);
  return old;
}

// ---- ownership ----

TW_EXPORT int chown(const char* path, uid_t uid, gid_t gid) {
  if (!tw_active()) return REAL(chown)(path, uid, gid);
  return do_chown("chown", rules_file{AT_FDCWD, path, 0}, uid, gid);
}

TW_EXPORT int lchown(const char* path, uid_t uid, gid_t gid) {
  if (!tw_active()) return REAL(lchown)(path, uid, gid);
  return do_chown("lchown", rules_file{AT_FDCWD, path, AT_SYMLINK_NOFOLLOW}, uid, gid);
}

TW_EXPORT int fchown(int fd, uid_t uid, gid_t gid) {
  if (!tw_active()) return REAL(fchown)(fd, uid, gid);
  return do_chown("fchown", rules_file{fd, nullptr, 0}, uid, gid);
}

TW_EXPORT int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
  if (!tw_active()) return REAL(fchownat)(dirfd, path, uid, gid, flags);
  return do_chown("fchownat",
                  rules_file{dirfd, path, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)}, uid,
                  gid);
}

// ---- mode ----

TW_EXPORT int chmod(const char* path, mode_t mode) {
  if (!tw_active()) return REAL(chmod)(path, mode);
  return do_chmod("chmod", rules_file{AT_FDCWD, path, 0}, mode);
}

TW_EXPORT int lchmod(const char* path, mode_t mode) {
  if (!tw_active()) return REAL(lchmod)(path, mode);
  return do_chmod("lchmod", rules_file{AT_FDCWD, path, AT_SYMLINK_NOFOLLOW}, mode);
}

TW_EXPORT int fchmod(int fd, mode_t mode) {
  if (!tw_active()) return REAL(fchmod)(fd, mode);
  return do_chmod("fchmod", rules_file{fd, nullptr, 0}, mode);
}

TW_EXPORT int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  if (!tw_active()) return REAL(fchmodat)(dirfd, path, mode, flags);
  return do_chmod("fchmodat", rules_file{dirfd, path, flags & AT_SYMLINK_NOFOLLOW}, mode);
}

// ---- creation ----

TW_EXPORT int mkdir(const char* path, mode_t mode) {
  if (!tw_active()) return REAL(mkdir)(path, mode);
  return do_mkdir("mkdir", AT_FDCWD, path, mode,
                  [&](mode_t m) { return tw_sys_mkdirat(AT_FDCWD, path, m); });
}

TW_EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (!tw_active()) return REAL(mkdirat)(dirfd, path, mode);
  return do_mkdir("mkdirat", dirfd, path, mode,
                  [&](mode_t m) { return tw_sys_mkdirat(dirfd, path, m); });
}

TW_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("open", AT_FDCWD, path, flags, mode,
                 [&](int f, mode_t m) { return REAL(open)(path, f, m); });
}

TW_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("open64", AT_FDCWD, path, flags, mode,
                 [&](int f, mode_t m) { return REAL(open64)(path, f, m); });
}

TW_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("openat", dirfd, path, flags, mode,
                 [&](int f, mode_t m) { return REAL(openat)(dirfd, path, f, m); });
}

TW_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("openat64", dirfd, path, flags, mode,
                 [&](int f, mode_t m) { return REAL(openat64)(dirfd, path, f, m); });
}

// The checked entry points that programs built with _FORTIFY_SOURCE call
// where the flags are not known when they are compiled. A mode they would
// need is the C library's to refuse.
TW_EXPORT int __open_2(const char* path, int flags) {
  if (!tw_active() || (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    return REAL(__open_2)(path, flags);
  return do_open("__open_2", AT_FDCWD, path, flags, 0,
                 [&](int f, mode_t) { return REAL(__open_2)(path, f); });
}

TW_EXPORT int __open64_2(const char* path, int flags) {
  if (!tw_active() || (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    return REAL(__open64_2)(path, flags);
  return do_open("__open64_2", AT_FDCWD, path, flags, 0,
                 [&](int f, mode_t) { return REAL(__open64_2)(path, f); });
}

TW_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  if (!tw_active() || (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    return REAL(__openat_2)(dirfd, path, flags);
  return do_open("__openat_2", dirfd, path, flags, 0,
                 [&](int f, mode_t) { return REAL(__openat_2)(dirfd, path, f); });
}

TW_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  if (!tw_active() || (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    return REAL(__openat64_2)(dirfd, path, flags);
  return do_open("__openat64_2", dirfd, path, flags, 0,
                 [&](int f, mode_t) { return REAL(__openat64_2)(dirfd, path, f); });
}

TW_EXPORT int creat(const char* path, mode_t mode) {
  if (!tw_active()) return REAL(creat)(path, mode);
  return do_open("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode,
                 [&](int f, mode_t m) { return REAL(open)(path, f, m); });
}

TW_EXPORT int creat64(const char* path, mode_t mode) {
  if (!tw_active()) return REAL(creat64)(path, mode);
  return do_open("creat64", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode,
                 [&](int f, mode_t m) { return REAL(open64)(path, f, m); });
}

// ---- device nodes ----

TW_EXPORT int mknod(const char* path, mode_t mode, dev_t dev) {
  return do_mknod("mknod", AT_FDCWD, path, mode, dev,
                  [&] { return tw_sys_mknodat(AT_FDCWD, path, mode, dev); });
}

TW_EXPORT int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
  return do_mknod("mknodat", dirfd, path, mode, dev,
                  [&] { return tw_sys_mknodat(dirfd, path, mode, dev); });
}

TW_EXPORT int __xmknod(int ver, const char* path, mode_t mode, dev_t* dev) {
  return do_mknod("__xmknod", AT_FDCWD, path, mode, dev ? *dev : 0,
                  [&] { return REAL(__xmknod)(ver, path, mode, dev); });
}

TW_EXPORT int __xmknodat(int ver, int dirfd, const char* path, mode_t mode, dev_t* dev) {
  return do_mknod("__xmknodat", dirfd, path, mode, dev ? *dev : 0,
                  [&] { return REAL(__xmknodat)(ver, dirfd, path, mode, dev); });
}
