// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's ends: the one shutdown, the fault path, and the dump; the
// signals and the start-up both reach them.
#pragma once

struct daemon_state;

// The one shutdown: removes the three IPC objects, saves, and ends the
// process with status 0 (1 when the save failed). `sig` is the signal that
// asked for it, 0 for --cleanup.
[[noreturn]] void cleanup(daemon_state& d, int sig);

// The same work after the receive loop failed for good, returning instead
// of ending the process.
void end_after_loop(daemon_state& d);

// The daemon's own fault (SIGSEGV, SIGBUS, abort, ...): removes the IPC
// objects, writes the crash files (never the save file) and ends the process
// by that signal. Uses only what a signal handler may.
[[noreturn]] void die_of_fault(daemon_state& d, int sig);

// Writes the count line and one line per entry to standard error.
void dump_database(const daemon_state& d);
