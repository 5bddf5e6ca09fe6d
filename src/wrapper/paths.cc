// SPDX-License-Identifier: GPL-2.0-or-later
// Where the daemon and the library are: beside the wrapper in a build tree,
// or where they were installed.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "wrapper/wrapper.h"
#include "ipc/environment.h"

#ifndef TARNWICK_LIB_FROM_BIN
#define TARNWICK_LIB_FROM_BIN "../lib"
#endif

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// LD_PRELOAD entries are taken relative to each process's working directory,
// and the command may change it: hand over a resolved path.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string exe(buf);
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string daemon_path() {
  const char* env = getenv(ENV_TARND);
  if (env && *env) return env;
  std::string dir = self_dir();
  if (dir.empty()) return "";
  return dir + "/tarnd";
}

std::string library_path() {
  const char* env = getenv(ENV_LIB);
  if (env && *env) return resolved(env);
  std::string dir = self_dir();
  if (dir.empty()) return "";
  // The installed layout first (libdir as seen from bindir), then the build
  // tree, where the library sits in lib/ beside bin/.
  const std::string candidates[] = {
      dir + "/" TARNWICK_LIB_FROM_BIN "/libtarnwick.so",
      dir + "/../lib/libtarnwick.so",
  };
  for (const std::string& c : candidates) {
    if (exists(c)) return resolved(c);
  }
  return "";
}
