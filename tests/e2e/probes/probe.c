/* Changes and reads metadata with system calls made directly, never through
 * the C library's wrappers: built dynamically, and statically with musl.
 * probe FILE NODE: chowns FILE to 1234:5678, chmods it 0640, makes NODE a
 * character device 1,3 (mode 0644), and prints for both what stat -c
 * '%u:%g %f %t,%T' prints, then the user id. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int main(int argc, char** argv) {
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
