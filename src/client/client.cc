#include "client/client.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waiting without a timed receive: msgrcv and msgsnd have no timeout, and a
// daemon killed with SIGKILL leaves its queues behind, so a blocking call
// could hang for ever. We poll without blocking: spin (yielding the CPU) for
// the length of a normal round trip, then sleep in growing steps. Returns
// false once the deadline has passed.
struct poller {
  int64_t start;
  int64_t deadline;
  int64_t sleep_ns;
};

poller poll_start(int timeout_ms) {
  int64_t t = now_ns();
  return poller{t, t + static_cast<int64_t>(timeout_ms) * 1000000, 0};
}

constexpr int64_t SPIN_NS = 200 * 1000;
constexpr int64_t MAX_SLEEP_NS = 2 * 1000 * 1000;

bool poll_wait(poller* p) {
  int64_t t = now_ns();
  if (t >= p->deadline) return false;
  if (t - p->start < SPIN_NS) {
    sched_yield();
    return true;
  }
  p->sleep_ns = p->sleep_ns ? p->sleep_ns * 2 : 20 * 1000;
  if (p->sleep_ns > MAX_SLEEP_NS) p->sleep_ns = MAX_SLEEP_NS;
  int64_t left = p->deadline - t;
  int64_t d = p->sleep_ns < left ? p->sleep_ns : left;
  timespec ts{static_cast<time_t>(d / 1000000000), static_cast<long>(d % 1000000000)};
  nanosleep(&ts, nullptr);
  return true;
}

int send_payload(int queue, const void* msg, size_t len, int timeout_ms) {
  poller p = poll_start(timeout_ms);
  for (;;) {
    if (msgsnd(queue, msg, len, IPC_NOWAIT) == 0) return 0;
    int e = errno;
    if (e != EAGAIN && e != EINTR) return e;
    if (!poll_wait(&p)) return ETIMEDOUT;
  }
}

int sem_change(int sem_id, short delta, int timeout_ms) {
  sembuf op{0, delta, SEM_UNDO};
  int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
  for (;;) {
    int64_t left = deadline - now_ns();
    if (left <= 0) return ETIMEDOUT;
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    if (semtimedop(sem_id, &op, 1, &ts) == 0) return 0;
    if (errno == EAGAIN) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Repeats a wait of `check_ms` while the daemon is alive, when `patient`.
template <typename Wait>
int wait_while_alive(const client_conn* c, bool patient, int check_ms, Wait wait) {
  for (;;) {
    int e = wait(check_ms);
    if (e != ETIMEDOUT || !patient || !client_daemon_alive(c)) return e;
  }
}

int call(const client_conn* c, ipc_msg* m, int timeout_ms, bool patient) {
  if (m->mtype <= 0) m->mtype = 1;
  client_stamp(m);
  int err = wait_while_alive(c, patient, timeout_ms,
                             [&](int ms) { return sem_change(c->sem_id, -1, ms); });
  if (err) return err;
  err = wait_while_alive(c, patient, timeout_ms, [&](int ms) {
    return send_payload(c->req_queue, m, IPC_REPLY_PAYLOAD, ms);
  });
  if (!err) {
    ipc_msg reply;
    err = wait_while_alive(c, patient, timeout_ms, [&](int ms) {
      int64_t deadline = now_ns() + static_cast<int64_t>(ms) * 1000000;
      for (;;) {
        int left_ms = static_cast<int>((deadline - now_ns()) / 1000000);
        long n = client_recv_any(c, &reply, left_ms > 0 ? left_ms : 0);
        if (n < 0) return n == -ENOMSG ? ETIMEDOUT : static_cast<int>(-n);
        // A reply meant for a client that gave up or died: drop it.
        if (reply.opaque[0] != m->opaque[0] || reply.opaque[1] != m->opaque[1]) continue;
        memcpy(m, &reply, sizeof reply);
        return 0;
      }
    });
  }
  // Release even after a failure; a removed set makes this fail harmlessly.
  sembuf up{0, 1, SEM_UNDO};
  while (semop(c->sem_id, &up, 1) < 0 && errno == EINTR) {
  }
  return err;
}

int send(const client_conn* c, ipc_msg* m, int timeout_ms, bool patient) {
  if (m->mtype <= 0) m->mtype = 1;  // the queue refuses other types
  client_stamp(m);
  return wait_while_alive(c, patient, timeout_ms, [&](int ms) {
    return send_payload(c->req_queue, m, IPC_REPLY_PAYLOAD, ms);
  });
}

uint32_t next_serial() {
  static uint32_t serial;
  return __atomic_add_fetch(&serial, 1, __ATOMIC_RELAXED);
}

}  // namespace

bool client_ipc_owned(const struct ipc_perm* perm, uid_t uid) {
  return perm->cuid == uid && perm->uid == uid && (perm->mode & 0777) == 0600;
}

unsigned long client_syscall_cookie;

// With the cookie, a system-call filter of a --syscalls run lets the call
// through to the kernel: this is the real id, never the invented one.
uid_t client_real_uid() {
  return static_cast<uid_t>(syscall(SYS_getuid, 0, 0, 0, 0, 0, client_syscall_cookie));
}

namespace {

// Looked up by identifier, the objects cannot be swapped under us: one
// removed and made again by someone else has a new identifier.
int queue_owned(int id, uid_t uid) {
  msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) < 0) return errno;
  return client_ipc_owned(&ds.msg_perm, uid) ? 0 : EPERM;
}

