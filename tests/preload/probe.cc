// SPDX-License-Identifier: GPL-2.0-or-later
// A small program that the preload tests run under the library, as the
// unprivileged user: each command makes a few C library calls and prints
// what they answered, so that a test can compare it with what root would see.
//
//   probe ids | setids-exec | stat-keys PATH | call NAME ARGS... |
//         threads DIR N ITER | signals PATH COUNT | signal-ids MS |
//         vfork-ids ID-PROGRAM | fork-while-opening PATH ROUNDS
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// The entry points that programs built against older C libraries call.
extern "C" {
int __xstat(int ver, const char* path, struct stat* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __fxstat(int ver, int fd, struct stat* buf);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
int __fxstat64(int ver, int fd, struct stat64* buf);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags);
int __xmknod(int ver, const char* path, mode_t mode, dev_t* dev);
}

namespace {

constexpr int STAT_VER = 1;
constexpr int CANARY = 4242;

const char* errname(int e) {
  switch (e) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case EEXIST: return "EEXIST";
    case EINVAL: return "EINVAL";
    case ERANGE: return "ERANGE";
    case E2BIG: return "E2BIG";
    case ENODATA: return "ENODATA";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case ENOTEMPTY: return "ENOTEMPTY";
    case EISDIR: return "EISDIR";
    case ENOTDIR: return "ENOTDIR";
    case EACCES: return "EACCES";
    default: return "E?";
  }
}

// "ok" or the errno's name; exit status 0 or 1.
int report(long r) {
  if (r < 0) {
    printf("%s\n", errname(errno));
    return 1;
  }
  printf("ok\n");
  return 0;
}

int cmd_ids() {
  uid_t r, e, s;
  gid_t gr, ge, gs;
  getresuid(&r, &e, &s);
  getresgid(&gr, &ge, &gs);
  // The single getters must agree with the triples.
  if (getuid() != r || geteuid() != e || getgid() != gr || getegid() != ge) {
    printf("getters disagree\n");
    return 1;
  }
  gid_t g[64];
  int n = getgroups(64, g);
  printf("%u %u %u / %u %u %u / fs %d %d /", r, e, s, gr, ge, gs, setfsuid(-1), setfsgid(-1));
  for (int i = 0; i < n; ++i) printf(" %u", g[i]);
  printf("\n");
  return 0;
}

// Root drops to other ids; what it may do afterwards follows the kernel's
// rules; an exec'd child and a forked child see the same ids.
int cmd_setids_exec(const char* self) {
  gid_t groups[] = {7, 8};
  if (setgroups(2, groups) || setresgid(4, 5, 6) || setresuid(1, 2, 3)) {
    printf("set as root failed: %s\n", errname(errno));
    return 1;
  }
  errno = 0;
  printf("setuid(0) %s\n", setuid(0) == 0 ? "ok" : errname(errno));
  printf("setgroups %s\n", setgroups(2, groups) == 0 ? "ok" : errname(errno));
  printf("seteuid(3) %s\n", seteuid(3) == 0 ? "ok" : errname(errno));
  printf("seteuid(9) %s\n", seteuid(9) == 0 ? "ok" : errname(errno));
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    printf("child: ");
    cmd_ids();
    fflush(stdout);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  printf("exec: ");
  fflush(stdout);
  execl(self, self, "ids", static_cast<char*>(nullptr));
  printf("exec failed\n");
  return 1;
}

void print_key(const char* name, int r, unsigned long long dev, unsigned long long ino,
               unsigned uid, unsigned gid, unsigned mode, unsigned long long rdev) {
  int e = errno;
  if (r != 0) {
    printf("%s failed %s\n", name, errname(e));
    return;
  }
  printf("%s %llx:%llu %u:%u %o %llx errno=%d\n", name, dev, ino, uid, gid, mode, rdev, e);
}

template <typename St>
void show(const char* name, int r, const St& st) {
  print_key(name, r, st.st_dev, st.st_ino, st.st_uid, st.st_gid, st.st_mode, st.st_rdev);
}

