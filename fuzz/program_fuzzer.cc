// SPDX-License-Identifier: GPL-2.0-or-later
// Which programs get the system-call filter, from the bytes of the file
// that is executed: any content (an ELF with any header, program headers
// and notes; a script line) is read within its bounds, and the answer is
// the same when asked again.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "client/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("program", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  bool a = program_needs_filter(path);
  bool b = program_needs_filter(path);
  if (a != b) abort();
  close(fd);
  return 0;
}
