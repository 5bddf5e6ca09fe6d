// SPDX-License-Identifier: GPL-2.0-or-later
// The reader of /proc/PID/stat: any text is read without going past its
// end, and a line the kernel could write gives back its parent, session and
// start time whatever the command name holds (blanks, parentheses, digits).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/proc.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "proc_stat_fuzzer: %s\n", what);
  abort();
}

#define CHECK(cond) \
  do {              \
    if (!(cond)) fail(#cond); \
  } while (0)

uint64_t take(const uint8_t** data, size_t* size, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes && *size; ++i, ++*data, --*size) v = v << 8 | **data;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as it is.
  std::string raw(reinterpret_cast<const char*>(data), size);
  proc_stat s;
  proc_stat_parse(raw.c_str(), &s);

  // A line as the kernel writes it, with the rest of the input as the name.
  unsigned ppid = static_cast<unsigned>(take(&data, &size, 3));
  unsigned session = static_cast<unsigned>(take(&data, &size, 3));
  uint64_t start = take(&data, &size, 6);
  std::string comm(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  for (char& c : comm)
    if (c == 0) c = '?';
  char line[512];
  snprintf(line, sizeof line,
           "42 (%s) S %u 7 %u 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 %llu 1000 10 "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n",
           comm.c_str(), ppid, session, static_cast<unsigned long long>(start));
  CHECK(proc_stat_parse(line, &s));
  CHECK(s.ppid == static_cast<int>(ppid));
  CHECK(s.session == static_cast<int>(session));
  CHECK(s.start == start);
  return 0;
}
