// SPDX-License-Identifier: GPL-2.0-or-later
// What a program sees when it uses a device node: one line per operation.
//   devices [-c] OP [PATH]
//   -c        close every descriptor above 2 first
//   write P   open P for writing and write two bytes
//   fwrite P  the same through stdio
//   read P    open P and read 16 bytes: "eof", "16 zeros" or "16 bytes"
//   notty P   open P as a session with no terminal (the kernel's ENXIO for tty)
//   pty       posix_openpt, grantpt, unlockpt, ptsname, open the secondary,
//             pass bytes both ways; "in_root" when the secondary is the one
//             this root's /dev/pts shows
//   openpty   the same through openpty
//   forkpty   a child on the secondary writes, the parent reads
//   daemon F  a child becomes a daemon (daemon(3), which insists that its
//             /dev/null is the null device) and writes how it went to F
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static int fail(const char* what) {
  printf("%s: %s\n", what, strerrorname_np(errno));
  return 1;
}

static int write_to(const char* p) {
  int fd = open(p, O_WRONLY | O_TRUNC);
  if (fd < 0) return fail("open");
  if (write(fd, "x\n", 2) != 2) return fail("write");
  printf("wrote\n");
  return close(fd) == 0 ? 0 : fail("close");
}

static int fwrite_to(const char* p) {
  FILE* f = fopen(p, "w");
  if (!f) return fail("fopen");
  if (fputs("x\n", f) < 0 || fflush(f) != 0) return fail("fwrite");
  printf("wrote\n");
  return fclose(f) == 0 ? 0 : fail("fclose");
}

static int read_from(const char* p) {
  int fd = open(p, O_RDONLY);
  if (fd < 0) return fail("open");
  unsigned char buf[16];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) return fail("read");
  int zeros = 1;
  for (ssize_t i = 0; i < n; ++i) zeros &= buf[i] == 0;
  if (n == 0)
    printf("eof\n");
  else
    printf("%zd %s\n", n, zeros ? "zeros" : "bytes");
  return close(fd);
}

static int without_terminal(const char* p) {
  pid_t c = fork();
  if (c == 0) {
    setsid();
    int fd = open(p, O_RDWR);
    if (fd < 0) _exit(fail("open"));
    printf("opened\n");
    _exit(0);
  }
  int st;
  waitpid(c, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// Bytes from the secondary reach the multiplexer and back; a raw line
// discipline, so that nothing is echoed or translated.
static int pass(int m, int s) {
  struct termios t;
  if (tcgetattr(s, &t) != 0) return fail("tcgetattr");
  cfmakeraw(&t);
  if (tcsetattr(s, TCSANOW, &t) != 0) return fail("tcsetattr");
  char buf[8] = {0};
  if (write(s, "ping", 4) != 4) return fail("write secondary");
  if (read(m, buf, 4) != 4 || memcmp(buf, "ping", 4) != 0) return fail("read multiplexer");
  if (write(m, "pong", 4) != 4) return fail("write multiplexer");
  if (read(s, buf, 4) != 4 || memcmp(buf, "pong", 4) != 0) return fail("read secondary");
  struct stat a, b;
  int here = fstat(s, &a) == 0 && stat("/dev/pts", &b) == 0 && a.st_dev == b.st_dev;
  printf("passed %s\n", here ? "in_root" : "elsewhere");
  return 0;
}

static int pty(void) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) return fail("posix_openpt");
  if (grantpt(m) != 0) return fail("grantpt");
  if (unlockpt(m) != 0) return fail("unlockpt");
  const char* name = ptsname(m);
  if (!name) return fail("ptsname");
  int s = open(name, O_RDWR | O_NOCTTY);
  if (s < 0) return fail("open secondary");
  return pass(m, s);
}

static int open_pty(void) {
  int m, s;
  char name[64];
  if (openpty(&m, &s, name, NULL, NULL) != 0) return fail("openpty");
  if (strncmp(name, "/dev/pts/", 9) != 0) return fail("name");
  return pass(m, s);
}

static int fork_pty(void) {
  int m;
  pid_t c = forkpty(&m, NULL, NULL, NULL);
  if (c < 0) return fail("forkpty");
  if (c == 0) {
    struct termios t;
    tcgetattr(0, &t);
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
    _exit(write(1, "ping", 4) == 4 && isatty(0) ? 0 : 1);
  }
  char buf[8] = {0};
  ssize_t n = read(m, buf, 4);
  int st;
  waitpid(c, &st, 0);
  if (n != 4 || memcmp(buf, "ping", 4) != 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return fail("forkpty child");
  printf("passed\n");
  return 0;
}

static int become_daemon(const char* f) {
  pid_t c = fork();
  if (c == 0) {
    int r = daemon(1, 0);
    int e = errno;
    // Standard output is /dev/null now.
    FILE* out = fopen(f, "w");
    if (!out) _exit(1);
    errno = e;
    if (r != 0)
      fprintf(out, "daemon: %s\n", strerrorname_np(e));
    else
      fprintf(out, "daemon %s\n", write(1, "x", 1) == 1 && isatty(0) == 0 ? "on null" : "on something else");
    fclose(out);
    _exit(0);
  }
  waitpid(c, NULL, 0);
  for (int i = 0; i < 500; ++i) {
    FILE* in = fopen(f, "r");
    char line[128];
    if (in && fgets(line, sizeof line, in) && strchr(line, '\n')) {
      fputs(line, stdout);
      fclose(in);
      return 0;
    }
    if (in) fclose(in);
    usleep(10000);
  }
  printf("daemon: no word\n");
  return 1;
}

int main(int argc, char** argv) {
  int a = 1;
  if (a < argc && strcmp(argv[a], "-c") == 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    ++a;
  }
  if (a >= argc) return 2;
  const char* op = argv[a];
  const char* p = a + 1 < argc ? argv[a + 1] : "";
  setvbuf(stdout, NULL, _IONBF, 0);
  if (strcmp(op, "write") == 0) return write_to(p);
  if (strcmp(op, "fwrite") == 0) return fwrite_to(p);
  if (strcmp(op, "read") == 0) return read_from(p);
  if (strcmp(op, "notty") == 0) return without_terminal(p);
  if (strcmp(op, "pty") == 0) return pty();
  if (strcmp(op, "openpty") == 0) return open_pty();
  if (strcmp(op, "forkpty") == 0) return fork_pty();
  if (strcmp(op, "daemon") == 0) return become_daemon(p);
  return 2;
}
