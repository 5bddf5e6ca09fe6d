// SPDX-License-Identifier: GPL-2.0-or-later
// The one reader of /proc/PID/stat.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// What the run's parts take from /proc/PID/stat: the parent (4th field),
// the session (6th) and the start time in clock ticks since boot (22nd).
struct proc_stat {
  int ppid;
  int session;
  uint64_t start;
};

// Parses the NUL-terminated text of a /proc/PID/stat. False when it is no
// such text (too short, no command name in parentheses).
inline bool proc_stat_parse(const char* text, proc_stat* out) {
  // The command name may hold blanks and parentheses: count from the last ')'.
  const char* p = strrchr(text, ')');
  if (!p) return false;
  uint64_t ppid = 0, session = 0, start = 0;
  for (int field = 3; field <= 22; ++field) {
    p = strchr(p + 1, ' ');
    if (!p) return false;
    uint64_t* into = field == 4 ? &ppid : field == 6 ? &session : field == 22 ? &start : nullptr;
    if (!into) continue;
    uint64_t v = 0;
    for (const char* q = p + 1; *q >= '0' && *q <= '9' && v < (UINT64_MAX - 9) / 10; ++q)
      v = v * 10 + static_cast<uint64_t>(*q - '0');
    *into = v;
  }
  out->ppid = static_cast<int>(ppid);
  out->session = static_cast<int>(session);
  out->start = start;
  return true;
}

// Reads /proc/PID/stat of `pid`; false when it cannot be read.
inline bool proc_stat_read(int pid, proc_stat* out) {
  char path[40] = "/proc/";
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); n == 0 || v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = strlen(path);
  while (n) path[at++] = digits[--n];
  memcpy(path + at, "/stat", 6);
  // Straight to the kernel, never through an interposed open.
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return false;
  char buf[1024];
  ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return false;
  buf[got] = 0;
  return proc_stat_parse(buf, out);
}

// The start time of process `pid`, or 0 when it cannot be read. A pid alone
// may name another process once the daemon is gone and the number is handed
// out again; pid and start time together name one process for good.
inline uint64_t process_start_ticks(int pid) {
  proc_stat s;
  return proc_stat_read(pid, &s) ? s.start : 0;
}
