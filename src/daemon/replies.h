// SPDX-License-Identifier: GPL-2.0-or-later
// Typed replies (see ipc/ipc_msg.h): sent with their asker as the message
// type, never blocking the daemon; replies that lie uncollected, or that
// must make room in a full queue, move into the daemon's own store, from
// which their asker fetches them (OP_FETCH).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "ipc/ipc_msg.h"

// Sends msg to `asker` with the payload that its operation needs.
void replies_send_typed(ipc_msg& msg, long asker);

// Makes room in a full reply queue by moving its oldest typed reply into the
// store; false when the queue holds no typed reply to move.
bool replies_make_room();

// The handler of OP_FETCH from `asker`: sends again what the store holds
// for it.
void replies_fetch(long asker);

// Whether typed replies may lie in the queue: the loop then looks at the
// queue from time to time while it waits for requests (replies_idle_step)
// instead of blocking.
bool replies_outstanding();

// One look at the reply queue while idle (one msgctl while nothing is old
// enough to move): a typed reply still there since a look a while ago has
// not been collected and moves to the store. False once no typed reply is
// left in the queue.
bool replies_idle_step(int64_t now);

// An asker dropped a reply of its type that did not answer its request.
void replies_note_mismatch();

// Counters for --debug and tests: replies moved into the store, sent again
// from it, dropped from a full store, and refused by their askers.
struct replies_counts {
  uint64_t moved, fetched, dropped, mismatched;
  uint32_t held;
};
replies_counts replies_stats();
