// SPDX-License-Identifier: GPL-2.0-or-later
// What the parts of the client share: waiting with a deadline, the asker of
// each thread, the round trip and the tickets. Not for use outside
// src/client/.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "client/client.h"

// Waiting without a timed receive: msgrcv and msgsnd have no timeout, and a
// daemon killed with SIGKILL leaves its queues behind, so a blocking call
// could hang for ever. We poll without blocking: spin (yielding the CPU) for
// the length of a normal round trip, then sleep in growing steps.
struct poller {
  int64_t start;
  int64_t deadline;
  int64_t sleep_ns;
};
constexpr int64_t POLL_SPIN_NS = 200 * 1000;
poller poll_start(int timeout_ms);
// False once the deadline has passed.
bool poll_wait(poller* p);

// Sends `len` payload bytes, waiting while the queue is full, at most
// `timeout_ms`. 0 or an errno value.
int send_payload(int queue, const void* msg, size_t len, int timeout_ms);

// Repeats a wait of `check_ms` while the daemon is alive, when `patient`.
template <typename Wait>
int wait_while_alive(const client_conn* c, bool patient, int check_ms, Wait wait) {
  for (;;) {
    int e = wait(check_ms);
    if (e != ETIMEDOUT || !patient || !client_daemon_alive(c)) return e;
  }
}

// This thread's asker (see ipc/ipc_msg.h), drawn anew in every thread and
// every fork child, and its next serial.
long client_asker();
uint32_t client_next_serial();

// A round trip of *m, and a one-way send.
int client_round_trip(const client_conn* c, ipc_msg* m, int timeout_ms, bool patient);
int client_one_way(const client_conn* c, ipc_msg* m, int timeout_ms, bool patient);

// Tickets (see ipc/shared_table.h): taken into a one-way request before its
// send, settled after it.
constexpr uint64_t NO_TICKET = UINT64_MAX;
uint64_t ticket_begin(const client_conn* c, ipc_msg* m);
// Whether every ticket from `from` up to `to` is about a file other than
// (dev, ino), as its writer said (see ipc/shared_table.h, 7): the updates
// still on their way then cannot change what the table says of that file.
// False for a range longer than TICKETS_LOOKED_AT: then wait.
constexpr uint64_t TICKETS_LOOKED_AT = 256;
struct shared_header;
bool tickets_elsewhere(const shared_header* h, uint64_t from, uint64_t to, uint64_t dev, uint64_t ino);
int ticket_end(const client_conn* c, uint64_t ticket, int timeout_ms, bool patient);

// Bodies (see ipc/shared_table.h, 8): whether the daemon takes them, and
// the update `q` in short, of ticket k, put beside its ticket and committed
// (the daemon woken where it sleeps). False when it must go on the queue.
bool bodies_offered(const shared_header* h);
// `pause_ns`: a spin between the body's copy and its commit, for tests that
// stop a writer there.
bool body_put(const client_conn* c, uint64_t k, const ipc_msg& q, int timeout_ms, int64_t pause_ns = 0);