// Every status entry point on one path; the test compares the lines.
int cmd_stat_keys(const char* path) {
  int fd = open(path, O_PATH | O_NOFOLLOW);
  int dfd = open(".", O_PATH | O_DIRECTORY);
  struct stat st;
  struct stat64 st64;
#define TRY(name, call, buf) \
  do {                       \
    errno = CANARY;          \
    int r = call;            \
    show(name, r, buf);      \
  } while (0)
  TRY("stat", stat(path, &st), st);
  TRY("stat64", stat64(path, &st64), st64);
  TRY("fstatat", fstatat(dfd, path, &st, 0), st);
  TRY("fstatat64", fstatat64(dfd, path, &st64, 0), st64);
  TRY("__xstat", __xstat(STAT_VER, path, &st), st);
  TRY("__xstat64", __xstat64(STAT_VER, path, &st64), st64);
  TRY("__fxstatat", __fxstatat(STAT_VER, dfd, path, &st, 0), st);
  TRY("__fxstatat64", __fxstatat64(STAT_VER, dfd, path, &st64, 0), st64);
  errno = CANARY;
  struct statx sx;
  int r = statx(dfd, path, 0, STATX_BASIC_STATS, &sx);
  print_key("statx", r, makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, sx.stx_uid,
            sx.stx_gid, sx.stx_mode, makedev(sx.stx_rdev_major, sx.stx_rdev_minor));
  printf("--- nofollow\n");
  TRY("lstat", lstat(path, &st), st);
  TRY("lstat64", lstat64(path, &st64), st64);
  TRY("fstatat-nofollow", fstatat(dfd, path, &st, AT_SYMLINK_NOFOLLOW), st);
  TRY("__lxstat", __lxstat(STAT_VER, path, &st), st);
  TRY("__lxstat64", __lxstat64(STAT_VER, path, &st64), st64);
  TRY("fstat", fstat(fd, &st), st);
  TRY("fstat64", fstat64(fd, &st64), st64);
  TRY("__fxstat", __fxstat(STAT_VER, fd, &st), st);
  TRY("__fxstat64", __fxstat64(STAT_VER, fd, &st64), st64);
  TRY("fstatat-empty", fstatat(fd, "", &st, AT_EMPTY_PATH), st);
  errno = CANARY;
  r = statx(dfd, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx);
  print_key("statx-nofollow", r, makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino,
            sx.stx_uid, sx.stx_gid, sx.stx_mode, makedev(sx.stx_rdev_major, sx.stx_rdev_minor));
#undef TRY
  return 0;
}

unsigned long num(const char* s) { return strtoul(s, nullptr, 0); }
uid_t id_arg(const char* s) { return strcmp(s, "-1") == 0 ? static_cast<uid_t>(-1) : num(s); }

int xattr_flags(const char* s) {
  if (strcmp(s, "create") == 0) return XATTR_CREATE;
  if (strcmp(s, "replace") == 0) return XATTR_REPLACE;
  if (strcmp(s, "both") == 0) return XATTR_CREATE | XATTR_REPLACE;
  return 0;
}

// how: p (path, follows), l (the link itself), f (a descriptor).
int open_for(const char* how, const char* path) {
  return how[0] == 'f' ? open(path, O_RDONLY) : -1;
}

int print_len(ssize_t n, const char* data, bool names) {
  if (n < 0) return report(-1);
  if (!data) {
    printf("len=%zd\n", n);
    return 0;
  }
  if (names) {
    std::vector<std::string> v;
    for (ssize_t i = 0; i < n;) {
      v.emplace_back(data + i);
      i += static_cast<ssize_t>(v.back().size()) + 1;
    }
    std::sort(v.begin(), v.end());
    printf("len=%zd", n);
    for (const auto& s : v) printf(" %s", s.c_str());
    printf("\n");
  } else {
    printf("len=%zd %.*s\n", n, static_cast<int>(n), data);
  }
  return 0;
}

