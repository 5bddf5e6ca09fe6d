// SPDX-License-Identifier: GPL-2.0-or-later
// Marks every descriptor above 2 close-on-exec, as apt does before it
// starts dpkg, then runs the rest of its command line.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  execvp(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}
