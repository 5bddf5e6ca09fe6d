// SPDX-License-Identifier: GPL-2.0-or-later
// tarnwick: runs a command in an environment that fakes root ownership. The
// daemon's code is linked in, so that a run's daemon starts in a forked
// process of ours without executing tarnd.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/client.h"
#include "daemon/daemon.h"
#include "ipc/environment.h"
#include "wrapper/run.h"
#include "wrapper/wrapper.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif

namespace {

// A fresh environment; a step of a package build whose root command runs
// once per step, given no database of its own, keeps the build's.
int run_fresh(wrap_options* o) {
  build_state build;
  std::string error;
  if (o->db_file.empty() && o->save_file.empty() && o->load_file.empty()) {
    int found = build_state_find(&build, &error);
    if (found < 0) {
      fprintf(stderr, "tarnwick: %s\n", error.c_str());
      return WRAP_FAILED;
    }
    if (found > 0) {
      o->db_file = build.db;
      if (o->debug) fprintf(stderr, "tarnwick: the package build's state is kept in %s\n", build.db.c_str());
    }
  }
  if (!resolve_db(o, &error)) {
    fprintf(stderr, "tarnwick: %s\n", error.c_str());
    build_state_release(&build);
    return WRAP_FAILED;
  }
  int status = run_wrapped(*o);
  build_state_release(&build);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The library's way to start a program it cannot be loaded into.
  if (argc >= 4 && strcmp(argv[1], "--exec-filtered") == 0) return exec_filtered(argv + 2);
  set_daemon_entry(daemon_main);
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
      return run_fresh(&o);
    }
    // Already inside: the command joins the running environment, whose
    // daemon was started with its own options and keeps its own database.
    // A database asked for here would not be kept: refused, not ignored.
    const char* file_option = !o.db_file.empty()      ? "--db"
                              : !o.save_file.empty()  ? "--save-file"
                              : !o.load_file.empty()  ? "--load"
                              : !o.xattr_file.empty() ? "--xattr-file"
                              : !o.ident_file.empty() ? "--ident-file"
                                                      : nullptr;
    if (file_option) {
      fprintf(stderr,
              "tarnwick: %s cannot be kept inside a running environment (TARNWICKKEY is set): its daemon loads "
              "and saves only the database it was started with; run tarnwick %s outside the environment\n",
              file_option, file_option);
      return WRAP_FAILED;
    }
    // A --syscalls run's filter reaches the command anyway; one inside a
    // run without it cannot be added here.
    bool covered = getenv(ENV_SYSCALLS) != nullptr;
    if (o.unknown_is_real || (o.syscalls && !covered))
      fprintf(stderr,
              "tarnwick: already inside an environment (TARNWICKKEY is set); "
              "--unknown-is-real and --syscalls are ignored\n");
    return exec_command(command_or_shell(o));
  }
  return run_fresh(&o);
}
