// SPDX-License-Identifier: GPL-2.0-or-later
// Raw sends and receives, for tests that need malformed records or look at
// the reply queue themselves.
#include <errno.h>
#include <sys/msg.h>

#include "client/internal.h"
#include "client/testing.h"

int client_send_raw(const client_conn* c, const void* msg, size_t len, int timeout_ms) {
  return send_payload(c->req_queue, msg, len, timeout_ms);
}

long client_recv_of_type(const client_conn* c, ipc_msg* m, long type, int timeout_ms) {
  poller p = poll_start(timeout_ms);
  for (;;) {
    ssize_t n = msgrcv(c->reply_queue, m, IPC_REPLY_PAYLOAD, type, IPC_NOWAIT | MSG_NOERROR);
    if (n >= 0) return n;
    int e = errno;
    if (e != ENOMSG && e != EINTR) return -e;
    if (!poll_wait(&p)) return -ENOMSG;
  }
}

long client_recv_any(const client_conn* c, ipc_msg* m, int timeout_ms) {
  return client_recv_of_type(c, m, 0, timeout_ms);
}

