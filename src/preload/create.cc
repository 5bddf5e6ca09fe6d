// SPDX-License-Identifier: GPL-2.0-or-later
// Calls that make an inode without a mode worth recording: FIFOs, symbolic
// links, socket paths, the temporary-file makers and the stdio opens (which
// open their files inside the C library, out of our reach). Each tells the
// daemon that the inode is new (tw_created_at), so that a record that an
// earlier file of the same number left behind is not applied to it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "preload/tarnwick.h"

TW_DECLARE_REAL(mkfifo);
TW_DECLARE_REAL(mkfifoat);
TW_DECLARE_REAL(symlink);
TW_DECLARE_REAL(symlinkat);
TW_DECLARE_REAL(bind);
TW_DECLARE_REAL(mkstemp);
TW_DECLARE_REAL(mkstemp64);
TW_DECLARE_REAL(mkostemp);
TW_DECLARE_REAL(mkostemp64);
TW_DECLARE_REAL(mkstemps);
TW_DECLARE_REAL(mkstemps64);
TW_DECLARE_REAL(mkostemps);
TW_DECLARE_REAL(mkostemps64);
TW_DECLARE_REAL(mkdtemp);
TW_DECLARE_REAL(tmpfile);
TW_DECLARE_REAL(tmpfile64);
TW_DECLARE_REAL(fopen);
TW_DECLARE_REAL(fopen64);
TW_DECLARE_REAL(freopen);
TW_DECLARE_REAL(freopen64);

