// The IPC objects the daemon serves, set during start-up and read by the
// loop, the replies and the shutdown.
#pragma once

#include <cstdint>

extern int32_t msg_key;
extern int req_queue;
extern int reply_queue;
extern int sem_id;

// Removes the three IPC objects (identifiers of -1 are harmless).
void remove_ipc_objects();
