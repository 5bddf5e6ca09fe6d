// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's settings, one record filled from its command line during
// start-up and only read after that; the daemon hands it to every part below.
#pragma once

#include <sys/types.h>

struct daemon_settings {
  int debug = 0;                     // --debug: trace every request on standard error
  int unknown_is_real = 0;           // --unknown-is-real: unrecorded files keep their real owner
  const char* save_file = nullptr;   // the command-line argument itself; null: no save
  const char* xattr_file = nullptr;  // attribute file beside the save file; null: none
  const char* ident_file = nullptr;  // identity file beside the save file; null: none
  int skip_unchanged_save = 0;       // --skip-unchanged-save: the wrapper's; leave out a shutdown save that writes what the files hold
  pid_t caller_pid = 0;              // a foreground daemon's parent when it started, 0 otherwise
};

// A foreground daemon whose parent has ended points the standard streams that
// are pipes or sockets at /dev/null, so that it keeps no reader waiting; it
// then forgets its caller.
void drop_caller_streams_if_orphaned(daemon_settings& s);
