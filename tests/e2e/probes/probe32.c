// SPDX-License-Identifier: GPL-2.0-or-later
/* A 32-bit (i386) static program: every call it makes reaches the kernel
 * through the i386 entry (int $0x80 here, made by hand with the i386
 * numbers), which a 64-bit library never sees.
 * probe32 FILE NODE: as probe: chowns FILE to 1234:5678 (chown32), chmods
 * it 0640, makes NODE a character device 1,3 (mode 0644), and prints for
 * both what stat -c '%u:%g %f %t,%T' prints (from stat64), then the user id
 * (getuid32).
 * probe32 layouts FILE...: for each FILE one line per status call (statx,
 * stat64, lstat64, fstat64, fstatat64, the 16-bit stat, lstat, fstat, and
 * the first oldstat, oldlstat, oldfstat): owner, mode and device, and
 * whether its device, inode, links and size are statx's.
 * probe32 ids: sets groups 7, 300 with the 16-bit call and 7, 70000 with
 * the 32-bit one, switches to user 1234 with the 16-bit call, and prints
 * what the 16-bit and 32-bit calls read back.
 * probe32 ops PATH...: as probe ops, by the i386 calls.
 * probe32 chown16 FILE: the 16-bit chown calls, with the 16-bit -1 and an
 * id past 16 bits, each followed by the owner that lstat64 reads. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#if !defined(__i386__)
#error "probe32 is built with -m32"
#endif

enum {
  NR_mknod = 14,
  NR_oldstat = 18,
  NR_oldfstat = 28,
  NR_oldlstat = 84,
  NR_fchown16 = 95,
  NR_chown16 = 182,
  NR_lchown16 = 16,
  NR_chmod = 15,
  NR_setuid16 = 23,
  NR_getuid16 = 24,
  NR_geteuid16 = 49,
  NR_getgroups16 = 80,
  NR_setgroups16 = 81,
  NR_fchmod = 94,
  NR_stat = 106,
  NR_lstat = 107,
  NR_fstat = 108,
  NR_setresuid16 = 164,
  NR_getresuid16 = 165,
  NR_stat64 = 195,
  NR_lstat64 = 196,
  NR_fstat64 = 197,
  NR_getuid32 = 199,
  NR_getgroups32 = 205,
  NR_setgroups32 = 206,
  NR_getresuid32 = 209,
  NR_chown32 = 212,
  NR_setxattr = 226,
  NR_removexattr = 235,
  NR_fstatat64 = 300,
  NR_statx = 383,
  NR_open = 5,
  NR_close = 6,
};

static long sys(long nr, long a, long b, long c, long d, long e) {
  long r;
  __asm__ volatile("int $0x80"
                   : "=a"(r)
                   : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                   : "memory");
  return r;
}
#define SYS1(nr, a) sys(nr, (long)(a), 0, 0, 0, 0)
#define SYS2(nr, a, b) sys(nr, (long)(a), (long)(b), 0, 0, 0)
#define SYS3(nr, a, b, c) sys(nr, (long)(a), (long)(b), (long)(c), 0, 0)
#define SYS4(nr, a, b, c, d) sys(nr, (long)(a), (long)(b), (long)(c), (long)(d), 0)
#define SYS5(nr, a, b, c, d, e) sys(nr, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e))

static const char* name_of(long r) {
  static char other[32];
  switch (-r) {
    case 0: return "0";
    case 1: return "EPERM";
    case 2: return "ENOENT";
    case 13: return "EACCES";
    case 17: return "EEXIST";
    case 30: return "EROFS";
    case 38: return "ENOSYS";
    case 61: return "ENODATA";
    case 75: return "EOVERFLOW";
    case 95: return "EOPNOTSUPP";
  }
  snprintf(other, sizeof other, "%ld", r);
  return other;
}

/* The kernel's i386 layouts, as the C library of the time had them. */
struct old_stat {
  uint32_t dev, ino;
  uint16_t mode, nlink, uid, gid;
  uint32_t rdev, size, blksize, blocks, times[6], unused[2];
};
struct ancient_stat {
  uint16_t dev, ino, mode, nlink, uid, gid, rdev, pad;
  uint32_t size, times[3];
};
struct stat64_i386 {
  uint64_t dev;
  uint32_t pad0, ino32, mode, nlink, uid, gid;
  uint64_t rdev;
  uint32_t pad3;
  int64_t size;
  uint32_t blksize;
  uint64_t blocks;
  uint32_t times[6];
  uint64_t ino;
} __attribute__((packed));
struct statx_i386 {
  uint32_t mask, blksize;
  uint64_t attributes;
  uint32_t nlink, uid, gid;
  uint16_t mode, pad;
  uint64_t ino, size, blocks, attributes_mask;
  uint8_t times[64];
  uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
  uint8_t rest[256 - 144];
};

