// SPDX-License-Identifier: GPL-2.0-or-later
// The IPC objects the daemon serves, set during start-up and read by the
// loop, the replies and the shutdown.
#pragma once

#include <cstdint>

struct channels {
  int32_t key = 0;  // 0 until one is given or drawn
  int req_queue = -1;
  int reply_queue = -1;
  int sem_id = -1;
  bool seeded = false;  // the generator of random keys (draw_random_key)
};

struct published;

// Removes the three IPC objects and the read table (identifiers of -1 are
// harmless).
void remove_ipc_objects(const channels& ch, published& pub);
