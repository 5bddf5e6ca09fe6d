// SPDX-License-Identifier: GPL-2.0-or-later
/* Changes and reads metadata with system calls made directly, never through
 * the C library's wrappers: built dynamically, and statically with musl.
 * probe FILE NODE: chowns FILE to 1234:5678, chmods it 0640, makes NODE a
 * character device 1,3 (mode 0644), and prints for both what stat -c
 * '%u:%g %f %t,%T' prints, then the user id.
 * probe ids: switches to user 1234 with setresuid, prints its user id, that
 * of a forked child and of `id -u` run by the child, and whether switching
 * back to 0 is refused, as for a process that gave up root; the directory
 * `made` that it makes as 1234 is 1234's.
 * probe xattr FILE: sets trusted.t=root-only and user.u=mine on FILE and
 * prints what it reads back of each and the list of names.
 * probe caps: prints whether CAP_CHOWN and CAP_SETFCAP are effective, drops
 * CAP_CHOWN with capset, prints them again, and once more in a forked child.
 * probe bigxattr FILE: sets user. values of 2000 and 65536 bytes and 40 names
 * of 40 bytes on FILE, and prints what the size queries, the reads and the
 * list give.
 * probe errors FILE: prints the result (or errno) of calls with a bad
 * descriptor (through the x32 and i386 entries too) and with flags the
 * kernel does not know.
 * probe ops PATH...: chmod 0600, chown 0:0, setxattr user.t and removexattr
 * user.keep on each PATH, and mknod PATH.n c 1 3 for each absolute one, all
 * in this one process, printing each result (0 or the error's name) after
 * the path's index.
 * probe tally N PATH: chmods PATH 0600 N times and prints how many times
 * each result came.
 * probe rename FROM TO HOW: renameat2 with HOW plain, noreplace or exchange,
 * and prints its result (0 or the error's name).
 * probe chroot DIR ABS: prints the owner of f, of ABS/f, then chroots into
 * DIR (relative) and prints the owner of /f, DIR/../f and f (the working
 * directory is outside the new root now, and `..` of the root is the root),
 * then of f after chdir "/";
 * "nochroot" where the chroot is refused.
 * probe chroot-names DIR NAME...: chroots into DIR, its working directory
 * left outside, and prints the owner of each NAME (99999: an error).
 * probe exec A B: prints the owner of A in the main thread and in a second
 * thread, which then executes the probe again to print the owner of B.
 * probe parallel HELD F: a second thread reads trusted.t of HELD (a file
 * with attributes: the daemon answers it) and prints "held" when it has
 * it; the main thread waits 0.5 s, then prints "stat" with the owner of F,
 * and waits for the second thread. */
#include <errno.h>
#include <stdlib.h>
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int ids(void) {
  if (syscall(SYS_setresuid, 1234, 1234, 1234) != 0) perror("setresuid");
  printf("%ld\n", syscall(SYS_getuid));
  if (syscall(SYS_mkdirat, AT_FDCWD, "made", 0755) != 0) perror("mkdirat");
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    printf("%ld\n", syscall(SYS_geteuid));
    fflush(stdout);
    execl("/usr/bin/id", "id", "-u", (char*)0);
    _exit(127);
  }
  waitpid(pid, 0, 0);
  printf("%s\n", syscall(SYS_setuid, 0) == 0 ? "back to root" : "refused");
  return 0;
}

static int xattr(const char* f) {
  if (syscall(SYS_setxattr, f, "trusted.t", "root-only", 9, 0) != 0) perror("setxattr trusted");
  if (syscall(SYS_setxattr, f, "user.u", "mine", 4, 0) != 0) perror("setxattr user");
  const char* names[] = {"trusted.t", "user.u"};
  for (int i = 0; i < 2; ++i) {
    char v[64];
    long n = syscall(SYS_getxattr, f, names[i], v, sizeof v);
    printf("%s=%.*s\n", names[i], n > 0 ? (int)n : 0, v);
  }
  char list[256];
  long n = syscall(SYS_listxattr, f, list, sizeof list);
  for (long at = 0; at < n; at += (long)strlen(list + at) + 1) printf("%s ", list + at);
  printf("\n");
  return 0;
}