namespace {

// After a creation at dirfd/path: reports it; when the report fails the
// caller is told that the call failed, so the new object goes again.
int created_path(const char* fn, int dirfd, const char* path, bool is_dir = false) {
  int saved = errno;
  if (tw_created_at(fn, dirfd, path, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = saved;
    return 0;
  }
  int e = errno;
  syscall(SYS_unlinkat, dirfd, path, is_dir ? AT_REMOVEDIR : 0);
  errno = e;
  return -1;
}

// The same for a new file open on `fd`, named `path` (null for none).
int created_fd(const char* fn, int fd, const char* path) {
  int saved = errno;
  if (tw_created_fd(fn, fd, AT_FDCWD, path) == 0) {
    errno = saved;
    return 0;
  }
  int e = errno;
  if (path) syscall(SYS_unlinkat, AT_FDCWD, path, 0);
  errno = e;
  return -1;
}

template <typename Real>
int make_temp(const char* fn, char* tmpl, Real real) {
  int fd = real();
  if (fd < 0 || !tw_active()) return fd;
  if (created_fd(fn, fd, tmpl) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A stdio mode that may create its file: "w", "a" (with or without "+"),
// and "x" always.
bool may_create(const char* mode) { return mode && (mode[0] == 'w' || mode[0] == 'a'); }
bool must_create(const char* mode) { return mode && strchr(mode, 'x'); }

// The open flags of a stdio mode, as far as a device opened in its place
// needs them.
int stream_flags(const char* mode) {
  if (!mode) return O_RDONLY;
  int flags = strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  if (mode[0] == 'a') flags |= O_APPEND;
  if (strchr(mode, 'e')) flags |= O_CLOEXEC;
  return flags;
}

// A stream opened on a live device's placeholder gets the device under it.
FILE* stream_device(const char* fn, FILE* f, const char* mode) {
  if (!f) return f;
  int flags = stream_flags(mode);
  int dev = tw_device_for(fn, fileno(f), flags);
  if (dev == -2) {
    // The device refused it, as it would root's fopen.
    int e = errno;
    fclose(f);
    errno = e;
    return nullptr;
  }
  if (dev >= 0) {
    int saved = errno;
    int r = dup3(dev, fileno(f), flags & O_CLOEXEC);
    close(dev);
    (void)r;
    errno = saved;
  }
  return f;
}

template <typename Real>
FILE* open_stream(const char* fn, const char* path, const char* mode, Real real) {
  if (!tw_active() || !path) return real();
  if (!may_create(mode)) return stream_device(fn, real(), mode);
  int saved = errno;
  struct stat st;
  bool existed = !must_create(mode) && tw_sys_fstatat(AT_FDCWD, path, &st, 0) == 0;
  errno = saved;
  FILE* f = real();
  if (!f || existed) return stream_device(fn, f, mode);
  if (created_fd(fn, fileno(f), path) != 0) {
    int e = errno;
    fclose(f);
    errno = e;
    return nullptr;
  }
  return f;
}

template <typename Real>
FILE* temp_stream(const char* fn, Real real) {
  FILE* f = real();
  if (!f || !tw_active()) return f;
  if (created_fd(fn, fileno(f), nullptr) != 0) {
    int e = errno;
    fclose(f);
    errno = e;
    return nullptr;
  }
  return f;
}

}  // namespace

// As the C library makes them, through mknodat: ours, which keeps the owner's
// bits under any umask and records the FIFO's owner and mode.
TW_EXPORT int mkfifo(const char* path, mode_t mode) {
  if (!tw_active()) return REAL(mkfifo)(path, mode);
  return mknodat(AT_FDCWD, path, mode | S_IFIFO, 0);
}

TW_EXPORT int mkfifoat(int dirfd, const char* path, mode_t mode) {
  if (!tw_active()) return REAL(mkfifoat)(dirfd, path, mode);
  return mknodat(dirfd, path, mode | S_IFIFO, 0);
}

TW_EXPORT int symlink(const char* target, const char* path) {
  int r = REAL(symlink)(target, path);
  if (r != 0 || !tw_active()) return r;
  return created_path("symlink", AT_FDCWD, path);
}

TW_EXPORT int symlinkat(const char* target, int dirfd, const char* path) {
  int r = REAL(symlinkat)(target, dirfd, path);
  if (r != 0 || !tw_active()) return r;
  return created_path("symlinkat", dirfd, path);
}

// A unix socket bound to a path makes a socket inode there.
TW_EXPORT int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  int r = REAL(bind)(fd, addr, len);
  if (r != 0 || !tw_active() || !addr || addr->sa_family != AF_UNIX) return r;
  constexpr size_t at = offsetof(struct sockaddr_un, sun_path);
  if (len <= at) return r;
  const char* p = reinterpret_cast<const struct sockaddr_un*>(addr)->sun_path;
  size_t n = len - at;
  if (n > sizeof(sockaddr_un::sun_path)) n = sizeof(sockaddr_un::sun_path);
  if (p[0] == '\0') return r;  // the abstract name space has no inodes
  char path[sizeof(sockaddr_un::sun_path) + 1];
  memcpy(path, p, n);
  path[n] = '\0';
  int saved = errno;
  if (tw_created_at("bind", AT_FDCWD, path, AT_SYMLINK_NOFOLLOW) != 0) {
    // The socket stays bound: its name is the caller's to remove.
    return -1;
  }
  errno = saved;
  return 0;
}

TW_EXPORT int mkstemp(char* tmpl) {
  return make_temp("mkstemp", tmpl, [&] { return REAL(mkstemp)(tmpl); });
}
TW_EXPORT int mkstemp64(char* tmpl) {
  return make_temp("mkstemp64", tmpl, [&] { return REAL(mkstemp64)(tmpl); });
}
TW_EXPORT int mkostemp(char* tmpl, int flags) {
  return make_temp("mkostemp", tmpl, [&] { return REAL(mkostemp)(tmpl, flags); });
}
TW_EXPORT int mkostemp64(char* tmpl, int flags) {
  return make_temp("mkostemp64", tmpl, [&] { return REAL(mkostemp64)(tmpl, flags); });
}
TW_EXPORT int mkstemps(char* tmpl, int suffixlen) {
  return make_temp("mkstemps", tmpl, [&] { return REAL(mkstemps)(tmpl, suffixlen); });
}
TW_EXPORT int mkstemps64(char* tmpl, int suffixlen) {
  return make_temp("mkstemps64", tmpl, [&] { return REAL(mkstemps64)(tmpl, suffixlen); });
}
TW_EXPORT int mkostemps(char* tmpl, int suffixlen, int flags) {
  return make_temp("mkostemps", tmpl, [&] { return REAL(mkostemps)(tmpl, suffixlen, flags); });
}
TW_EXPORT int mkostemps64(char* tmpl, int suffixlen, int flags) {
  return make_temp("mkostemps64", tmpl,
                   [&] { return REAL(mkostemps64)(tmpl, suffixlen, flags); });
}

TW_EXPORT char* mkdtemp(char* tmpl) {
  char* r = REAL(mkdtemp)(tmpl);
  if (!r || !tw_active()) return r;
  return created_path("mkdtemp", AT_FDCWD, r, true) == 0 ? r : nullptr;
}

TW_EXPORT FILE* tmpfile() { return temp_stream("tmpfile", [&] { return REAL(tmpfile)(); }); }
TW_EXPORT FILE* tmpfile64() {
  return temp_stream("tmpfile64", [&] { return REAL(tmpfile64)(); });
}

TW_EXPORT FILE* fopen(const char* path, const char* mode) {
  return open_stream("fopen", path, mode, [&] { return REAL(fopen)(path, mode); });
}
TW_EXPORT FILE* fopen64(const char* path, const char* mode) {
  return open_stream("fopen64", path, mode, [&] { return REAL(fopen64)(path, mode); });
}
TW_EXPORT FILE* freopen(const char* path, const char* mode, FILE* stream) {
  return open_stream("freopen", path, mode, [&] { return REAL(freopen)(path, mode, stream); });
}
TW_EXPORT FILE* freopen64(const char* path, const char* mode, FILE* stream) {
  return open_stream("freopen64", path, mode,
                     [&] { return REAL(freopen64)(path, mode, stream); });
}
