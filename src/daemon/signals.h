// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's signals: which do what, and the window in which their work
// may run (signals.cc says why that is safe).
#pragma once

// Installs the dispositions of signals 1 to 64.
void install_signal_dispositions();

// Marks the window around a blocking receive or send, the only place where a
// signal's work may run at once; signals_open() first does the work of
// signals that arrived outside it. Around a receive, `received` is the
// receive area's mtype word, 0 until a message has arrived: a shutdown that
// finds a message there waits until it has been handled.
void signals_open(const volatile long* received = nullptr);
void signals_close();
