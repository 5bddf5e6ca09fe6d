// SPDX-License-Identifier: GPL-2.0-or-later
// An in-process daemon over an in-memory seam (see memory_daemon.h).
#include "memory_daemon.h"

#include <errno.h>
#include <string.h>
#include <sys/msg.h>

#include <vector>

#include "db/db.h"

namespace {

ipc_msg reply;
bool replied;

// The reply queue: one reply per request, kept for the caller.
int queue_send(int, const void* msg, size_t size, int) {
  memset(&reply, 0, sizeof reply);
  memcpy(&reply, msg, sizeof(long) + size);
  replied = true;
  return 0;
}

// Nothing ever waits in the queues.
ssize_t queue_receive(int, void*, size_t, long, int) {
  errno = ENOMSG;
  return -1;
}

int queue_control(int, int, msqid_ds* ds) {
  if (ds) memset(ds, 0, sizeof *ds);
  return 0;
}

system_calls memory_system() {
  system_calls s = real_system;
  s.msgsnd = queue_send;
  s.msgrcv = queue_receive;
  s.msgctl = queue_control;
  return s;
}

const system_calls MEMORY_SYSTEM = memory_system();

daemon_state& make() {
  static daemon_state d;
  d.sys = &MEMORY_SYSTEM;
  return d;
}

}  // namespace

daemon_state& memory_daemon() {
  static daemon_state& d = make();
  return d;
}

bool memory_daemon_handle(ipc_msg* m) {
  daemon_state& d = memory_daemon();
  unsigned char* area = d.loop.area.bytes;
  memcpy(area, m, sizeof *m);
  replied = false;
  handle_received(d, area, static_cast<long>(IPC_REPLY_PAYLOAD));
  if (replied) *m = reply;
  return replied;
}

void memory_daemon_empty() {
  db& t = memory_daemon().table;
  std::vector<db_entry*> all;
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) all.push_back(e);
  for (db_entry* e : all) db_erase(t, e);
}