struct cap_header {
  unsigned version;
  int pid;
};
struct cap_data {
  unsigned effective, permitted, inheritable;
};

static void print_caps(void) {
  struct cap_header h = {0x20080522, 0};  /* _LINUX_CAPABILITY_VERSION_3 */
  struct cap_data d[2];
  memset(d, 0, sizeof d);
  if (syscall(SYS_capget, &h, d) != 0) perror("capget");
  printf("%u %u\n", d[0].effective & 1, (d[0].effective >> 31) & 1);
  fflush(stdout);
}

static int caps(void) {
  print_caps();
  struct cap_header h = {0x20080522, 0};
  struct cap_data d[2];
  memset(d, 0, sizeof d);
  if (syscall(SYS_capget, &h, d) != 0) perror("capget");
  d[0].effective &= ~1u;
  d[0].permitted &= ~1u;
  if (syscall(SYS_capset, &h, d) != 0) perror("capset");
  print_caps();
  pid_t pid = fork();
  if (pid == 0) {
    print_caps();
    _exit(0);
  }
  waitpid(pid, 0, 0);
  return 0;
}

static int bigxattr(const char* f) {
  static char v[65536], back[65536];
  for (size_t i = 0; i < sizeof v; ++i) v[i] = (char)('a' + i % 26);
  const size_t sizes[] = {2000, 65536};
  for (int k = 0; k < 2; ++k) {
    char name[32];
    snprintf(name, sizeof name, "user.big%zu", sizes[k]);
    long r = syscall(SYS_setxattr, f, name, v, sizes[k], 0);
    long q = syscall(SYS_getxattr, f, name, NULL, 0);
    long g = syscall(SYS_getxattr, f, name, back, sizeof back);
    long small = syscall(SYS_getxattr, f, name, back, 10);
    printf("%s set %ld size %ld get %ld same %d small %s\n", name, r, q, g,
           g == (long)sizes[k] && memcmp(v, back, sizes[k]) == 0, small < 0 && errno == ERANGE ? "ERANGE" : "?");
  }
  for (int i = 0; i < 40; ++i) {
    char name[64];
    snprintf(name, sizeof name, "user.name-%02d-padded-to-forty-bytes-xxxx", i);
    syscall(SYS_setxattr, f, name, "x", 1, 0);
  }
  static char list[65536];
  long q = syscall(SYS_listxattr, f, NULL, 0);
  long n = syscall(SYS_listxattr, f, list, sizeof list);
  int names = 0;
  for (long at = 0; at < n; at += (long)strlen(list + at) + 1) ++names;
  long small = syscall(SYS_listxattr, f, list, 100);
  printf("list size %ld got %ld names %d small %s\n", q, n, names,
         small < 0 && errno == ERANGE ? "ERANGE" : "?");
  return 0;
}

static void result(const char* what, long r) {
  if (r < 0) printf("%s %s\n", what, strerror(errno));
  else printf("%s %ld\n", what, r);
}

static int errors(const char* f) {
  struct stat st;
  result("fstat(999)", syscall(SYS_fstat, 999, &st));
  result("fstatat(999)", syscall(SYS_newfstatat, 999, "x", &st, 0));
  result("fstatat(bad flags)", syscall(SYS_newfstatat, AT_FDCWD, f, &st, 0x40000));
  result("fchownat(bad flags)", syscall(SYS_fchownat, AT_FDCWD, f, -1, -1, 0x40000));
  result("fchmodat2(bad flags)", syscall(452, AT_FDCWD, f, 0644, 0x40000));
  result("fchown(999)", syscall(SYS_fchown, 999, -1, -1));
  result("fgetxattr(999)", syscall(SYS_fgetxattr, 999, "user.x", NULL, 0));
  // The same through the other entries: x32 (ENOSYS where the kernel runs
  // no x32) and int $0x80 with the i386 number of fstat64.
  result("x32 fstat(999)", syscall(0x40000000 | SYS_fstat, 999, &st));
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(197L), "b"(999L), "c"(0L) : "memory", "r8", "r9", "r10", "r11");
  if (r < 0) errno = (int)-r;
  result("i386 fstat64(999)", r < 0 ? -1 : r);
  return 0;
}

