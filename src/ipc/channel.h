// The receive loop, dispatch by operation code, and replies.
#pragma once

#include <sys/types.h>

#include "ipc/ipc_msg.h"

using handler_fn = void (*)(ipc_msg& msg);

// Indexed by op; null slots are dropped without a reply.
extern const handler_fn dispatch_table[OP_COUNT];

// Handles one received message of `len` payload bytes in `area` (room for
// IPC_RECV_AREA bytes): zero-fills what the request did not send, resets
// origin, dispatches. Shared by the loop and the in-process fuzzer.
void handle_received(unsigned char* area, long len);

// Receives the next request from `queue` into `into` (room for
// IPC_RECV_AREA bytes), waiting as long as it takes; msgrcv's result.
ssize_t receive_request(int queue, void* into);

// Serves requests until a receive fails for good; runs cleanup(-1) and returns.
void get_msg();

// When set, replies go to this function instead of the reply queue (the
// in-process fuzzer counts them).
extern void (*send_reply_hook)(ipc_msg& msg);

// Sends msg back on the reply queue with mtype 1, repeating interrupted sends.
void send_reply(ipc_msg& msg);
