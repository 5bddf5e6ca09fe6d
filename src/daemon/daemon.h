// Process-wide state of the daemon, set during start-up only, and its life
// cycle: start-up, the one shutdown routine and the dump.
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

// Installs the dispositions of signals 1 to 64.
void install_signal_dispositions();

// Marks the window around a blocking receive or send, the only place where a
// signal's work may run at once; signals_open() first does the work of
// signals that arrived outside it. Around a receive, `received` is the
// receive area's mtype word, 0 until a message has arrived: a shutdown that
// finds a message there waits until it has been handled.
void signals_open(const volatile long* received = nullptr);
void signals_close();
