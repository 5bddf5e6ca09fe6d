// SPDX-License-Identifier: GPL-2.0-or-later
// The side files' line reader: a regular file, read through its mapping,
// gives the same lines as the same bytes read as a stream (as a FIFO is),
// and both give what splitting the bytes at their line feeds gives.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "persist/side_lines.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "side_lines_fuzzer: %s\n", what);
  abort();
}

#define CHECK(cond) \
  do {              \
    if (!(cond)) fail(#cond); \
  } while (0)

std::vector<std::string> read_all(FILE* in) {
  std::vector<std::string> lines;
  side_lines s;
  side_lines_begin(&s, in);
  char* line;
  for (ssize_t n; (n = side_lines_next(&s, &line)) >= 0;) {
    CHECK(line[n] == '\0');
    lines.emplace_back(line, static_cast<size_t>(n));
  }
  side_lines_end(&s);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> want;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    want.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }

  // A regular file: mapped (an empty one is read as a stream).
  FILE* file = tmpfile();
  CHECK(file);
  CHECK(fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  CHECK(fflush(file) == 0);
  rewind(file);
  std::vector<std::string> mapped = read_all(file);
  fclose(file);

  // The same bytes as a stream with no size.
  FILE* stream = fmemopen(bytes.empty() ? nullptr : &bytes[0], bytes.size(), "r");
  std::vector<std::string> streamed;
  if (stream) {
    streamed = read_all(stream);
    fclose(stream);
  }

  CHECK(mapped == want);
  if (!bytes.empty()) CHECK(streamed == want);
  return 0;
}
