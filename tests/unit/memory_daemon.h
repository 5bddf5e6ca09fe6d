// SPDX-License-Identifier: GPL-2.0-or-later
// The real daemon in this process: its dispatch and handlers over the real
// table, behind a seam whose reply queue is a variable, so that a test hands
// it a request and reads the reply without queues, files or a second process.
#pragma once

#include "daemon/daemon.h"
#include "ipc/ipc_msg.h"

// Hands `m` to the daemon as a received request of the full record; the
// reply, when the request is answered, is left in `m`. Returns whether one
// was sent.
bool memory_daemon_handle(ipc_msg* m);

// The daemon itself, for a test that looks at its state.
daemon_state& memory_daemon();

// Erases every entry of the table, releasing them.
void memory_daemon_empty();
