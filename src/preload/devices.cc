// Live device nodes. A node made inside the environment is an empty file
// whose record says what it is; opening one of the devices that a root file
// system needs (rules_live_device) gives the host's device of that number
// instead, so that `echo x > dev/null` in a chroot writes nowhere and a
// terminal pair opens. The placeholder and its record stay as they were.
//
// Inside a chroot the host's nodes are not at their names: a process that
// chroots keeps the host's /dev open first (without close-on-exec, at a
// number that every program after it knows), and where that is gone the
// run's first process shows its root under /proc/1/root. Whatever is found
// counts only when the kernel says it is a character device of the very
// number asked, which only the host's own node can be.
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "preload/tarnwick.h"

TW_DECLARE_REAL(posix_openpt);
TW_DECLARE_REAL(getpt);
TW_DECLARE_REAL(openpty);
TW_DECLARE_REAL(forkpty);
TW_DECLARE_REAL(daemon);

namespace {

// The host's /dev, kept across a chroot; just below the library's own kept
// descriptor, far from the numbers that programs pick for themselves.
constexpr int KEPT_DEV_FD = 511;

// Whether `dir` shows the host's device nodes: its null is the null device.
bool host_dev_dir(int dir) {
  struct stat st;
  return tw_sys_fstatat(dir, "null", &st, 0) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == makedev(1, 3);
}

bool kept_dev_open() {
  struct stat st;
  return tw_sys_fstat(KEPT_DEV_FD, &st) == 0 && S_ISDIR(st.st_mode) && host_dev_dir(KEPT_DEV_FD);
}

bool is_device(const struct stat& st, mode_t mode, dev_t rdev, bool pts) {
  if (pts) return rules_pty_secondary(st.st_mode, st.st_rdev);
  return S_ISCHR(st.st_mode) && (st.st_mode & S_IFMT) == (mode & S_IFMT) && st.st_rdev == rdev;
}

// `name` under `dir` opened with `flags`, where it is the device asked (a
// pseudo-terminal's secondary for `pts`); -1 otherwise.
int open_checked(int dir, const char* name, int flags, mode_t mode, dev_t rdev, bool pts) {
  struct stat st;
  // Looked at before it is opened: an open of anything else (a FIFO) may
  // block or have effects.
  if (tw_sys_fstatat(dir, name, &st, 0) != 0 || !is_device(st, mode, rdev, pts)) return -1;
  int fd = static_cast<int>(syscall(SYS_openat, dir, name, flags));
  if (fd < 0) return -1;
  if (tw_sys_fstat(fd, &st) != 0 || !is_device(st, mode, rdev, pts)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The host's node `name` (under its /dev) as a device of `rdev`: at its
// name where this root shows the host's /dev, through the kept /dev, or
// through the run's first process's root. -1 where none is reachable.
int open_host(const char* name, int flags, dev_t rdev, bool pts, bool here) {
  char path[64];
  if (here && snprintf(path, sizeof path, "/dev/%s", name) < static_cast<int>(sizeof path)) {
    int fd = open_checked(AT_FDCWD, path, flags, S_IFCHR, rdev, pts);
    if (fd >= 0) return fd;
  }
  if (kept_dev_open()) {
    int fd = open_checked(KEPT_DEV_FD, name, flags, S_IFCHR, rdev, pts);
    if (fd >= 0) return fd;
  }
  if (snprintf(path, sizeof path, "/proc/1/root/dev/%s", name) < static_cast<int>(sizeof path))
    return open_checked(AT_FDCWD, path, flags, S_IFCHR, rdev, pts);
  return -1;
}

// The terminal multiplexer: a root that mounts a devpts instance of its
// own has its own /dev/pts/ptmx, whose secondaries are the ones its
// /dev/pts shows, as ptsname names them. Elsewhere (the host's instance,
// bound or not) the host's ptmx; its secondaries are found again when the
// root does not show them (open_missing_pts).
int open_ptmx(int flags, dev_t rdev) {
  int fd = open_checked(AT_FDCWD, "/dev/pts/ptmx", flags, S_IFCHR, rdev, false);
  if (fd >= 0) return fd;
  return open_host("ptmx", flags, rdev, false, true);
}

}  // namespace

int tw_open_device(const char* fn, int fd, int flags) {
  if (fd < 0 || (flags & O_PATH)) return fd;
  int saved = errno;
  struct stat st;
  file_ident id;
  // Only an empty regular file may be a placeholder; anything else costs
  // this one status call.
  if (tw_status(fd, nullptr, 0, &st, &id) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
      tw_view(fn, &st, id) != 0) {
    errno = saved;
    return fd;
  }
  const char* name = rules_live_device(st.st_mode, st.st_rdev);
  if (!name) {
    errno = saved;
    return fd;
  }
  // The node exists: nothing is created, and a directory it is not.
  int want = flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_TMPFILE | O_DIRECTORY);
  int dev = strcmp(name, "ptmx") == 0 ? open_ptmx(want, st.st_rdev)
                                      : open_host(name, want, st.st_rdev, false, true);
  // Out of reach: the placeholder, as before.
  if (dev >= 0) {
    // At the caller's number: a program that closed 0 and opens /dev/null
    // counts on getting 0.
    if (dup3(dev, fd, flags & O_CLOEXEC) < 0) {
      close(dev);
      errno = saved;
      return fd;
    }
    close(dev);
  }
  errno = saved;
  return fd;
}

int tw_open_missing_pts(int dirfd, const char* path, int flags) {
  // ptsname's own form of the name: "/dev/pts/" and the number.
  static const char PREFIX[] = "/dev/pts/";
  constexpr size_t n = sizeof PREFIX - 1;
  if (!path || strncmp(path, PREFIX, n) != 0 || !path[n] || (flags & (O_CREAT | O_PATH)))
    return -1;
  (void)dirfd;  // the name is absolute
  for (const char* p = path + n; *p; ++p)
    if (*p < '0' || *p > '9') return -1;
  int saved = errno;
  int fd = open_host(path + 5, flags & ~(O_TRUNC | O_EXCL | O_DIRECTORY), 0, true, false);
  errno = saved;
  return fd;
}

void tw_devices_keep() {
  if (kept_dev_open()) return;
  // A descriptor of the program's own at the number stays its own.
  if (fcntl(KEPT_DEV_FD, F_GETFD) >= 0) return;
  static const char* const DIRS[] = {"/dev", "/proc/1/root/dev"};
  for (const char* dir : DIRS) {
    int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0) continue;
    bool host = host_dev_dir(fd);
    int kept = host ? dup2(fd, KEPT_DEV_FD) : -1;
    close(fd);
    if (kept == KEPT_DEV_FD) return;
  }
}

