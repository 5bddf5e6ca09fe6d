// SPDX-License-Identifier: GPL-2.0-or-later
// The environment an exec hands on: whatever the program gave and whatever
// the library's variables hold, every entry of the program's that is not the
// library's goes on in its order, each of the library's goes once as it was
// (LD_PRELOAD: the given list as it is when it names the library already,
// else the library after the given entries, else ours as the environment
// started), the list without the library's entries keeps the others in
// their order, and nothing is read or written out of bounds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "preload/env_merge.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "env_fuzzer: %s\n", what);
  abort();
}

#define CHECK(cond) \
  do {              \
    if (!(cond)) fail(#cond); \
  } while (0)

// The entries of a LD_PRELOAD list, split as the loader splits it.
std::vector<std::string> entries_of(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find_first_of(": ", at);
    if (end == std::string::npos) end = list.size();
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool names_all(const std::string& list, const std::string& items) {
  std::vector<std::string> have = entries_of(list);
  for (const std::string& i : entries_of(items)) {
    bool found = false;
    for (const std::string& h : have) found = found || h == i;
    if (!found) return false;
  }
  return true;
}

}  // namespace

// Input: NUL-separated strings. The first two bytes pick which of the
// library's variables are set (bit 15: whether the library's own name is
// known); they take the first strings (prefixed with their names), the
// library's name the next, the rest is the program's environment (given
// names of ours now and then, so that the filter is tried).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  unsigned set = data[0] | data[1] << 8;
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  parts.push_back(cur);
  size_t next = 0;
  std::vector<std::string> ours_s(static_cast<size_t>(TW_ENV_COUNT));
  std::vector<const char*> ours(static_cast<size_t>(TW_ENV_COUNT), nullptr);
  for (int i = 0; i < TW_ENV_COUNT; ++i) {
    if (!(set & (1u << i)) || next >= parts.size()) continue;
    ours_s[i] = std::string(TW_ENV_NAMES[i]) + "=" + parts[next++];
    ours[i] = ours_s[i].c_str();
  }
  std::string self_s;
  const char* self = nullptr;
  if ((set & 0x8000u) && next < parts.size()) {
    self_s = parts[next++];
    self = self_s.c_str();
  }
  std::vector<std::string> env_s;
  for (; next < parts.size(); ++next) {
    std::string e = parts[next];
    if (!e.empty() && static_cast<unsigned char>(e[0]) < TW_ENV_COUNT) {
      int k = static_cast<unsigned char>(e[0]);
      e = std::string(TW_ENV_NAMES[k]) + "=" + e.substr(1);
    }
    env_s.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<char*> out(tw_env_room(envp.data()));
  size_t len = data[1] % 2 ? 64 : 8192;  // a small buffer now and then
  std::vector<char> buf(len);
  size_t n = tw_env_build(envp.data(), ours.data(), self, out.data(), buf.data(), len);
  CHECK(n < out.size());
  CHECK(out[n] == nullptr);

  const char* theirs_preload = nullptr;
  size_t at = 0;
  for (char* e : env_s.empty() ? std::vector<char*>{} : std::vector<char*>(envp.begin(), envp.end() - 1)) {
    int k = tw_env_index(e);
    if (k == TW_ENV_LD_PRELOAD && !theirs_preload) theirs_preload = e;
    if (k >= 0) continue;
    CHECK(at < n && out[at] == e);
    ++at;
  }
  for (int i = 0; i < TW_ENV_COUNT; ++i) {
    if (!ours[i]) continue;
    CHECK(at < n);
    std::string got = out[at++];
    if (i != TW_ENV_LD_PRELOAD) {
      CHECK(got == ours[i]);
      continue;
    }
    const std::string prefix = "LD_PRELOAD=";
    std::string lib = self && *self ? self : ours[i] + prefix.size();
    if (!theirs_preload) {
      CHECK(got == ours[i]);
      continue;
    }
    std::string given = theirs_preload + prefix.size();
    if (entries_of(given).empty()) {
      CHECK(got == prefix + lib || (got == ours[i] && prefix.size() + lib.size() + 1 > len));
    } else if (names_all(given, lib)) {
      CHECK(got == theirs_preload);
    } else {
      std::string want = prefix + given + ":" + lib;
      CHECK(got == want || (got == ours[i] && want.size() + 1 > len));
    }
  }
  CHECK(at == n);

  // Out of the library's reach: the given list without the library's
  // entries, in their order, or nothing where it does not fit.
  if (theirs_preload && self) {
    std::string given = theirs_preload + sizeof "LD_PRELOAD=" - 1;
    std::vector<std::string> want;
    std::vector<std::string> drop = entries_of(self);
    for (const std::string& e : entries_of(given)) {
      bool ours_too = false;
      for (const std::string& d : drop) ours_too = ours_too || d == e;
      if (!ours_too) want.push_back(e);
    }
    std::vector<char> left(len);
    if (tw_preload_without(given.c_str(), self, left.data(), len)) {
      std::string joined;
      for (const std::string& e : want) joined += (joined.empty() ? "" : ":") + e;
      CHECK(joined == left.data());
    } else {
      size_t need = want.empty() ? 1 : 0;
      for (const std::string& e : want) need += e.size() + 1;
      CHECK(need > len);
    }
  }

  // The same strings as a command line: a loader's listing is only ever
  // one that has --list among its arguments, and the listing variable is
  // only ever found where an entry sets it.
  bool has_list = false, has_trace = false;
  for (const std::string& e : env_s) {
    has_list = has_list || e == "--list";
    has_trace = has_trace || e.rfind("LD_TRACE_LOADED_OBJECTS=", 0) == 0;
  }
  const char* path = env_s.empty() ? nullptr : envp[0];
  CHECK(!tw_loader_lists(path, envp.data()) || has_list);
  CHECK(tw_env_lists(envp.data()) == has_trace);
  return 0;
}