int cmd_call(int argc, char** argv) {
  std::string c = argv[0];
  auto a = [&](int i) { return i < argc ? argv[i] : const_cast<char*>(""); };
  errno = 0;
  if (c == "chown") return report(chown(a(1), id_arg(a(2)), id_arg(a(3))));
  if (c == "lchown") return report(lchown(a(1), id_arg(a(2)), id_arg(a(3))));
  if (c == "fchown") {
    int fd = open(a(1), O_RDONLY);
    return report(fd < 0 ? -1 : fchown(fd, id_arg(a(2)), id_arg(a(3))));
  }
  if (c == "fchownat")
    return report(fchownat(AT_FDCWD, a(1), id_arg(a(2)), id_arg(a(3)),
                           strcmp(a(4), "nofollow") == 0 ? AT_SYMLINK_NOFOLLOW : 0));
  if (c == "chmod") return report(chmod(a(1), num(a(2))));
  if (c == "fchmod") {
    int fd = open(a(1), O_RDONLY);
    return report(fd < 0 ? -1 : fchmod(fd, num(a(2))));
  }
  if (c == "fchmodat")
    return report(fchmodat(AT_FDCWD, a(1), num(a(2)),
                           strcmp(a(3), "nofollow") == 0 ? AT_SYMLINK_NOFOLLOW : 0));
  // mkdir PATH MODE UMASK; open-creat PATH MODE UMASK [excl]; creat PATH MODE UMASK
  if (c == "mkdir") {
    umask(num(a(3)));
    return report(mkdir(a(1), num(a(2))));
  }
  if (c == "open-creat") {
    umask(num(a(3)));
    int flags = O_WRONLY | O_CREAT | (strcmp(a(4), "excl") == 0 ? O_EXCL : 0);
    int fd = open(a(1), flags, static_cast<mode_t>(num(a(2))));
    if (fd >= 0 && write(fd, "data", 4) != 4) return report(-1);
    return report(fd);
  }
  if (c == "creat") {
    umask(num(a(3)));
    return report(creat(a(1), num(a(2))));
  }
  // mknod PATH TYPE MAJOR MINOR MODE [UMASK]; xmknod the same through __xmknod
  if (c == "mknod" || c == "xmknod") {
    umask(argc > 6 ? num(a(6)) : 022);
    mode_t type = a(2)[0] == 'c' ? S_IFCHR : a(2)[0] == 'b' ? S_IFBLK : a(2)[0] == 'p' ? S_IFIFO
                                                                                    : S_IFREG;
    dev_t dev = makedev(num(a(3)), num(a(4)));
    mode_t mode = type | static_cast<mode_t>(num(a(5)));
    return report(c == "mknod" ? mknod(a(1), mode, dev) : __xmknod(0, a(1), mode, &dev));
  }
  if (c == "unlink") return report(unlink(a(1)));
  if (c == "unlinkat-dir") return report(unlinkat(AT_FDCWD, a(1), AT_REMOVEDIR));
  if (c == "rmdir") return report(rmdir(a(1)));
  if (c == "remove") return report(remove(a(1)));
  if (c == "rename") return report(rename(a(1), a(2)));
  if (c == "renameat2") {
    unsigned f = strcmp(a(3), "exchange") == 0 ? RENAME_EXCHANGE
                 : strcmp(a(3), "noreplace") == 0 ? RENAME_NOREPLACE : 0;
    return report(renameat2(AT_FDCWD, a(1), AT_FDCWD, a(2), f));
  }
  // xset HOW PATH NAME VALUE FLAGS; xget HOW PATH NAME SIZE; xlist HOW PATH SIZE; xrm HOW PATH NAME
  if (c == "xset") {
    const char* how = a(1);
    int fd = open_for(how, a(2));
    size_t n = strlen(a(4));
    int f = xattr_flags(a(5));
    int r = how[0] == 'f'   ? fsetxattr(fd, a(3), a(4), n, f)
            : how[0] == 'l' ? lsetxattr(a(2), a(3), a(4), n, f)
                            : setxattr(a(2), a(3), a(4), n, f);
    return report(r);
  }
  // xset-huge HOW PATH NAME SIZE: a size far beyond the 8-byte value given
  if (c == "xset-huge") {
    const char* how = a(1);
    int fd = open_for(how, a(2));
    char value[8] = "1234567";
    size_t n = strtoull(a(4), nullptr, 0);
    int r = how[0] == 'f'   ? fsetxattr(fd, a(3), value, n, 0)
            : how[0] == 'l' ? lsetxattr(a(2), a(3), value, n, 0)
                            : setxattr(a(2), a(3), value, n, 0);
    return report(r);
  }
  if (c == "xget") {
    const char* how = a(1);
    int fd = open_for(how, a(2));
    size_t size = num(a(4));
    std::vector<char> buf(size + 1);
    void* p = size ? buf.data() : nullptr;
    ssize_t r = how[0] == 'f'   ? fgetxattr(fd, a(3), p, size)
                : how[0] == 'l' ? lgetxattr(a(2), a(3), p, size)
                                : getxattr(a(2), a(3), p, size);
    return print_len(r, size ? buf.data() : nullptr, false);
  }
  if (c == "xlist") {
    const char* how = a(1);
    int fd = open_for(how, a(2));
    size_t size = num(a(3));
    std::vector<char> buf(size + 1);
    char* p = size ? buf.data() : nullptr;
    ssize_t r = how[0] == 'f'   ? flistxattr(fd, p, size)
                : how[0] == 'l' ? llistxattr(a(2), p, size)
                                : listxattr(a(2), p, size);
    return print_len(r, p, true);
  }
  if (c == "xrm") {
    const char* how = a(1);
    int fd = open_for(how, a(2));
    int r = how[0] == 'f'   ? fremovexattr(fd, a(3))
            : how[0] == 'l' ? lremovexattr(a(2), a(3))
                            : removexattr(a(2), a(3));
    return report(r);
  }
  printf("unknown call %s\n", c.c_str());
  return 2;
}

