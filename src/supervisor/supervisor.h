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

#include <stdint.h>

#include "client/client.h"

// A fresh random cookie.
uint64_t syscall_cookie();

// In the command's process, just before exec: sets no_new_privs and installs
// the filter. Returns the listener descriptor, or -1 with errno.
int syscall_filter_install(uint64_t cookie);

// Starts the supervisor thread on `listener`, talking to the daemon through
// `conn` with the settings of the run's variables (TARNWICK_TIMEOUT_MS,
// TARNWICK_FAST_PATH, as the library honours them). It runs until every
// process under the filter is gone. False when the thread could not be
// started.
bool supervisor_start(int listener, const client_conn* conn, bool unknown_is_real, bool debug);
