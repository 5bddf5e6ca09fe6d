// SPDX-License-Identifier: GPL-2.0-or-later
// Confinements that a supervisor outside cannot see, each set up as an
// ordinary user before COMMAND runs (built for x86_64, and for i386, whose
// calls all take the 32-bit entry):
//   sandbox landlock COMMAND...      no file-system writes of any kind
//   sandbox nomake KINDS COMMAND...  no new objects of KINDS (a comma list
//                                    of reg, char, block, fifo, dir), the
//                                    rest allowed
//   sandbox robind DIR COMMAND...    DIR read-only, in a private mount namespace
//   sandbox chroot DIR COMMAND...    DIR as the root, in a private namespace
// robind32 and chroot32 make the same through the 32-bit entry (int $0x80,
// with the i386 numbers), from 64-bit code too;
// and a race of exec against a status call in flight:
//   sandbox execrace LINK            prints "clean" when the new image's
//                                    memory was left alone
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_restrict_self 446
#endif

struct ruleset_attr {
  uint64_t handled_access_fs;
};

static long landlock_abi(void) {
  long abi = syscall(SYS_landlock_create_ruleset, NULL, 0, 1UL /* version */);
  if (abi < 1) fprintf(stderr, "sandbox: no Landlock\n");
  return abi;
}

// Handled rights with no rule that grants them: denied everywhere.
static int restrict_to(uint64_t access) {
  struct ruleset_attr attr = {access};
  int fd = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_landlock_restrict_self, fd, 0) != 0) {
    perror("sandbox: landlock");
    return 2;
  }
  return 0;
}

static int landlock(void) {
  long abi = landlock_abi();
  if (abi < 1) return 2;
  // Every write right of the first ABI (write, remove and make of each
  // type), plus renaming across directories and truncation where known.
  uint64_t access = (1ULL << 1) | (1ULL << 4) | (1ULL << 5) | (1ULL << 6) | (1ULL << 7) |
                    (1ULL << 8) | (1ULL << 9) | (1ULL << 10) | (1ULL << 11) | (1ULL << 12);
  if (abi >= 2) access |= 1ULL << 13;
  if (abi >= 3) access |= 1ULL << 14;
  return restrict_to(access);
}

// The first ABI's make rights, by the names the kinds have in mknod(1).
static int nomake(const char* kinds) {
  static const struct {
    const char* name;
    uint64_t right;
  } RIGHTS[] = {{"char", 1ULL << 6}, {"dir", 1ULL << 7}, {"reg", 1ULL << 8},
                {"fifo", 1ULL << 10}, {"block", 1ULL << 11}};
  uint64_t access = 0;
  char list[128];
  snprintf(list, sizeof list, "%s", kinds);
  for (char* k = strtok(list, ","); k; k = strtok(NULL, ",")) {
    size_t i = 0;
    while (i < sizeof RIGHTS / sizeof *RIGHTS && strcmp(RIGHTS[i].name, k) != 0) ++i;
    if (i == sizeof RIGHTS / sizeof *RIGHTS) {
      fprintf(stderr, "usage: unknown kind %s\n", k);
      return 2;
    }
    access |= RIGHTS[i].right;
  }
  if (landlock_abi() < 1) return 2;
  return restrict_to(access);
}

// The real ids, as the kernel keeps them (getuid may be answered for us).
static unsigned real_id(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  unsigned v = 0;
  size_t n = strlen(field);
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, field, n) == 0) v = (unsigned)strtoul(line + n, NULL, 10);
  if (f) fclose(f);
  return v;
}

static int write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text) ? 0 : -1;
}

// Through the 32-bit entry when `by_int80`: its arguments are 32 bits wide,
// so names go through static buffers, which a static program that is not
// position-independent keeps below 4 GiB.
static int by_int80;
static char low_names[2][4096];

static long low(int k, const char* name) {
  if (!name) return 0;
  strncpy(low_names[k], name, sizeof low_names[k] - 1);
  if ((uint64_t)(uintptr_t)low_names[k] >> 32) {
    fprintf(stderr, "sandbox: static data above 4 GiB\n");
    exit(2);
  }
  return (long)(uintptr_t)low_names[k];
}

static long int80(long nr, long a, long b, long c, long d) {
#if defined(__x86_64__)
  long r;
  __asm__ volatile("int $0x80"
                   : "=a"(r)
                   : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(0L)
                   : "memory", "r8", "r9", "r10", "r11");
  if (r < 0 && r > -4096) {
    errno = (int)-r;
    return -1;
  }
  return r;
#else
  return syscall(nr, a, b, c, d, 0L);
#endif
}

enum { I386_chdir = 12, I386_mount = 21, I386_chroot = 61, I386_unshare = 310 };

