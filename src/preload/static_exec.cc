// Programs that the library cannot be loaded into (client/program.h) are
// started through `tarnwick --exec-filtered`, which puts them under the
// system-call filter and hands the filter to the environment's supervisor.
#include <string.h>

#include "client/program.h"
#include "ipc/environment.h"
#include "preload/tarnwick.h"

const char* tw_filtered_exec(const char* path) {
  // Already under the environment's filter, or no supervisor to hand to.
  if (tw_env(ENV_SYSCALLS) || !tw_env(ENV_SUPERVISOR)) return nullptr;
  if (tw_env_beyond_path()) {
    // Inside a chroot the wrapper's path is gone: this process goes under
    // the filter itself, and the program after it, where the library cannot
    // follow it through the kept descriptor.
    if (!tw_env_kept_reaches() || program_needs_filter(path)) tw_go_under_filter(path, -1);
    return nullptr;
  }
  const char* wrapper = tw_env(ENV_WRAPPER);
  if (!wrapper || !program_needs_filter(path)) return nullptr;
  return wrapper;
}

const char* tw_filtered_search(const char* file, char* found, size_t size) {
  if (tw_env(ENV_SYSCALLS) || !tw_env(ENV_SUPERVISOR)) return nullptr;
  if (!program_search(file, found, size)) {
    // Not found here: the exec fails, but for a program that closed the kept
    // descriptor, which goes on under the filter.
    if (tw_env_beyond_path() && !tw_env_kept_reaches()) tw_go_under_filter(file, -1);
    return nullptr;
  }
  return tw_filtered_exec(found);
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
