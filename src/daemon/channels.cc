// The IPC objects of the daemon's key, and their removal.
#include "daemon/channels.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>

#include "db/published.h"

int32_t msg_key = 0;
int req_queue = -1;
int reply_queue = -1;
int sem_id = -1;

void remove_ipc_objects() {
  msgctl(req_queue, IPC_RMID, nullptr);
  msgctl(reply_queue, IPC_RMID, nullptr);
  semctl(sem_id, 0, IPC_RMID);
  published_remove();
}
