// The daemon's process-wide settings, taken from its command line during
// start-up and only read after that; every part of the daemon may read them.
#pragma once

#include <sys/types.h>

extern int debug;               // --debug: trace every request on standard error
extern int unknown_is_real;     // --unknown-is-real: unrecorded files keep their real owner
extern const char* save_file;   // the command-line argument itself; null: no save
extern const char* xattr_file;  // attribute file beside the save file; null: none
extern const char* ident_file;  // identity file beside the save file; null: none
extern int skip_unchanged_save; // --skip-unchanged-save: the wrapper's; leave out a shutdown save that writes what the files hold
extern pid_t caller_pid;         // a foreground daemon's parent when it started, 0 otherwise

// A foreground daemon whose parent has ended points the standard streams that
// are pipes or sockets at /dev/null, so that it keeps no reader waiting.
void drop_caller_streams_if_orphaned();
