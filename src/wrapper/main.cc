// tarnwick: runs a command in an environment that fakes root ownership.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/client.h"
#include "ipc/environment.h"
#include "wrapper/wrapper.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  // The library's way to start a program it cannot be loaded into.
  if (argc >= 4 && strcmp(argv[1], "--exec-filtered") == 0) return exec_filtered(argv + 2);
  wrap_options o;
  std::string error;
  if (!parse_options(argc, argv, &o, &error)) {
    fprintf(stderr, "tarnwick: %s\n", error.c_str());
    print_usage(stderr);
    return WRAP_FAILED;
  }
  if (o.help) {
    print_usage(stdout);
    return 0;
  }
  if (o.version) {
    printf("tarnwick version %s\n", TARNWICK_VERSION);
    return 0;
  }
  // Inside a --syscalls run this program is under the filter too: its own
  // real calls (the real uid its checks compare with) carry the run's cookie.
  env_parse_cookie(getenv(ENV_SYSCALLS), &client_syscall_cookie);
  if (const char* k = getenv(ENV_KEY)) {
    if (!serves_key(k)) {
      // A variable left over from an environment that is gone (or one that
      // is not ours) would make every call of the command fail, or go to a
      // stranger: start afresh instead.
      fprintf(stderr, "tarnwick: TARNWICKKEY=%s is stale (no daemon of this user's serves it); "
                      "starting a fresh environment\n", k);
      unsetenv(ENV_KEY);
      if (!resolve_db(&o, &error)) {
        fprintf(stderr, "tarnwick: %s\n", error.c_str());
        return WRAP_FAILED;
      }
      return run_wrapped(o);
    }
    // Already inside: the command joins the running environment, whose
    // daemon was started with its own options.
    // A --syscalls run's filter reaches the command anyway; one inside a
    // run without it cannot be added here.
    bool covered = getenv(ENV_SYSCALLS) != nullptr;
    if (!o.save_file.empty() || !o.load_file.empty() || !o.db_file.empty() || o.unknown_is_real ||
        (o.syscalls && !covered))
      fprintf(stderr,
              "tarnwick: already inside an environment (TARNWICKKEY is set); "
              "--save-file, --load, --db, --unknown-is-real and --syscalls are ignored\n");
    return exec_command(command_or_shell(o));
  }
  if (!resolve_db(&o, &error)) {
    fprintf(stderr, "tarnwick: %s\n", error.c_str());
    return WRAP_FAILED;
  }
  return run_wrapped(o);
}
