// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's signals: which do what, and the window in which their work
// may run (signals.cc says why that is safe).
#pragma once

#include <signal.h>

struct daemon_state;

// What the handlers and the loop tell each other about the window.
struct signal_window {
  volatile sig_atomic_t open;
  const volatile long* received;  // the receive area's mtype, or null
  volatile sig_atomic_t pending_save;
  volatile sig_atomic_t pending_dump;
  volatile sig_atomic_t pending_shutdown;  // the signal number, 0 for none
};

// Installs the dispositions of signals 1 to 64, whose handlers act on `d`
// from then on: the one daemon that a signal reaches.
void install_signal_dispositions(daemon_state& d);

// Marks the window around a blocking receive or send, the only place where a
// signal's work may run at once; signals_open() first does the work of
// signals that arrived outside it. Around a receive, `received` is the
// receive area's mtype word, 0 until a message has arrived: a shutdown that
// finds a message there waits until it has been handled.
void signals_open(daemon_state& d, const volatile long* received = nullptr);
void signals_close(daemon_state& d);
