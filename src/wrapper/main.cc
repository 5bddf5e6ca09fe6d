// tarnwick: runs a command in an environment that fakes root ownership.
#include <stdio.h>
#include <stdlib.h>

#include "wrapper/wrapper.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif

int main(int argc, char** argv) {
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
  if (getenv("TARNWICKKEY")) {
    // Already inside: the command joins the running environment, whose
    // daemon was started with its own options.
    if (!o.save_file.empty() || !o.load_file.empty() || !o.db_file.empty() || o.unknown_is_real)
      fprintf(stderr,
              "tarnwick: already inside an environment (TARNWICKKEY is set); "
              "--save-file, --load, --db and --unknown-is-real are ignored\n");
    return exec_command(command_or_shell(o));
  }
  if (!resolve_db(&o, &error)) {
    fprintf(stderr, "tarnwick: %s\n", error.c_str());
    return WRAP_FAILED;
  }
  return run_wrapped(o);
}
