// SPDX-License-Identifier: GPL-2.0-or-later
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
#include <linux/magic.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "ipc/shared_table.h"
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

// `name` under `dir` opened with `flags`, where it is the device asked;
// -1 where it is not, -2 with errno where it is and its open failed.
int open_checked(int dir, const char* name, int flags, dev_t rdev) {
  struct stat st;
  // Looked at before it is opened: an open of anything else (a FIFO) may
  // block or have effects.
  if (tw_sys_fstatat(dir, name, &st, 0) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != rdev)
    return -1;
  int fd = static_cast<int>(syscall(SYS_openat, dir, name, flags));
  if (fd < 0) return -2;
  if (tw_sys_fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != rdev) {
    close(fd);
    return -1;
  }
  return fd;
}

// The host's node `name` (under its /dev) as the device `rdev`: at its
// name where this root shows the host's /dev, through the kept /dev, or
// through the run's first process's root. -1 where none is reachable, -2
// with errno where the device refused the open (a terminal that the
// process does not have).
int open_host(const char* name, int flags, dev_t rdev) {
  char path[64];
  int fd = -1;
  if (snprintf(path, sizeof path, "/dev/%s", name) < static_cast<int>(sizeof path))
    fd = open_checked(AT_FDCWD, path, flags, rdev);
  if (fd == -1 && kept_dev_open()) fd = open_checked(KEPT_DEV_FD, name, flags, rdev);
  if (fd == -1 && snprintf(path, sizeof path, "/proc/1/root/dev/%s", name) < static_cast<int>(sizeof path))
    fd = open_checked(AT_FDCWD, path, flags, rdev);
  return fd;
}