static const char* error_name(long r) {
  static char other[32];
  if (r == 0) return "0";
  switch (errno) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EACCES: return "EACCES";
    case EEXIST: return "EEXIST";
    case EROFS: return "EROFS";
    case ENOSYS: return "ENOSYS";
    case ENODATA: return "ENODATA";
    case EOPNOTSUPP: return "EOPNOTSUPP";
  }
  snprintf(other, sizeof other, "%d", errno);
  return other;
}

static int ops(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const char* p = argv[i];
    char node[4096];
    snprintf(node, sizeof node, "%s.n", p);
    printf("%d chmod=%s", i, error_name(syscall(SYS_chmod, p, 0600)));
    printf(" chown=%s", error_name(syscall(SYS_chown, p, 0, 0)));
    printf(" user=%s", error_name(syscall(SYS_setxattr, p, "user.t", "v", 1, 0)));
    printf(" remove=%s", error_name(syscall(SYS_removexattr, p, "user.keep")));
    if (p[0] == '/') printf(" mknod=%s", error_name(syscall(SYS_mknod, node, S_IFCHR | 0644, makedev(1, 3))));
    printf("\n");
  }
  return 0;
}

static int rename2(const char* from, const char* to, const char* how) {
  unsigned flags = strcmp(how, "noreplace") == 0  ? 1u /* RENAME_NOREPLACE */
                   : strcmp(how, "exchange") == 0 ? 2u /* RENAME_EXCHANGE */
                                                  : 0u;
  printf("%s\n", error_name(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags)));
  return 0;
}

static int tally(int n, const char* p) {
  const char* names[16];
  int counts[16], kinds = 0;
  for (int i = 0; i < n; ++i) {
    const char* e = error_name(syscall(SYS_chmod, p, 0600));
    int k = 0;
    while (k < kinds && strcmp(names[k], e) != 0) ++k;
    if (k == kinds && kinds < 16) {
      names[kinds] = strdup(e);
      counts[kinds++] = 0;
    }
    if (k < kinds) ++counts[k];
  }
  for (int k = 0; k < kinds; ++k) printf("%s %d\n", names[k], counts[k]);
  return 0;
}

// The owner of NAME in the working directory, after each way of changing
// it: chdir, fchdir, and a thread's chdir seen by another thread.
static unsigned owner(const char* name) {
  struct stat st;
  if (syscall(SYS_newfstatat, AT_FDCWD, name, &st, 0) != 0) return 99999;
  return st.st_uid;
}

static void* go_to(void* dir) {
  syscall(SYS_chdir, (const char*)dir);
  return NULL;
}

static int cwd(const char* a, const char* b, const char* name) {
  char up_a[256], up_b[256];
  snprintf(up_a, sizeof up_a, "../%s", a);
  snprintf(up_b, sizeof up_b, "../%s", b);
  syscall(SYS_chdir, a);
  printf("%u", owner(name));
  syscall(SYS_chdir, up_b);
  printf(" %u", owner(name));
  int fd = (int)syscall(SYS_openat, AT_FDCWD, up_a, O_RDONLY | O_DIRECTORY);
  syscall(SYS_fchdir, fd);
  printf(" %u", owner(name));
  pthread_t t;
  pthread_create(&t, NULL, go_to, (void*)up_b);
  pthread_join(t, NULL);
  printf(" %u\n", owner(name));
  return 0;
}

static int in_chroot(const char* dir, const char* abs) {
  char name[512], up[512];
  snprintf(name, sizeof name, "%s/f", abs);
  snprintf(up, sizeof up, "%s/../f", dir);
  printf("%u %u", owner("f"), owner(name));
  if (syscall(SYS_chroot, dir) != 0) {
    printf(" nochroot\n");
    return 0;
  }
  printf(" %u %u %u", owner("/f"), owner(up), owner("f"));
  syscall(SYS_chdir, "/");
  printf(" %u\n", owner("f"));
  return 0;
}

