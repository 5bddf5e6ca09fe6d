// SPDX-License-Identifier: GPL-2.0-or-later
// The IPC objects of the daemon's key, and their removal.
#include "daemon/channels.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>

#include "db/published.h"

void remove_ipc_objects(const channels& ch, published& pub) {
  msgctl(ch.req_queue, IPC_RMID, nullptr);
  msgctl(ch.reply_queue, IPC_RMID, nullptr);
  semctl(ch.sem_id, 0, IPC_RMID);
  published_remove(pub);
}
