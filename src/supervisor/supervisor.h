// SPDX-License-Identifier: GPL-2.0-or-later
// The system-call mode (--syscalls): a seccomp filter installed in the
// command before it is executed sends the metadata calls of every process of
// the command to a supervisor thread of the wrapper, which answers them with
// the same rules and the same daemon as the preload library. The filter is
// inherited by every child and survives every exec, whatever environment the
// child is given, so statically linked programs, Go programs and raw system
// calls are covered too.
//
// The preload library keeps its fast path for the status calls of
// dynamically linked programs: it makes those real calls itself with the
// run's cookie as their sixth argument, which the filter lets through.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "client/client.h"
#include "client/filter.h"

// A fresh random cookie.
uint64_t syscall_cookie();

// In the command's process, just before exec: sets no_new_privs and installs
// the filter. Returns the listener descriptor, or -1 with errno.
int syscall_filter_install(uint64_t cookie);


// The environment's socket, on which programs that get the filter at their
// exec hand over its listener: listening, its name (a file "socket" in a
// new directory of the user's alone, in $TMPDIR or /tmp) written to `name`.
// -1 with errno. supervisor_socket_remove removes the name and its
// directory; the run's end does, whatever ends it.
int supervisor_socket(char* name, size_t size);
void supervisor_socket_remove(const char* name);
// Starts the supervisor process. It serves `listener` (none when -1), the
// one handed over on the accepted connection `first_conn` (none when -1) and
// every listener handed over on `sock`, talking to the daemon through
// `conn` with the settings of the run's variables (TARNWICK_TIMEOUT_MS,
// TARNWICK_FAST_PATH, as the library honours them). It ends when `done` is
// closed on the wrapper's side (or the wrapper is gone) and no process under
// any of its filters is left; it holds `alive` open until then (and so
// does its standby, while it serves). With neither listener it waits for the
// first connection on `sock` before it makes anything, and ends at once when
// `done` closes first. Call it from a single-threaded process: the child
// allocates, locks and starts threads. Its pid, or -1.
pid_t supervisor_spawn(int listener, int first_conn, int sock, int done, int alive,
                       const client_conn* conn, bool unknown_is_real, bool debug);