void tw_devices_inheritable() {
  int flags = fcntl(KEPT_DEV_FD, F_GETFD);
  if (flags < 0 || !(flags & FD_CLOEXEC) || !kept_dev_open()) return;
  fcntl(KEPT_DEV_FD, F_SETFD, flags & ~FD_CLOEXEC);
}

// ---- terminal pairs and the daemon's /dev/null, which the C library opens
// inside itself ----

TW_EXPORT int posix_openpt(int flags) {
  int fd = REAL(posix_openpt)(flags);
  if (!tw_active()) return fd;
  return tw_open_device("posix_openpt", fd, flags);
}

TW_EXPORT int getpt(void) {
  if (!tw_active()) return REAL(getpt)();
  return posix_openpt(O_RDWR | O_NOCTTY);
}

// As the C library's, but on our multiplexer; the secondary through the
// multiplexer itself, which needs no name in this root.
TW_EXPORT int openpty(int* amaster, int* aslave, char* name, const struct termios* termp,
                      const struct winsize* winp) {
  if (!tw_active()) return REAL(openpty)(amaster, aslave, name, termp, winp);
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) return -1;
  char buf[64];
  int s = -1;
  if (grantpt(m) == 0 && unlockpt(m) == 0) {
    s = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
    if (s < 0 && ptsname_r(m, buf, sizeof buf) == 0) s = open(buf, O_RDWR | O_NOCTTY);
  }
  if (s < 0) {
    int e = errno;
    close(m);
    errno = e;
    return -1;
  }
  if (termp) tcsetattr(s, TCSAFLUSH, termp);
  if (winp) ioctl(s, TIOCSWINSZ, winp);
  if (name) {
    // The C library's contract: room for the name is the caller's.
    if (ptsname_r(m, buf, sizeof buf) == 0) strcpy(name, buf);
  }
  *amaster = m;
  *aslave = s;
  return 0;
}

TW_EXPORT pid_t forkpty(int* amaster, char* name, const struct termios* termp,
                        const struct winsize* winp) {
  if (!tw_active()) return REAL(forkpty)(amaster, name, termp, winp);
  int m, s;
  if (openpty(&m, &s, name, termp, winp) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(m);
    close(s);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    close(m);
    if (login_tty(s) != 0) _exit(1);
    return 0;
  }
  *amaster = m;
  close(s);
  return pid;
}

// As the C library's, which insists that its /dev/null is a character
// device: a placeholder opened through us is the host's.
TW_EXPORT int daemon(int nochdir, int noclose) {
  if (!tw_active()) return REAL(daemon)(nochdir, noclose);
  switch (fork()) {
    case -1:
      return -1;
    case 0:
      break;
    default:
      _exit(0);
  }
  if (setsid() == -1) return -1;
  if (!nochdir && chdir("/") != 0) return -1;
  if (!noclose) {
    int fd = open("/dev/null", O_RDWR);
    struct stat st;
    if (fd < 0 || tw_sys_fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    if (!S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) {
      close(fd);
      return tw_errno(ENODEV);
    }
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > 2) close(fd);
  }
  return 0;
}