// The root directory of a devpts instance: its inode is 1.
bool devpts_root(int dir, const char* path, struct stat* st) {
  struct statfs fs;
  int fd = static_cast<int>(syscall(SYS_openat, dir, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return false;
  bool yes = syscall(SYS_fstatfs, fd, &fs) == 0 && fs.f_type == DEVPTS_SUPER_MAGIC &&
             tw_sys_fstat(fd, st) == 0 && st->st_ino == 1;
  close(fd);
  return yes;
}

// The multiplexer as the kernel finds it for root: the devpts instance at
// "pts" beside the node, whose secondaries ptsname names; ENODEV where
// there is none. An instance that the run mounted opens at its own ptmx;
// the host's, bound there, through the host's node.
int open_ptmx(int fd, int flags, dev_t rdev) {
  char link[32], at[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, at, sizeof at - 1);
  if (n <= 0 || at[0] != '/') {
    // Without /proc: where ptsname looks.
    n = snprintf(at, sizeof at, "/dev/ptmx");
  }
  at[n] = '\0';
  char* slash = strrchr(at, '/');
  if (static_cast<size_t>(slash - at) + sizeof "/pts/ptmx" > sizeof at) return tw_errno(ENAMETOOLONG);
  strcpy(slash, "/pts");
  struct stat here;
  if (!devpts_root(AT_FDCWD, at, &here)) {
    errno = ENODEV;
    return -2;
  }
  strcat(at, "/ptmx");
  int m = open_checked(AT_FDCWD, at, flags, rdev);
  if (m >= 0) return m;
  int e = m == -2 ? errno : ENODEV;
  struct stat host;
  bool host_instance = (devpts_root(AT_FDCWD, "/dev/pts", &host) && host.st_dev == here.st_dev) ||
                       (kept_dev_open() && devpts_root(KEPT_DEV_FD, "pts", &host) &&
                        host.st_dev == here.st_dev) ||
                       (devpts_root(AT_FDCWD, "/proc/1/root/dev/pts", &host) &&
                        host.st_dev == here.st_dev);
  if (host_instance) {
    m = open_host("ptmx", flags, rdev);
    if (m != -1) return m;
  }
  errno = e;
  return -2;
}

// The descriptors that this process got for a placeholder: their status
// is the placeholder's, as root's status of an open device is the node's,
// so that a program that compares the name's status with the descriptor's
// (install, cp: "replaced while being copied") sees one file. An entry
// counts only while its descriptor is still on that device.
struct swapped {
  int fd_plus_one;  // 0: a free slot
  dev_t host_dev;
  ino_t host_ino;
  dev_t dev;
  ino_t ino;
  file_ident id;
};
constexpr int SWAPPED_MAX = 64;
swapped swaps[SWAPPED_MAX];
int swaps_lock;

bool swaps_take(bool wait) {
  while (__atomic_test_and_set(&swaps_lock, __ATOMIC_ACQUIRE))
    if (!wait) return false;
  return true;
}
void swaps_give() { __atomic_clear(&swaps_lock, __ATOMIC_RELEASE); }

void note_swap(int fd, int dev, const struct stat& placeholder, const file_ident& id) {
  struct stat host;
  if (tw_sys_fstat(dev, &host) != 0) return;
  swaps_take(true);
  swapped* slot = nullptr;
  for (swapped& s : swaps)
    if (s.fd_plus_one == fd + 1 || (!slot && s.fd_plus_one == 0)) slot = &s;
  // Full: the oldest number goes (a descriptor long closed, most likely).
  if (!slot) slot = &swaps[fd % SWAPPED_MAX];
  *slot = swapped{fd + 1, host.st_dev, host.st_ino, placeholder.st_dev, placeholder.st_ino, id};
  swaps_give();
}

}  // namespace

int tw_device_for(const char* fn, int fd, int flags) {
  if (fd < 0 || (flags & O_PATH)) return -1;
  // No device record anywhere: nothing here can be a placeholder, and the
  // open costs no status call.
  if (!(tw_table_hints_if_open() & HINT_LIVE_DEVICE)) return -1;
  int saved = errno;
  struct stat st, real;
  file_ident id;
  // Only an empty regular file may be a placeholder; anything else costs
  // this one status call.
  if (tw_status(fd, nullptr, 0, &st, &id) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
    errno = saved;
    return -1;
  }
  real = st;
  if (tw_view(fn, &st, id) != 0) {
    errno = saved;
    return -1;
  }
  const char* name = rules_live_device(st.st_mode, st.st_rdev);
  if (!name) {
    errno = saved;
    return -1;
  }
  // The node exists: nothing is created, and a directory it is not. Its
  // name was the caller's to follow or not; the host's may be a link
  // (pts/ptmx).
  int want = flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_TMPFILE | O_DIRECTORY | O_NOFOLLOW);
  int dev = strcmp(name, "ptmx") == 0 ? open_ptmx(fd, want, st.st_rdev)
                                      : open_host(name, want, st.st_rdev);
  if (dev >= 0) note_swap(fd, dev, real, id);
  if (dev != -2) errno = saved;
  return dev;
}

bool tw_device_status(int fd, struct stat* st, file_ident* id) {
  if (!S_ISCHR(st->st_mode) || !swaps_take(false)) return false;
  bool found = false;
  for (swapped& s : swaps) {
    if (s.fd_plus_one != fd + 1) continue;
    if (s.host_dev == st->st_dev && s.host_ino == st->st_ino) {
      st->st_dev = s.dev;
      st->st_ino = s.ino;
      if (id) *id = s.id;
      found = true;
    } else {
      s.fd_plus_one = 0;  // another file at the number now
    }
    break;
  }
  swaps_give();
  return found;
}

int tw_open_device(const char* fn, int fd, int flags) {
  int saved = errno;
  int dev = tw_device_for(fn, fd, flags);
  if (dev == -2) {
    // The device's own answer, as root would get it.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // At the caller's number: a program that closed 0 and opens /dev/null
  // counts on getting 0. Out of reach, it keeps the placeholder.
  if (dev >= 0) {
    int r = dup3(dev, fd, flags & O_CLOEXEC);
    close(dev);
    (void)r;
  }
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
