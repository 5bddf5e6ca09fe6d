// SPDX-License-Identifier: GPL-2.0-or-later
// Programs that the library cannot be loaded into (client/program.h) are
// started through `tarnwick --exec-filtered`, which puts them under the
// system-call filter and hands the filter to the environment's supervisor.
#include <string.h>

#include "client/program.h"
#include "ipc/environment.h"
#include "preload/tarnwick.h"

namespace {

// Inside a chroot: this process goes under the filter before the exec, or,
// as a vforked child, only the exec does (*cookie).
void filter_here(const char* what, uint64_t* cookie) {
  if (tw_on_parents_memory())
    *cookie = tw_install_filter(what, -1);
  else
    tw_go_under_filter(what, -1);
}

}  // namespace

const char* tw_filtered_exec(const char* path, uint64_t* cookie) {
  *cookie = 0;
  // Already under the environment's filter, or no supervisor to hand to.
  if (tw_env(ENV_SYSCALLS) || !tw_env(ENV_SUPERVISOR)) return nullptr;
  if (tw_env_beyond_path()) {
    // Inside a chroot the wrapper's path is gone: the filter is installed
    // here, where the library cannot follow the program through the kept
    // descriptor.
    if (!tw_env_kept_reaches() || program_needs_filter(path)) filter_here(path, cookie);
    return nullptr;
  }
  const char* wrapper = tw_env(ENV_WRAPPER);
  if (!wrapper || !program_needs_filter(path)) return nullptr;
  return wrapper;
}

const char* tw_filtered_search(const char* file, char* found, size_t size, uint64_t* cookie) {
  *cookie = 0;
  if (tw_env(ENV_SYSCALLS) || !tw_env(ENV_SUPERVISOR)) return nullptr;
  if (!program_search(file, found, size)) {
    // Not found here: the exec fails, but for a program that closed the kept
    // descriptor, which goes on under the filter.
    if (tw_env_beyond_path() && !tw_env_kept_reaches()) filter_here(file, cookie);
    return nullptr;
  }
  return tw_filtered_exec(found, cookie);
}

void tw_filtered_unknown(uint64_t* cookie) {
  *cookie = 0;
  if (tw_env(ENV_SYSCALLS) || !tw_env(ENV_SUPERVISOR) || !tw_env_beyond_path()) return;
  filter_here("the chroot", cookie);
}

void tw_filtered_argv(const char* wrapper, const char* path, char* const argv[], char** out) {
  size_t i = 0;
  out[i++] = const_cast<char*>(wrapper);
  out[i++] = const_cast<char*>("--exec-filtered");
  out[i++] = const_cast<char*>(path);
  // The program's own argv[0] stays its own.
  static char empty[] = "";
  if (!argv || !argv[0]) out[i++] = empty;
  for (size_t j = 0; argv && argv[j]; ++j) out[i++] = argv[j];
  out[i] = nullptr;
}
