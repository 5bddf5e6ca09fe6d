// SPDX-License-Identifier: GPL-2.0-or-later
// The receive loop, dispatch by operation code, and replies.
#pragma once

#include <sys/types.h>

#include "ipc/ipc_msg.h"

// A handler works in place on the received record; one whose request is
// answered leaves the reply in it, and the loop sends it.
using handler_fn = void (*)(ipc_msg& msg);

struct dispatch_slot {
  handler_fn handle;  // null: the request is dropped without a reply
  bool replies;       // the record is sent back once handled
};

// OP_FETCH: sends again the stored replies of the request's asker.
void process_fetch(ipc_msg& msg);

// Indexed by op.
extern const dispatch_slot dispatch_table[OP_COUNT];

// Handles one received message of `len` payload bytes in `area` (room for
// IPC_RECV_AREA bytes): zero-fills what the request did not send, resets
// origin, dispatches. Shared by the loop and the in-process fuzzer.
void handle_received(unsigned char* area, long len);

// Receives the next request from `queue` into `into` (room for
// IPC_RECV_AREA bytes), waiting as long as it takes; msgrcv's result.
ssize_t receive_request(int queue, void* into);

// Serves requests until a receive fails for good, then returns.
void serve_requests();

// When set, replies go to this function instead of the reply queue (the
// in-process fuzzer counts them).
extern void (*send_reply_hook)(ipc_msg& msg);

// Sends msg back on the reply queue: to its asker when the request named
// one (see ipc/ipc_msg.h), otherwise with mtype 1, repeating interrupted sends.
void send_reply(ipc_msg& msg);
