// SPDX-License-Identifier: GPL-2.0-or-later
// Client calls that only the tests use: they reach past the exchanges to
// make malformed records, look at the reply queue themselves, stop a writer
// between its ticket and its send, or watch another user's daemon.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "client/client.h"

// The same for the objects of a daemon run by `uid` (tests watching a
// daemon started as another user).
int client_open_as(client_conn* c, int32_t key, uid_t uid);

// The two halves of a one-way send with a ticket, for tests that stop or
// kill a writer between them: begin takes the ticket and puts it into *m;
// end, after the send, says it was sent, and when the daemon voided the
// ticket meanwhile, makes the round trip that the update needs to be seen.
// client_send does both.
uint64_t client_ticket_begin(const client_conn* c, ipc_msg* m);
int client_ticket_end(const client_conn* c, uint64_t ticket, int timeout_ms);
// Between the two: puts the update *m (its ticket taken) beside its ticket,
// with a spin of `pause_us` between the copy and the commit, as
// client_send does where the daemon takes bodies. False when it must go on
// the queue after all (then send it and end the ticket).
bool client_ticket_body(const client_conn* c, uint64_t ticket, const ipc_msg* m, int pause_us,
                        int timeout_ms);

// Sends `len` raw payload bytes (after the mtype word) as one message, for
// tests that need malformed records. Returns 0 or an errno value.
int client_send_raw(const client_conn* c, const void* msg, size_t len, int timeout_ms);

// Waits for the next reply on the reply queue whatever its opaque words, up to
// `timeout_ms`. Returns the payload length, or -errno (-ENOMSG on timeout).
long client_recv_any(const client_conn* c, ipc_msg* m, int timeout_ms);
// The same for replies of one message type only (0: any), as a client that
// does not name an asker takes its type-1 replies and leaves the typed
// replies of others' askers alone.
long client_recv_of_type(const client_conn* c, ipc_msg* m, long type, int timeout_ms);

