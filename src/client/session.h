// SPDX-License-Identifier: GPL-2.0-or-later
// A front end's session with the environment's daemon: the settings that
// the run's variables give, the two exchanges with their timeout and the
// fast path, the liveness throttle of one-way sends, and the latch that
// makes every call after the daemon's loss fail at once with a message.
// The preload library keeps one per process and the system-call supervisor
// one for the wrapper, so both honour the same settings the same way. C
// library only.
#pragma once

#include <stdint.h>

#include "client/client.h"

struct client_settings {
  int32_t key = 0;
  bool key_valid = false;        // TARNWICKKEY is a decimal 32-bit key
  int timeout_ms = 10000;        // TARNWICK_TIMEOUT_MS
  bool unknown_is_real = false;  // TARNWICK_UNKNOWN_IS_REAL
  bool fast_path = true;         // TARNWICK_FAST_PATH (0: every query a round trip)
};

// The settings from the run's variables, looked up with `lookup` (getenv,
// or the library's reader of the initial environment).
client_settings client_settings_read(const char* (*lookup)(const char* name));

enum class session_state : int { open = 0, lost = 1 };

struct client_session {
  client_settings settings;
  const char* who = "libtarnwick";  // names the front end in messages
  bool report_once = false;         // the supervisor says it once, the library at every call
  int state = static_cast<int>(session_state::open);
  int dead_reason = 0;
  int reported = 0;
  int64_t last_liveness = 0;
};

// Marks the daemon as lost for the session and reports `err` for the call
// `fn`. Returns -EIO.
long session_fail(client_session* s, const char* fn, int err);
// -EIO (with the message) once the daemon is lost, else 0.
long session_check(client_session* s, const char* fn);

// A round trip (a query the read table proves current needs none, unless
// the fast path is off). 0 or -EIO.
long session_call(client_session* s, const client_conn* c, const char* fn, ipc_msg* m);
// A one-way update. 0 or -EIO.
long session_send(client_session* s, const client_conn* c, const char* fn, ipc_msg* m);
// A query from the read table alone: false when it must be a round trip.
bool session_table_query(client_session* s, const client_conn* c, ipc_msg* m);
// The same, false at once while an update is still on its way to the table.
bool session_table_query_now(client_session* s, const client_conn* c, ipc_msg* m);
// The HINT_* bits of records that may exist; all where the fast path is off.
uint32_t session_table_hints(client_session* s, const client_conn* c);
