// SPDX-License-Identifier: GPL-2.0-or-later
// The streams of a foreground daemon whose
// caller has gone.
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void drop_caller_streams_if_orphaned(daemon_settings& s) {
  if (s.caller_pid == 0 || getppid() == s.caller_pid) return;
  s.caller_pid = 0;
  // Our caller is gone: a pipe it gave us as standard output or error would
  // keep whoever reads its other end (`tarnwick ... | head`) waiting for us.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) dup2(null_fd, fd);
  }
  close(null_fd);
}
