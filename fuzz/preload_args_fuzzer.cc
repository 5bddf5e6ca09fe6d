// SPDX-License-Identifier: GPL-2.0-or-later
// Calls the preload library's own extended-attribute entry points, compiled
// into this process, with arbitrary names, sizes, flags and buffers, against
// a real daemon started once. The library must check every argument itself,
// as the kernel would, before it reads or writes a byte: a wrapped length
// check shows as a read past the value buffer (AddressSanitizer), and a
// value stored must come back unchanged.
//
// An input:
//   d0      the call: low two bits set/get/list/remove, next two bits which
//           file and how (path, no-follow path, descriptor)
//   d1      how the size is made: 0 raw from d6..d13, 1 d6 alone, 2 SIZE_MAX
//           minus d6, 3 the record's limit (1024) plus d6 minus 128, others
//           the value's own length
//   d2..d5  flags, raw
//   d6..d13 size, raw
//   then    the name up to a NUL (at most 300 bytes), then the value
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "preload/tarnwick.h"

extern char** environ;

namespace {

constexpr size_t BUF = 2048;  // value buffers: twice what a record holds
char dir[] = "/tmp/tarn-fuzz-XXXXXX";
char file_path[64], link_path[64];
int file_fd = -1;
pid_t daemon_pid = -1;

void stop_daemon() {
  if (daemon_pid > 0) {
    kill(daemon_pid, SIGTERM);  // it removes its objects
    waitpid(daemon_pid, nullptr, 0);
    daemon_pid = -1;
  }
  if (file_fd >= 0) close(file_fd);
  unlink(link_path);
  unlink(file_path);
  rmdir(dir);
}

// Starts the daemon. Without one every call still runs its argument checks,
// then fails with EIO.
void start_daemon() {
  int out[2];
  if (pipe(out) < 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    close(out[0]);
    unsetenv("TARNWICKKEY");
    char* argv[] = {const_cast<char*>("tarnd"), const_cast<char*>("--foreground"), nullptr};
    syscall(SYS_execve, TARND_PATH, argv, environ);
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) return;
  char line[64] = {};
  size_t n = 0;
  while (n < sizeof line - 1) {
    ssize_t r = read(out[0], line + n, 1);
    if (r <= 0 || line[n] == '\n') break;
    ++n;
  }
  close(out[0]);
  line[n] = '\0';
  char* colon = strchr(line, ':');
  if (!colon) return;
  *colon = '\0';
  setenv("TARNWICKKEY", line, 1);
  char pid_text[16];
  snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(pid));
  setenv("TARN_FUZZ_DAEMON", pid_text, 1);
}

uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The library takes its variables from the environment this program image
  // started with: start the daemon, then run again with its key.
  if (!getenv("TARN_FUZZ_DAEMON")) {
    start_daemon();
    if (!getenv("TARN_FUZZ_DAEMON")) setenv("TARN_FUZZ_DAEMON", "0", 1);
    syscall(SYS_execve, "/proc/self/exe", *argv, environ);
    abort();
  }
  (void)argc;
  daemon_pid = static_cast<pid_t>(atoi(getenv("TARN_FUZZ_DAEMON")));
  if (daemon_pid > 0) fprintf(stderr, "preload_args_fuzzer: daemon %d\n", static_cast<int>(daemon_pid));
  if (!mkdtemp(dir)) abort();
  snprintf(file_path, sizeof file_path, "%s/f", dir);
  snprintf(link_path, sizeof link_path, "%s/l", dir);
  file_fd = open(file_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (file_fd < 0 || symlink("f", link_path) < 0) abort();
  atexit(stop_daemon);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 14) return 0;
  int call = data[0] & 3;
  int how = (data[0] >> 2) & 3;
  int flags;
  memcpy(&flags, data + 2, 4);
  uint64_t raw = read_u64(data + 6);
  const uint8_t* rest = data + 14;
  size_t left = size - 14;

  // The name, NUL-terminated in a buffer of its own length, so that reading
  // past its end is seen.
  size_t name_len = strnlen(reinterpret_cast<const char*>(rest), left < 300 ? left : 300);
  char* name = static_cast<char*>(malloc(name_len + 1));
  memcpy(name, rest, name_len);
  name[name_len] = '\0';
  rest += name_len < left ? name_len + 1 : name_len;
  left -= name_len < left ? name_len + 1 : name_len;

  // The value: the input's bytes at the start of a buffer of BUF bytes.
  char* value = static_cast<char*>(malloc(BUF));
  size_t value_len = left < BUF ? left : BUF;
  memcpy(value, rest, value_len);
  memset(value + value_len, 0, BUF - value_len);

  size_t sz;
  switch (data[1]) {
    case 0: sz = static_cast<size_t>(raw); break;
    case 1: sz = data[6]; break;
    case 2: sz = SIZE_MAX - data[6]; break;
    case 3: sz = XA_BUF_SIZE + data[6] - 128; break;
    default: sz = value_len; break;
  }
  // A set whose size the buffer cannot back may only fail, without reading
  // it. A get of a privileged name may be given any size: what it writes is
  // at most one record, which the buffer holds. user. names go to the
  // kernel, whose own checks are not ours to try with sizes that lie, and a
  // listing holds the real file's user. names besides the record's: those
  // calls get sizes the buffer backs.
  bool to_kernel = strncmp(name, "user.", 5) == 0 || call == 2;
  if (to_kernel && sz > BUF) sz = BUF;
  const char* path = how == 1 ? link_path : file_path;
  errno = 0;
  long r = 0;
  switch (call) {
    case 0:
      r = how == 2   ? fsetxattr(file_fd, name, value, sz, flags)
          : how == 1 ? lsetxattr(path, name, value, sz, flags)
                     : setxattr(path, name, value, sz, flags);
      if (sz > BUF && r == 0) abort();  // it "stored" bytes that do not exist
      break;
    case 1:
      r = how == 2   ? fgetxattr(file_fd, name, value, sz)
          : how == 1 ? lgetxattr(path, name, value, sz)
                     : getxattr(path, name, value, sz);
      // Never more than one record (for the daemon's names), and never more
      // than asked for.
      if ((!to_kernel && r > static_cast<long>(XA_BUF_SIZE)) ||
          (sz != 0 && r > 0 && static_cast<size_t>(r) > sz))
        abort();
      break;
    case 2:
      r = how == 2   ? flistxattr(file_fd, value, sz)
          : how == 1 ? llistxattr(path, value, sz)
                     : listxattr(path, value, sz);
      if (sz != 0 && r > 0 && static_cast<size_t>(r) > sz) abort();
      break;
    default:
      r = how == 2 ? fremovexattr(file_fd, name) : how == 1 ? lremovexattr(path, name) : removexattr(path, name);
      break;
  }
  if (r < 0 && errno == 0) abort();  // a failure must say why
  // What a set stored comes back byte for byte (user. and trusted. names
  // are kept as given; system. ones may turn into the mode).
  if (call == 0 && r == 0 && sz <= XA_BUF_SIZE && how != 1 &&
      (strncmp(name, "user.", 5) == 0 || strncmp(name, "trusted.", 8) == 0)) {
    char* back = static_cast<char*>(malloc(BUF));
    long n = getxattr(file_path, name, back, BUF);
    if (n != static_cast<long>(sz) || memcmp(back, value, sz) != 0) abort();
    free(back);
  }
  free(value);
  free(name);
  errno = 0;
  return 0;
}
