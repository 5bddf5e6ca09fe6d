// The daemon's life cycle: start-up, the one shutdown routine, the fault
// path and the dump, and the IPC objects it serves (set during start-up).
#pragma once

#include <cstdint>

#include "settings/settings.h"

extern int32_t msg_key;
extern int req_queue;
extern int reply_queue;
extern int sem_id;

// The whole daemon: start-up, then the receive loop. Returns the exit status
// when it does not end the process itself.
int daemon_main(int argc, char** argv);

// The one shutdown: removes the three IPC objects, saves, and ends the
// process with status 0 (1 when the save failed). `sig` is the signal that
// asked for it, 0 for --cleanup.
[[noreturn]] void cleanup(int sig);

// Removes the three IPC objects (identifiers of -1 are harmless).
void remove_ipc_objects();

// The daemon's own fault (SIGSEGV, SIGBUS, abort, ...): removes the IPC
// objects, writes the crash files (never the save file) and ends the process
// by that signal. Uses only what a signal handler may.
[[noreturn]] void die_of_fault(int sig);

// Writes the count line and one line per entry to standard error.
void dump_database(int sig);
