// The one reader of /proc/PID/stat.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

// The start time of process `pid` in clock ticks since boot (the 22nd field
// of /proc/PID/stat), or 0 when it cannot be read. A pid alone may name
// another process once the daemon is gone and the number is handed out
// again; pid and start time together name one process for good.
inline uint64_t process_start_ticks(int pid) {
  char path[40] = "/proc/";
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); n == 0 || v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = strlen(path);
  while (n) path[at++] = digits[--n];
  memcpy(path + at, "/stat", 6);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return 0;
  buf[got] = 0;
  // The command name may hold blanks and parentheses: count from the last ')'.
  const char* p = strrchr(buf, ')');
  if (!p) return 0;
  for (int field = 2; field < 22; ++field) {
    p = strchr(p + 1, ' ');
    if (!p) return 0;
  }
  uint64_t v = 0;
  for (++p; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
  return v;
}
