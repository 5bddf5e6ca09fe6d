// Confinements that a supervisor outside cannot see, each set up as an
// ordinary user before COMMAND runs:
//   sandbox landlock COMMAND...      no file-system writes of any kind
//   sandbox nomake KINDS COMMAND...  no new objects of KINDS (a comma list
//                                    of reg, char, block, fifo, dir), the
//                                    rest allowed
//   sandbox robind DIR COMMAND...    DIR read-only, in a private mount namespace
//   sandbox chroot DIR COMMAND...    DIR as the root, in a private namespace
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

static int own_namespace(void) {
  unsigned uid = real_id("Uid:"), gid = real_id("Gid:");
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    perror("sandbox: unshare");
    return 2;
  }
  char map[64];
  snprintf(map, sizeof map, "0 %u 1\n", uid);
  if (write_file("/proc/self/uid_map", map) != 0) return perror("sandbox: uid_map"), 2;
  write_file("/proc/self/setgroups", "deny\n");
  snprintf(map, sizeof map, "0 %u 1\n", gid);
  if (write_file("/proc/self/gid_map", map) != 0) return perror("sandbox: gid_map"), 2;
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return perror("sandbox: private"), 2;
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
    syscall(SYS_newfstatat, AT_FDCWD, (const char*)arg, (struct stat*)sink, 0);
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
  } else if (argc >= 4 && strcmp(argv[1], "robind") == 0) {
    r = own_namespace();
    if (!r && (mount(argv[2], argv[2], NULL, MS_BIND, NULL) != 0 ||
               mount(NULL, argv[2], NULL, MS_BIND | MS_REMOUNT | MS_RDONLY, NULL) != 0)) {
      perror("sandbox: bind");
      r = 2;
    }
    cmd = argv + 3;
  } else if (argc >= 4 && strcmp(argv[1], "chroot") == 0) {
    r = own_namespace();
    if (!r && (chroot(argv[2]) != 0 || chdir("/") != 0)) {
      perror("sandbox: chroot");
      r = 2;
    }
    cmd = argv + 3;
  } else {
    fprintf(stderr, "usage: sandbox landlock|nomake KINDS|robind DIR|chroot DIR COMMAND...\n");
    return 2;
  }
  if (r) return r;
  execvp(cmd[0], cmd);
  perror("sandbox: exec");
  return 127;
}