static unsigned encode(unsigned ma, unsigned mi) { return (mi & 0xff) | (ma << 8) | ((mi & ~0xffu) << 12); }

static void layouts(const char* f) {
  struct statx_i386 x;
  memset(&x, 0, sizeof x);
  long r = SYS5(NR_statx, AT_FDCWD, f, AT_SYMLINK_NOFOLLOW, 0x7ff, &x);
  if (r) {
    printf("statx %s\n", name_of(r));
    return;
  }
  unsigned dev = encode(x.dev_major, x.dev_minor);
  printf("statx %u:%u %o %u,%u\n", x.uid, x.gid, x.mode, x.rdev_major, x.rdev_minor);
  int fd = (int)SYS2(NR_open, f, O_RDONLY | O_NOFOLLOW | O_PATH);
  for (int k = 0; k < 4; ++k) {
    struct stat64_i386 s;
    memset(&s, 0xee, sizeof s);
    static const char* names[] = {"stat64", "lstat64", "fstat64", "fstatat64"};
    if (k == 0) r = SYS2(NR_stat64, f, &s);
    if (k == 1) r = SYS2(NR_lstat64, f, &s);
    if (k == 2) r = SYS2(NR_fstat64, fd, &s);
    if (k == 3) r = SYS4(NR_fstatat64, AT_FDCWD, f, &s, AT_SYMLINK_NOFOLLOW);
    if (r) {
      printf("%s %s\n", names[k], name_of(r));
      continue;
    }
    int same = s.dev == dev && s.ino == x.ino && s.ino32 == (uint32_t)x.ino && s.nlink == x.nlink &&
               (uint64_t)s.size == x.size && s.blocks == x.blocks;
    printf("%s %u:%u %o %x %s\n", names[k], s.uid, s.gid, s.mode, (unsigned)s.rdev,
           same ? "same" : "differs");
  }
  for (int k = 0; k < 3; ++k) {
    struct old_stat s;
    memset(&s, 0xee, sizeof s);
    static const char* names[] = {"stat", "lstat", "fstat"};
    if (k == 0) r = SYS2(NR_stat, f, &s);
    if (k == 1) r = SYS2(NR_lstat, f, &s);
    if (k == 2) r = SYS2(NR_fstat, fd, &s);
    if (r) {
      printf("%s %s\n", names[k], name_of(r));
      continue;
    }
    int same = s.dev == dev && s.ino == (uint32_t)x.ino && s.nlink == x.nlink && s.size == x.size &&
               s.blocks == (uint32_t)x.blocks;
    printf("%s %u:%u %o %x %s\n", names[k], s.uid, s.gid, s.mode, s.rdev, same ? "same" : "differs");
  }
  for (int k = 0; k < 3; ++k) {
    struct ancient_stat s;
    memset(&s, 0xee, sizeof s);
    static const char* names[] = {"oldstat", "oldlstat", "oldfstat"};
    if (k == 0) r = SYS2(NR_oldstat, f, &s);
    if (k == 1) r = SYS2(NR_oldlstat, f, &s);
    if (k == 2) r = SYS2(NR_oldfstat, fd, &s);
    if (r) {
      printf("%s %s\n", names[k], name_of(r));
      continue;
    }
    unsigned old_dev = (x.dev_major << 8) | (x.dev_minor & 0xff);
    int same = s.dev == (uint16_t)old_dev && s.ino == (uint16_t)x.ino && s.nlink == x.nlink &&
               s.size == (uint32_t)x.size;
    printf("%s %u:%u %o %x %s\n", names[k], s.uid, s.gid, s.mode, s.rdev, same ? "same" : "differs");
  }
  SYS1(NR_close, fd);
}

