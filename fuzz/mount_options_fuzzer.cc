// SPDX-License-Identifier: GPL-2.0-or-later
// The options of a mount without the owners the run's namespace does not
// map: every other option stays, in its order; no uid= or gid= naming an id
// other than 0 is left; the answer says whether one was dropped; nothing is
// read or written out of bounds.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "preload/mount_options.h"

namespace {

#define CHECK(cond)                                         \
  do {                                                      \
    if (!(cond)) {                                          \
      fprintf(stderr, "mount_options_fuzzer: %s\n", #cond); \
      abort();                                              \
    }                                                       \
  } while (0)

bool names_unmapped_owner(const std::string& o) {
  for (const char* name : {"uid=", "gid="}) {
    std::string n = name;
    if (o.size() > n.size() && o.compare(0, n.size(), n) == 0)
      return o.find_first_not_of('0', n.size()) != std::string::npos;
  }
  return false;
}

}  // namespace

// Input: the first byte picks the output's room, the rest is the options.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t room = data[0] % 64 == 0 ? 4096 : data[0] % 64;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> keep;
  bool dropped = false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string o = text.substr(at, end - at);
    if (names_unmapped_owner(o))
      dropped = true;
    else if (!o.empty())
      keep.push_back(o);
    at = end + 1;
  }
  std::string want;
  for (const std::string& o : keep) want += (want.empty() ? "" : ",") + o;
  std::vector<char> out(room);
  bool got = tw_mount_options_without_ids(text.c_str(), out.data(), room);
  if (want.size() + 1 <= room) {
    CHECK(got == dropped);
    if (got) CHECK(want == out.data());
  } else {
    CHECK(!got);
  }
  return 0;
}
