// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon as one object: its settings, its table and read table, what
// persistence keeps, its IPC objects, its receive loop, its replies and the
// calls through which it reaches the system; and its life cycle.
#pragma once

#include "daemon/channels.h"
#include "daemon/replies.h"
#include "daemon/serve.h"
#include "daemon/shutdown.h"
#include "daemon/signals.h"
#include "db/db.h"
#include "db/published.h"
#include "persist/persist.h"
#include "settings/settings.h"
#include "settings/system.h"

struct daemon_state {
  const system_calls* sys = &real_system;
  daemon_settings settings;
  db table;
  published pub;
  persist_state persist;
  channels ch;
  serve_state loop;
  replies_store replies;
  signal_window signals{};
};

// The whole daemon: start-up, then the receive loop. Returns the exit status
// when it does not end the process itself.
int daemon_main(int argc, char** argv);