static int ids(void) {
  uint16_t groups16[] = {7, 300};
  uint32_t groups32[] = {7, 70000};
  long r = SYS2(NR_setgroups16, 2, groups16);
  printf("setgroups16 %s", name_of(r));
  uint16_t g16[4] = {0};
  long n16 = SYS2(NR_getgroups16, 4, g16);
  printf(" getgroups16 %ld %u %u\n", n16, g16[0], g16[1]);
  r = SYS2(NR_setgroups32, 2, groups32);
  printf("setgroups32 %s\n", name_of(r));
  r = SYS3(NR_setresuid16, 1234, 1234, 0xffff);
  printf("setresuid16 %s\n", name_of(r));
  uint16_t r16[3] = {1, 1, 1};
  uint32_t r32[3] = {1, 1, 1};
  SYS3(NR_getresuid16, &r16[0], &r16[1], &r16[2]);
  SYS3(NR_getresuid32, &r32[0], &r32[1], &r32[2]);
  printf("getuid16 %ld geteuid16 %ld getuid32 %ld\n", SYS1(NR_getuid16, 0), SYS1(NR_geteuid16, 0),
         SYS1(NR_getuid32, 0));
  printf("getresuid16 %u %u %u getresuid32 %u %u %u\n", r16[0], r16[1], r16[2], r32[0], r32[1], r32[2]);
  uint32_t g32[4] = {0};
  n16 = SYS2(NR_getgroups16, 4, g16);
  long n32 = SYS2(NR_getgroups32, 4, g32);
  printf("getgroups16 %ld %u %u getgroups32 %ld %u %u\n", n16, g16[0], g16[1], n32, g32[0], g32[1]);
  printf("setuid16 0 %s\n", name_of(SYS1(NR_setuid16, 0)));
  return 0;
}

static int ops(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const char* p = argv[i];
    char node[4096];
    snprintf(node, sizeof node, "%s.n", p);
    printf("%d chmod=%s", i, name_of(SYS2(NR_chmod, p, 0600)));
    printf(" chown=%s", name_of(SYS3(NR_chown32, p, 0, 0)));
    printf(" user=%s", name_of(SYS5(NR_setxattr, p, "user.t", "v", 1, 0)));
    printf(" remove=%s", name_of(SYS2(NR_removexattr, p, "user.keep")));
    if (p[0] == '/') printf(" mknod=%s", name_of(SYS3(NR_mknod, node, S_IFCHR | 0644, encode(1, 3))));
    printf("\n");
  }
  return 0;
}

static void owner_of(const char* what, const char* f, long r) {
  struct stat64_i386 s;
  SYS2(NR_lstat64, f, &s);
  printf("%s %s %u:%u\n", what, name_of(r), s.uid, s.gid);
}

static int chown16(const char* f) {
  owner_of("chown16 -1:77", f, SYS3(NR_chown16, f, 0xffff, 77));
  owner_of("lchown16 70000:-1", f, SYS3(NR_lchown16, f, 70000, 0xffff));
  int fd = (int)SYS2(NR_open, f, O_RDONLY);
  owner_of("fchown16 5:6", f, SYS3(NR_fchown16, fd, 5, 6));
  SYS1(NR_close, fd);
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc >= 2 && strcmp(argv[1], "layouts") == 0) {
    for (int i = 2; i < argc; ++i) layouts(argv[i]);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "ids") == 0) return ids();
  if (argc == 3 && strcmp(argv[1], "chown16") == 0) return chown16(argv[2]);
  if (argc >= 2 && strcmp(argv[1], "ops") == 0) return ops(argc - 2, argv + 2);
  if (argc != 3) return 2;
  long r;
  if ((r = SYS3(NR_chown32, argv[1], 1234, 5678))) printf("chown32 %s\n", name_of(r));
  if ((r = SYS2(NR_chmod, argv[1], 0640))) printf("chmod %s\n", name_of(r));
  if ((r = SYS3(NR_mknod, argv[2], S_IFCHR | 0644, encode(1, 3)))) printf("mknod %s\n", name_of(r));
  for (int i = 1; i < 3; ++i) {
    struct stat64_i386 s;
    if ((r = SYS2(NR_lstat64, argv[i], &s))) {
      printf("lstat64 %s\n", name_of(r));
      continue;
    }
    unsigned rdev = (unsigned)s.rdev;
    printf("%u:%u %x %x,%x\n", s.uid, s.gid, s.mode, ((rdev >> 8) & 0xfff), (rdev & 0xff) | ((rdev >> 12) & 0xfff00));
  }
  printf("%ld\n", SYS1(NR_getuid32, 0));
  return 0;
}
