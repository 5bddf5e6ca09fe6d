// SPDX-License-Identifier: GPL-2.0-or-later
// The identity file's line parser: whatever it accepts must print back (in
// the format that the save writes) to a line that it accepts with the same
// values, and a line that the save wrote is read back exactly.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "persist/format.h"
#include "persist/ident_file.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "ident_fuzzer: %s\n", what);
  abort();
}

#define CHECK(cond) \
  do {              \
    if (!(cond)) fail(#cond); \
  } while (0)

std::string print(uint64_t dev, uint64_t ino, const file_ident& id) {
  // The writer's own line, without its line feed.
  char b[SAVE_LINE_MAX];
  return std::string(b, put_ident_line(b, dev, ino, id) - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.c_str();  // the loader refuses a NUL inside a line
  uint64_t dev, ino;
  file_ident id{};
  if (parse_ident_line(line.c_str(), &dev, &ino, &id)) {
    CHECK(ident_present(id));
    CHECK(id.nsec < 1000000000u);
    std::string again = print(dev, ino, id);
    uint64_t dev2, ino2;
    file_ident id2{};
    CHECK(parse_ident_line(again.c_str(), &dev2, &ino2, &id2));
    CHECK(dev2 == dev && ino2 == ino && ident_equal(id2, id));
  }
  // Values taken from the input's bytes, written as the save does.
  if (size >= 28) {
    uint64_t d, i;
    file_ident w{};
    memcpy(&d, data, 8);
    memcpy(&i, data + 8, 8);
    memcpy(&w.sec, data + 16, 8);
    memcpy(&w.nsec, data + 24, 4);
    w.nsec %= 1000000000u;
    w.present = IDENT_PRESENT;
    std::string written = print(d, i, w);
    uint64_t d2, i2;
    file_ident w2{};
    CHECK(parse_ident_line(written.c_str(), &d2, &i2, &w2));
    CHECK(d2 == d && i2 == i && ident_equal(w2, w));
  }
  return 0;
}
