// SPDX-License-Identifier: GPL-2.0-or-later
// The receive loop, dispatch by operation code, and replies.
#pragma once

#include <sys/types.h>

#include "ipc/ipc_msg.h"
#include "db/db.h"
#include "settings/settings.h"

struct daemon_state;

// A handler works in place on the received record; one whose request is
// answered leaves the reply in it, and the loop sends it. A request about
// the daemon itself (OP_FETCH) takes the daemon instead.
using handler_fn = void (*)(db& t, const daemon_settings& s, ipc_msg& msg);
using daemon_handler_fn = void (*)(daemon_state& d, ipc_msg& msg);

struct dispatch_slot {
  handler_fn handle;          // null (and no daemon_handle): dropped without a reply
  daemon_handler_fn daemon_handle;
  bool replies;               // the record is sent back once handled
};

// OP_FETCH: sends again the stored replies of the request's asker.
void process_fetch(daemon_state& d, ipc_msg& msg);

// Indexed by op.
extern const dispatch_slot dispatch_table[OP_COUNT];

// The one receive area: a record plus room for the longest payload a receive
// may deliver.
struct alignas(8) recv_area {
  unsigned char bytes[IPC_RECV_AREA];
};

// What the loop keeps between requests.
struct serve_state {
  recv_area area;
  int one_way_run = 0;
  int since_sleep = -1;    // requests taken since the last sleep; -1: none yet
  long current_asker = 0;  // of the request being handled (0: it named none)
};

// Handles one received message of `len` payload bytes in `area` (room for
// IPC_RECV_AREA bytes): zero-fills what the request did not send, resets
// origin, dispatches. Shared by the loop and the in-process tests and fuzzer.
void handle_received(daemon_state& d, unsigned char* area, long len);

// Receives the next request from the request queue into `into` (room for
// IPC_RECV_AREA bytes), waiting as long as it takes; msgrcv's result.
ssize_t receive_request(daemon_state& d, void* into);

// Serves requests until a receive fails for good, then returns.
void serve_requests(daemon_state& d);

// Sends msg back on the reply queue: to its asker when the request named
// one (see ipc/ipc_msg.h), otherwise with mtype 1, repeating interrupted sends.
void send_reply(daemon_state& d, ipc_msg& msg);