static int do_unshare(int flags) {
  return by_int80 ? (int)int80(I386_unshare, flags, 0, 0, 0) : unshare(flags);
}
static int do_mount(const char* src, const char* dst, unsigned long flags) {
  return by_int80 ? (int)int80(I386_mount, low(0, src), low(1, dst), 0, (long)flags)
                  : mount(src, dst, NULL, flags, NULL);
}
static int do_chroot(const char* dir) {
  return by_int80 ? (int)int80(I386_chroot, low(0, dir), 0, 0, 0) : chroot(dir);
}
static int do_chdir(const char* dir) {
  return by_int80 ? (int)int80(I386_chdir, low(0, dir), 0, 0, 0) : chdir(dir);
}

static int own_namespace(void) {
  // A call that a supervisor answers, so that it knows this process before
  // the confinement, not only from what it finds later.
  syscall(SYS_getuid);
  unsigned uid = real_id("Uid:"), gid = real_id("Gid:");
  if (do_unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    perror("sandbox: unshare");
    return 2;
  }
  char map[64];
  snprintf(map, sizeof map, "0 %u 1\n", uid);
  if (write_file("/proc/self/uid_map", map) != 0) return perror("sandbox: uid_map"), 2;
  write_file("/proc/self/setgroups", "deny\n");
  snprintf(map, sizeof map, "0 %u 1\n", gid);
  if (write_file("/proc/self/gid_map", map) != 0) return perror("sandbox: gid_map"), 2;
  if (do_mount(NULL, "/", MS_REC | MS_PRIVATE) != 0) return perror("sandbox: private"), 2;
  return 0;
}

static char sink[4096];

static void* stat_forever(void* arg) {
  for (;;) {
    struct stat st;
    stat((const char*)arg, &st);
    memcpy(sink, &st, sizeof st);
    // The answer lands in the very buffer that the next image has at the
    // same address.
#ifdef SYS_newfstatat
    syscall(SYS_newfstatat, AT_FDCWD, (const char*)arg, (struct stat*)sink, 0);
#else
    syscall(SYS_fstatat64, AT_FDCWD, (const char*)arg, (struct stat*)sink, 0);
#endif
  }
  return NULL;
}

static int execrace(const char* self, const char* link) {
  pthread_t t;
  pthread_create(&t, NULL, stat_forever, (void*)link);
  struct timespec ts = {0, 200000 + (getpid() % 7) * 50000};
  nanosleep(&ts, NULL);
  char* args[] = {(char*)self, (char*)"execcheck", NULL};
  execv("/proc/self/exe", args);
  perror("sandbox: exec");
  return 2;
}

static int execcheck(void) {
  // Late writes have had time to land.
  struct timespec ts = {0, 100000000};
  nanosleep(&ts, NULL);
  for (size_t i = 0; i < sizeof sink; i++)
    if (sink[i]) {
      printf("dirty at %zu\n", i);
      return 1;
    }
  printf("clean\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "execcheck") == 0) return execcheck();
  if (argc == 3 && strcmp(argv[1], "execrace") == 0) return execrace(argv[0], argv[2]);
  int r;
  char** cmd;
  if (argc >= 3 && strcmp(argv[1], "landlock") == 0) {
    r = landlock();
    cmd = argv + 2;
  } else if (argc >= 4 && strcmp(argv[1], "nomake") == 0) {
    r = nomake(argv[2]);
    cmd = argv + 3;
  } else if (argc >= 4 && (strcmp(argv[1], "robind") == 0 || strcmp(argv[1], "robind32") == 0)) {
    by_int80 = argv[1][6] != '\0';
    r = own_namespace();
    if (!r && (do_mount(argv[2], argv[2], MS_BIND) != 0 ||
               do_mount(NULL, argv[2], MS_BIND | MS_REMOUNT | MS_RDONLY) != 0)) {
      perror("sandbox: bind");
      r = 2;
    }
    cmd = argv + 3;
  } else if (argc >= 4 && (strcmp(argv[1], "chroot") == 0 || strcmp(argv[1], "chroot32") == 0)) {
    by_int80 = argv[1][6] != '\0';
    r = own_namespace();
    if (!r && (do_chroot(argv[2]) != 0 || do_chdir("/") != 0)) {
      perror("sandbox: chroot");
      r = 2;
    }
    cmd = argv + 3;
  } else {
    fprintf(stderr, "usage: sandbox landlock|nomake KINDS|robind[32] DIR|chroot[32] DIR COMMAND...\n");
    return 2;
  }
  if (r) return r;
  execvp(cmd[0], cmd);
  perror("sandbox: exec");
  return 127;
}