static int chroot_names(const char* dir, int count, char** names) {
  if (syscall(SYS_chroot, dir) != 0) {
    printf("nochroot\n");
    return 0;
  }
  for (int i = 0; i < count; ++i) printf("%s%u", i ? " " : "", owner(names[i]));
  printf("\n");
  return 0;
}

static const char* exec_then;

static void* exec_from_thread(void* arg) {
  printf(" %u", owner((const char*)arg));
  fflush(stdout);
  char* args[] = {"probe", "exec-after", (char*)exec_then, 0};
  syscall(SYS_execve, "/proc/self/exe", args, environ);
  perror("execve");
  _exit(1);
}

static int exec_twice(const char* a, const char* b) {
  printf("%u", owner(a));
  exec_then = b;
  pthread_t t;
  pthread_create(&t, NULL, exec_from_thread, (void*)a);
  pthread_join(t, NULL);
  return 1;
}

static const char* parallel_held;
static volatile int parallel_done;

static void* read_held(void* arg) {
  (void)arg;
  char v[64];
  long n = syscall(SYS_getxattr, parallel_held, "trusted.t", v, sizeof v);
  printf("held %ld\n", n);
  fflush(stdout);
  parallel_done = 1;
  return 0;
}

static int parallel(const char* held, const char* f) {
  parallel_held = held;
  pthread_t t;
  pthread_create(&t, NULL, read_held, NULL);
  struct timespec gap = {0, 500 * 1000 * 1000};
  nanosleep(&gap, 0);
  unsigned u = owner(f);
  printf("stat %u%s\n", u, parallel_done ? " after" : "");
  fflush(stdout);
  pthread_join(t, NULL);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "chroot") == 0) return in_chroot(argv[2], argv[3]);
  if (argc >= 3 && strcmp(argv[1], "chroot-names") == 0) return chroot_names(argv[2], argc - 3, argv + 3);
  if (argc == 4 && strcmp(argv[1], "exec") == 0) return exec_twice(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "exec-after") == 0) {
    printf(" %u\n", owner(argv[2]));
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "parallel") == 0) return parallel(argv[2], argv[3]);
  if (argc >= 2 && strcmp(argv[1], "ops") == 0) return ops(argc - 2, argv + 2);
  if (argc == 5 && strcmp(argv[1], "rename") == 0) return rename2(argv[2], argv[3], argv[4]);
  if (argc == 4 && strcmp(argv[1], "tally") == 0) return tally(atoi(argv[2]), argv[3]);
  if (argc == 5 && strcmp(argv[1], "cwd") == 0) return cwd(argv[2], argv[3], argv[4]);
  if (argc == 3 && strcmp(argv[1], "bigxattr") == 0) return bigxattr(argv[2]);
  if (argc == 3 && strcmp(argv[1], "errors") == 0) return errors(argv[2]);
  if (argc == 2 && strcmp(argv[1], "caps") == 0) return caps();
  if (argc == 3 && strcmp(argv[1], "xattr") == 0) return xattr(argv[2]);
  if (argc == 2 && strcmp(argv[1], "ids") == 0) return ids();
  if (argc != 3) return 2;
  if (syscall(SYS_fchownat, AT_FDCWD, argv[1], 1234, 5678, AT_SYMLINK_NOFOLLOW) != 0)
    perror("fchownat");
  if (syscall(SYS_chmod, argv[1], 0640) != 0) perror("chmod");
  if (syscall(SYS_mknodat, AT_FDCWD, argv[2], S_IFCHR | 0644, makedev(1, 3)) != 0)
    perror("mknodat");
  for (int i = 1; i < 3; ++i) {
    struct stat st;
    if (syscall(SYS_newfstatat, AT_FDCWD, argv[i], &st, AT_SYMLINK_NOFOLLOW) != 0) {
      perror("newfstatat");
      continue;
    }
    printf("%u:%u %x %x,%x\n", st.st_uid, st.st_gid, st.st_mode, major(st.st_rdev),
           minor(st.st_rdev));
  }
  printf("%ld\n", syscall(SYS_getuid));
  return 0;
}
