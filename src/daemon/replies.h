// SPDX-License-Identifier: GPL-2.0-or-later
// Typed replies (see ipc/ipc_msg.h): sent with their asker as the message
// type, never blocking the daemon; replies that lie uncollected, or that
// must make room in a full queue, move into the daemon's own store, from
// which their asker fetches them (OP_FETCH).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "ipc/ipc_msg.h"

struct daemon_state;

// Counters for --debug and tests: replies moved into the store, sent again
// from it, dropped from a full store, and refused by their askers.
struct replies_counts {
  uint64_t moved, fetched, dropped, mismatched;
  uint32_t held;
};

// Messages looked at in one snapshot (a queue at the default limit holds at
// most 16384 / 52 of the shortest replies).
constexpr uint32_t REPLIES_SCAN_MAX = 512;

// What the daemon keeps of its replies: the store of uncollected ones and
// the last look at the queue.
struct replies_store {
  struct held_reply {
    uint32_t len;  // payload bytes
    ipc_msg msg;   // mtype is the asker
  };
  struct seen_reply {
    long type;
    uint32_t opaque[2];
  };
  held_reply* held = nullptr;  // made at the first reply that moves
  uint32_t held_first = 0, held_count = 0;
  seen_reply snapshot[REPLIES_SCAN_MAX];
  uint32_t snapshot_len = 0;
  int64_t snapshot_at = 0;
  bool outstanding = false;
  bool copy_works = true;
  replies_counts counts{};
};

// Sends msg to `asker` with the payload that its operation needs.
void replies_send_typed(daemon_state& d, ipc_msg& msg, long asker);

// Makes room in a full reply queue by moving its oldest typed reply into the
// store; false when the queue holds no typed reply to move.
bool replies_make_room(daemon_state& d);

// The handler of OP_FETCH from `asker`: sends again what the store holds
// for it.
void replies_fetch(daemon_state& d, long asker);

// Whether typed replies may lie in the queue: the loop then looks at the
// queue from time to time while it waits for requests (replies_idle_step)
// instead of blocking.
bool replies_outstanding(const daemon_state& d);

// One look at the reply queue while idle (one msgctl while nothing is old
// enough to move): a typed reply still there since a look a while ago has
// not been collected and moves to the store. False once no typed reply is
// left in the queue.
bool replies_idle_step(daemon_state& d, int64_t now);

// An asker dropped a reply of its type that did not answer its request.
void replies_note_mismatch(daemon_state& d);

replies_counts replies_stats(const daemon_state& d);
