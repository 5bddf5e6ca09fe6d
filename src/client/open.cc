// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a daemon's objects, only where they are this user's own, and
// telling whether the daemon still runs.
#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "client/client.h"
#include "client/testing.h"
#include "ipc/shared_table.h"


bool client_ipc_owned(const struct ipc_perm* perm, uid_t uid) {
  return perm->cuid == uid && perm->uid == uid && (perm->mode & 0777) == 0600;
}

unsigned long client_syscall_cookie;

// With the cookie, a system-call filter of a --syscalls run lets the call
// through to the kernel: this is the real id, never the invented one.
uid_t client_real_uid() {
  return static_cast<uid_t>(syscall(SYS_getuid, 0, 0, 0, 0, 0, client_syscall_cookie));
}

// Looked up by identifier, the objects cannot be swapped under us: one
// removed and made again by someone else has a new identifier.
int client_queue_owned(int id, uid_t uid) {
  msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) < 0) return errno;
  return client_ipc_owned(&ds.msg_perm, uid) ? 0 : EPERM;
}

int client_sem_owned(int id, uid_t uid) {
  semid_ds ds;
  union {
    int val;
    semid_ds* buf;
  } arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) < 0) return errno;
  return client_ipc_owned(&ds.sem_perm, uid) ? 0 : EPERM;
}

namespace {

// The daemon's read table of `key`, when it is there and this user's.
shared_header* attach_table(int32_t key, uid_t uid, int* id_out) {
  int32_t k = shared_key_of(key);
  if (k == IPC_PRIVATE) return nullptr;
  int id = shmget(k, 0, 0);
  if (id < 0) return nullptr;
  *id_out = id;
  shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) < 0 || !client_ipc_owned(&ds.shm_perm, uid) ||
      ds.shm_segsz < sizeof(shared_header))
    return nullptr;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return nullptr;
  shared_header* h = static_cast<shared_header*>(p);
  if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != SHARED_MAGIC ||
      h->version != SHARED_VERSION || h->size != ds.shm_segsz ||
      shared_size_for(h->max_slots) != h->size) {
    shmdt(p);
    return nullptr;
  }
  return h;
}

}  // namespace

void client_remove_table(const client_conn* c) {
  if (!c->shared) return;
  __atomic_store_n(&c->shared->state, SHARED_DEAD, __ATOMIC_RELEASE);
  shmctl(c->shm_id, IPC_RMID, nullptr);
}


const char* client_open_refusal(int err) {
  if (err == EPERM)
    return "its IPC objects are not this user's own with mode 0600 (another user's, or open "
           "to others): refused";
  if (err == EACCES) return "its IPC objects belong to another user: refused";
  return nullptr;
}

int client_open(client_conn* c, int32_t key) { return client_open_as(c, key, client_real_uid()); }

int client_open_as(client_conn* c, int32_t key, uid_t uid) {
  c->key = key;
  c->req_queue = c->reply_queue = c->sem_id = -1;
  c->shared = nullptr;
  c->shm_id = -1;
  // Key 0 is IPC_PRIVATE: a lookup there would make a fresh, unserved object.
  if (key == IPC_PRIVATE || reply_key_of(key) == IPC_PRIVATE || sem_key_of(key) == IPC_PRIVATE)
    return EINVAL;
  int q = msgget(key, 0);
  if (q < 0) return errno;
  if (int e = client_queue_owned(q, uid)) return e;
  int r = msgget(reply_key_of(key), 0);
  if (r < 0) return errno;
  if (int e = client_queue_owned(r, uid)) return e;
  int s = semget(sem_key_of(key), 1, 0);
  if (s < 0) return errno;
  if (int e = client_sem_owned(s, uid)) return e;
  c->req_queue = q;
  c->reply_queue = r;
  c->sem_id = s;
  c->shared = attach_table(key, uid, &c->shm_id);
  if (!c->shared) c->shm_id = -1;
  return 0;
}

bool client_daemon_alive(const client_conn* c, bool unknown) {
  msqid_ds ds;
  if (msgctl(c->req_queue, IPC_STAT, &ds) < 0) return false;
  // The table's life word holds in every pid namespace.
  if (const shared_header* h = c->shared) {
    if (int life = shared_daemon_life(h); life >= 0) return life == 1;
  }
  if (ds.msg_lrpid <= 0) return unknown;
  // The table knows the daemon's start time, which tells it from a process
  // that got its number after it died.
  const shared_header* h = c->shared;
  if (h && static_cast<uint32_t>(ds.msg_lrpid) == h->daemon_pid) return shared_daemon_runs(h);
  return kill(ds.msg_lrpid, 0) == 0 || errno == EPERM;
}

