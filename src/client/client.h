// SPDX-License-Identifier: GPL-2.0-or-later
// A small client of the daemon: opens the queues and the semaphore of a key,
// sends one-way requests, and makes request/reply exchanges with a deadline,
// each reply addressed to its asker. It uses only the C library, so that the preload
// library can build on it without pulling in the C++ runtime.
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstdint>

#include "ipc/ipc_msg.h"

struct shared_header;

struct client_conn {
  int32_t key;
  int req_queue;    // -1 while not open
  int reply_queue;  // -1 while not open
  int sem_id;       // -1 while not open
  shared_header* shared = nullptr;  // the daemon's read table, when there is one
  int shm_id = -1;                  // its identifier
};

// For a caller that removes the objects of a daemon that died: marks its
// read table dead, so that no attached process trusts it, and removes it.
void client_remove_table(const client_conn* c);

// Whether an IPC object may be trusted as a daemon's of user `uid`: created
// by and owned by that user, with the permission bits exactly 0600 (state
// bits above them, such as a segment's SHM_DEST, are not permissions). Any
// other object on our key is a neighbour's, who would read every request and
// answer what it likes.
bool client_ipc_owned(const struct ipc_perm* perm, uid_t uid);
// The same check of the message queue or the semaphore set with identifier
// `id`: 0, EPERM for one that fails it, or the errno of a failed look.
int client_queue_owned(int id, uid_t uid);
int client_sem_owned(int id, uid_t uid);

// This process's id, asked of the kernel once and again in every fork child
// (its page is wiped there, whether or not the C library's fork handlers
// ran). A vfork child shares its parent's memory and gets the parent's id:
// a caller that must tell the two apart asks the kernel itself.
long client_pid();

// The real user id, from the kernel: the preload library answers getuid()
// with the invented one.
uid_t client_real_uid();

// Attaches to the objects of `key` (never creates them), and to the daemon's
// read table when it is there and passes the same check. Returns 0, or an
// errno value: ENOENT when no daemon runs on that key, EPERM when an object
// of the key is not our own user's with mode 0600 (client_ipc_owned), EACCES
// when another user's object does not even let us look.
int client_open(client_conn* c, int32_t key);
// What client_open's EPERM and EACCES mean, for messages; null for others.
const char* client_open_refusal(int err);
// Answers a stat, getxattr or listxattr request from the read table as the
// daemon would, without a round trip, when the table proves its answer
// current (see ipc/shared_table.h); *m then holds the reply. False: take the
// round trip.
bool client_read_table(const client_conn* c, ipc_msg* m);
// The same without waiting: false at once while an update is still on its
// way to the table (the answer then needs the daemon, or the wait).
bool client_read_table_now(const client_conn* c, ipc_msg* m);
// The HINT_* bits of records that may exist (see ipc/shared_table.h):
// HINT_ALL where the table cannot say.
uint32_t client_table_hints(const client_conn* c);

// Sends a request that gets no reply (chown, chmod, mknod, unlink). Waits while
// the request queue is full, at most `timeout_ms`. Returns 0 or an errno value
// (ETIMEDOUT, EIDRM when the daemon's queues are gone, EINVAL...).
int client_send(const client_conn* c, ipc_msg* m, int timeout_ms);

// Sends a request and waits for its reply, which overwrites *m. The request
// names this thread's asker (see ipc/ipc_msg.h), so that the reply comes
// with the asker as its type and no other process can take it; `opaque` gets
// the asker's low word and a serial, and a reply whose serial, operation,
// device or inode is not the request's is dropped (and counted in the read
// table). No lock is taken: a client stopped or killed in an exchange holds
// nobody up. Returns 0 or an errno value; ETIMEDOUT when no reply came
// within `timeout_ms`.
int client_call(const client_conn* c, ipc_msg* m, int timeout_ms);

// Whether the daemon of `c` is there: its request queue exists and, with a
// read table, the table's life word says that the daemon holds it (which
// means the same in every pid namespace); without one, the last process
// that took a request from the queue is alive. Before the daemon has taken
// any request there is no telling: the answer is then `unknown`.
bool client_daemon_alive(const client_conn* c, bool unknown = false);

// client_send and client_call for long-lived callers: a wait that outlasts
// `check_ms` goes on for as long as client_daemon_alive says so, so that a
// busy daemon is no failure; ETIMEDOUT means the daemon is gone.
int client_send_patient(const client_conn* c, ipc_msg* m, int check_ms);
int client_call_patient(const client_conn* c, ipc_msg* m, int check_ms);

// Fills the opaque words with this thread's asker's low word and a fresh
// serial, as client_call does.
void client_stamp(ipc_msg* m);

// The cookie of a tarnwick --syscalls run (0 otherwise): the client's own
// system calls that must reach the kernel carry it as their sixth argument.
extern unsigned long client_syscall_cookie;
