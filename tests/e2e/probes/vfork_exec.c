// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the rest of its command line twice, one after the other: from a
// vforked child (which shares this process's memory until its exec), then
// from a forked one.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static int run(int shared, char** argv) {
  pid_t pid = shared ? vfork() : fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 127;
  return WEXITSTATUS(status);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  int a = run(1, argv + 1);
  fflush(stdout);
  int b = run(0, argv + 1);
  return a ? a : b;
}