// Threads each owning files, changing their owner and reading it back at
// the same time: a reply that reached the wrong thread shows as a mismatch.
struct worker {
  std::string dir;
  int index;
  int iterations;
  std::string error;
};

void* work(void* p) {
  worker* w = static_cast<worker*>(p);
  std::string f = w->dir + "/t" + std::to_string(w->index);
  int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) {
    w->error = "create failed";
    return nullptr;
  }
  close(fd);
  for (int i = 0; i < w->iterations && w->error.empty(); ++i) {
    uid_t u = 1000 + w->index * 1000 + i;
    gid_t g = 500000 + w->index * 1000 + i;
    if (chown(f.c_str(), u, g) != 0) {
      w->error = std::string("chown ") + errname(errno);
      break;
    }
    struct stat st;
    if (stat(f.c_str(), &st) != 0) {
      w->error = std::string("stat ") + errname(errno);
      break;
    }
    if (st.st_uid != u || st.st_gid != g)
      w->error = "thread " + std::to_string(w->index) + " wanted " + std::to_string(u) + ":" +
                 std::to_string(g) + " got " + std::to_string(st.st_uid) + ":" +
                 std::to_string(st.st_gid);
  }
  return nullptr;
}

int cmd_threads(const char* dir, int n, int iterations) {
  std::vector<worker> ws(static_cast<size_t>(n));
  std::vector<pthread_t> ts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ws[i] = worker{dir, i, iterations, ""};
    pthread_create(&ts[i], nullptr, work, &ws[i]);
  }
  int bad = 0;
  for (int i = 0; i < n; ++i) {
    pthread_join(ts[i], nullptr);
    if (!ws[i].error.empty()) {
      printf("%s\n", ws[i].error.c_str());
      bad = 1;
    }
  }
  if (!bad) printf("ok\n");
  return bad;
}

volatile sig_atomic_t ticks;
void on_alarm(int) { ticks = ticks + 1; }

// Status calls under a storm of signals (no SA_RESTART): none may fail or
// come back with another file's answer.
int cmd_signals(const char* path, int count) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);
  itimerval it{{0, 100}, {0, 100}};
  setitimer(ITIMER_REAL, &it, nullptr);
  struct stat first;
  if (stat(path, &first) != 0) return report(-1);
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (stat(path, &st) != 0) {
      printf("stat %d: %s\n", i, errname(errno));
      return 1;
    }
    if (st.st_uid != first.st_uid || st.st_mode != first.st_mode) {
      printf("stat %d: answer changed\n", i);
      return 1;
    }
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  printf("ok %u:%u signals=%s\n", first.st_uid, first.st_gid, ticks > 0 ? "yes" : "no");
  return 0;
}

void* stat_once(void* path) {
  struct stat st;
  stat(static_cast<const char*>(path), &st);
  return nullptr;
}

// One thread is inside an exchange (the test has stopped the daemon) when
// another execs: the new program must not inherit the exchange semaphore.
int cmd_exec_during_exchange(const char* self, const char* path) {
  pthread_t t;
  pthread_create(&t, nullptr, stat_once, const_cast<char*>(path));
  // The thread is inside its exchange once its request waits on the stopped
  // daemon's queue (the request queue has the environment's key).
  const char* k = getenv("TARNWICKKEY");
  int q = k ? msgget(static_cast<key_t>(atoi(k)), 0) : -1;
  for (int i = 0; q >= 0 && i < 10000; ++i) {
    msqid_ds ds;
    if (msgctl(q, IPC_STAT, &ds) != 0 || ds.msg_qnum > 0) break;
    usleep(1000);
  }
  execl(self, self, "semval", static_cast<char*>(nullptr));
  return report(-1);
}