int sem_owned(int id, uid_t uid) {
  semid_ds ds;
  union {
    int val;
    semid_ds* buf;
  } arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) < 0) return errno;
  return client_ipc_owned(&ds.sem_perm, uid) ? 0 : EPERM;
}

}  // namespace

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
  // Key 0 is IPC_PRIVATE: a lookup there would make a fresh, unserved object.
  if (key == IPC_PRIVATE || reply_key_of(key) == IPC_PRIVATE || sem_key_of(key) == IPC_PRIVATE)
    return EINVAL;
  int q = msgget(key, 0);
  if (q < 0) return errno;
  if (int e = queue_owned(q, uid)) return e;
  int r = msgget(reply_key_of(key), 0);
  if (r < 0) return errno;
  if (int e = queue_owned(r, uid)) return e;
  int s = semget(sem_key_of(key), 1, 0);
  if (s < 0) return errno;
  if (int e = sem_owned(s, uid)) return e;
  c->req_queue = q;
  c->reply_queue = r;
  c->sem_id = s;
  return 0;
}

void client_stamp(ipc_msg* m) {
  m->opaque[0] = static_cast<uint32_t>(getpid());
  m->opaque[1] = next_serial();
}

int client_send(const client_conn* c, ipc_msg* m, int timeout_ms) {
  return send(c, m, timeout_ms, false);
}

int client_send_patient(const client_conn* c, ipc_msg* m, int check_ms) {
  return send(c, m, check_ms, true);
}

bool client_daemon_alive(const client_conn* c, bool unknown) {
  msqid_ds ds;
  if (msgctl(c->req_queue, IPC_STAT, &ds) < 0) return false;
  if (ds.msg_lrpid <= 0) return unknown;
  return kill(ds.msg_lrpid, 0) == 0 || errno == EPERM;
}

int client_send_raw(const client_conn* c, const void* msg, size_t len, int timeout_ms) {
  return send_payload(c->req_queue, msg, len, timeout_ms);
}

long client_recv_any(const client_conn* c, ipc_msg* m, int timeout_ms) {
  poller p = poll_start(timeout_ms);
  for (;;) {
    ssize_t n = msgrcv(c->reply_queue, m, IPC_REPLY_PAYLOAD, 0, IPC_NOWAIT | MSG_NOERROR);
    if (n >= 0) return n;
    int e = errno;
    if (e != ENOMSG && e != EINTR) return -e;
    if (!poll_wait(&p)) return -ENOMSG;
  }
}

int client_call(const client_conn* c, ipc_msg* m, int timeout_ms) {
  return call(c, m, timeout_ms, false);
}

int client_call_patient(const client_conn* c, ipc_msg* m, int check_ms) {
  return call(c, m, check_ms, true);
}