// The exchange semaphore's value: 1 when no process holds it.
int cmd_semval() {
  const char* k = getenv("TARNWICKKEY");
  int id = k ? semget(static_cast<key_t>(atoi(k) + 2), 1, 0) : -1;
  if (id < 0) return report(-1);
  printf("semval %d\n", semctl(id, 0, GETVAL));
  return 0;
}

// Identity calls from a signal handler that may interrupt the same thread
// inside one (the library holds a lock around its id changes), for about
// `ms` milliseconds. Hangs where the handler waits for its own thread.
volatile sig_atomic_t handler_calls;
void on_tick(int) {
  int saved = errno;
  uid_t r, e, s;
  getresuid(&r, &e, &s);
  gid_t g[8];
  getgroups(8, g);
  handler_calls = handler_calls + 1;
  errno = saved;
}

int cmd_signal_ids(int ms) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_tick;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  itimerval it{{0, 50}, {0, 50}};
  setitimer(ITIMER_REAL, &it, nullptr);
  timespec t0, t;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  long changes = 0;
  gid_t groups[3] = {0, 4, 27};
  do {
    if (setresuid(0, 0, 0) != 0 || setgroups(3, groups) != 0 || setegid(0) != 0) return report(-1);
    ++changes;
    clock_gettime(CLOCK_MONOTONIC, &t);
  } while ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 < ms);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  printf("ok handler=%s\n", handler_calls > 0 ? "ran" : "never");
  return 0;
}

// A vforked child changes its ids: the parent's stay, the child sees its
// own, and a program the child runs starts with the child's.
int cmd_vfork_ids(const char* id_program) {
  pid_t pid = vfork();
  if (pid == 0) {
    if (setgid(99) != 0 || setuid(1234) != 0) _exit(3);
    if (getuid() != 1234 || getgid() != 99) _exit(4);
    execl(id_program, id_program, "-u", static_cast<char*>(nullptr));
    _exit(5);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  const char* env = getenv("TARNWICK_UIDS");
  fflush(stdout);
  printf("child=%d parent=%u:%u env=%s\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1, getuid(), getgid(),
         env ? env : "unset");
  return 0;
}

// Threads make the process's first call (which opens and publishes the
// connection) while the main thread forks: every child's call must come
// back. Each round is a fresh process.
void* first_call(void* path) {
  struct stat st;
  stat(static_cast<const char*>(path), &st);
  return nullptr;
}

int cmd_fork_while_opening(const char* path, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    pid_t round = fork();
    if (round == 0) {
      pthread_t t[4];
      for (auto& x : t) pthread_create(&x, nullptr, first_call, const_cast<char*>(path));
      pid_t kids[4];
      for (auto& k : kids) {
        k = fork();
        if (k == 0) {
          struct stat st;
          _exit(stat(path, &st) == 0 ? 0 : 1);
        }
      }
      int bad = 0;
      for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        bad |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
      }
      for (auto& x : t) pthread_join(x, nullptr);
      _exit(bad);
    }
    int st = 0;
    waitpid(round, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      printf("round %d failed\n", i);
      return 1;
    }
  }
  printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return 2;
  std::string c = argv[1];
  if (c == "ids") return cmd_ids();
  if (c == "setids-exec") return cmd_setids_exec(argv[0]);
  if (c == "stat-keys" && argc > 2) return cmd_stat_keys(argv[2]);
  if (c == "call" && argc > 2) return cmd_call(argc - 2, argv + 2);
  if (c == "threads" && argc > 4) return cmd_threads(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (c == "signals" && argc > 3) return cmd_signals(argv[2], atoi(argv[3]));
  if (c == "exec-during-exchange" && argc > 2) return cmd_exec_during_exchange(argv[0], argv[2]);
  if (c == "semval") return cmd_semval();
  if (c == "signal-ids" && argc > 2) return cmd_signal_ids(atoi(argv[2]));
  if (c == "vfork-ids" && argc > 2) return cmd_vfork_ids(argv[2]);
  if (c == "fork-while-opening" && argc > 3) return cmd_fork_while_opening(argv[2], atoi(argv[3]));
  fprintf(stderr, "usage: probe ids|setids-exec|stat-keys PATH|call ...|threads|signals\n");
  return 2;
}
