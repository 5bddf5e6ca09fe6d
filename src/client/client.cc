#include "client/client.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/random.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "ipc/shared_table.h"
#include "ipc/clock.h"
#include "ipc/mix.h"

namespace {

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
  int64_t t = monotonic_ns();
  return poller{t, t + static_cast<int64_t>(timeout_ms) * 1000000, 0};
}

constexpr int64_t SPIN_NS = 200 * 1000;
constexpr int64_t MAX_SLEEP_NS = 2 * 1000 * 1000;

bool poll_wait(poller* p) {
  int64_t t = monotonic_ns();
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

// Repeats a wait of `check_ms` while the daemon is alive, when `patient`.
template <typename Wait>
int wait_while_alive(const client_conn* c, bool patient, int check_ms, Wait wait) {
  for (;;) {
    int e = wait(check_ms);
    if (e != ETIMEDOUT || !patient || !client_daemon_alive(c)) return e;
  }
}

// ---- who asks
//
// Every thread that makes round trips has an asker of its own (see
// ipc/ipc_msg.h). A fork child must not keep its parent's: the process's
// generation lives in a page that the kernel wipes in every child made
// without shared memory (MADV_WIPEONFORK), whether or not the C library's
// fork handlers ran, and a thread whose generation is not the process's
// draws a new asker. A vfork child shares the memory and the thread's asker
// with its parent, which waits meanwhile; its serials go on from the
// parent's, so a reply left behind by a vfork child that died in its call
// is told from the parent's own by the serial.
struct asker_page {
  uint64_t generation;
};
asker_page* process_page;
asker_page fallback_page;  // where the page cannot be had: reset by a fork handler
int fallback_atfork;

__thread long thread_asker __attribute__((tls_model("initial-exec")));
__thread uint64_t thread_generation __attribute__((tls_model("initial-exec")));
__thread uint32_t thread_serial __attribute__((tls_model("initial-exec")));

uint64_t draw64() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v) && v) return v;
  // No entropy yet (early boot): the clock, the thread and an address.
  v = static_cast<uint64_t>(monotonic_ns()) ^ static_cast<uint64_t>(syscall(SYS_gettid)) << 40 ^
      reinterpret_cast<uintptr_t>(&v);
  return mix64(v) | 1;
}

void fallback_child() { fallback_page.generation = 0; }

asker_page* page() {
  asker_page* p = __atomic_load_n(&process_page, __ATOMIC_ACQUIRE);
  if (p) return p;
  void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  asker_page* fresh = nullptr;
  if (m != MAP_FAILED) {
    if (madvise(m, 4096, MADV_WIPEONFORK) == 0) {
      fresh = static_cast<asker_page*>(m);
    } else {
      munmap(m, 4096);
    }
  }
  if (!fresh) {
    if (!__atomic_exchange_n(&fallback_atfork, 1, __ATOMIC_ACQ_REL))
      pthread_atfork(nullptr, nullptr, fallback_child);
    fresh = &fallback_page;
  }
  asker_page* expected = nullptr;
  if (!__atomic_compare_exchange_n(&process_page, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    if (fresh != &fallback_page) munmap(fresh, 4096);
    return expected;
  }
  return fresh;
}

long my_asker() {
  asker_page* p = page();
  uint64_t g = __atomic_load_n(&p->generation, __ATOMIC_ACQUIRE);
  if (!g) {
    uint64_t fresh = draw64();
    if (!__atomic_compare_exchange_n(&p->generation, &g, fresh, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
      fresh = g;
    g = fresh;
  }
  if (thread_generation != g || thread_asker < ASKER_MIN) {
    long a = static_cast<long>(draw64() & 0x7fffffffffffffffull);
    if (a < ASKER_MIN) a += ASKER_MIN;
    thread_asker = a;
    thread_generation = g;
  }
  return thread_asker;
}

// ---- round trips

// Sends the request as its asker's: the asker as its type, the check beyond
// the record.
int send_asked(const client_conn* c, const ipc_msg* m, long asker, int timeout_ms) {
  asked_request q;
  memcpy(&q.msg, m, sizeof q.msg);
  q.msg.mtype = asker;
  q.check = static_cast<uint64_t>(asker) ^ ASKER_CHECK;
  return send_payload(c->req_queue, &q, IPC_ASK_PAYLOAD, timeout_ms);
}

// Whether a reply of our type answers this request: the same serial,
// operation and file. Anything else is a reply to an earlier call of this
// asker that gave up, or to a vfork child that died in its call.
bool answers(const ipc_msg& reply, const ipc_msg& request) {
  return reply.opaque[0] == request.opaque[0] && reply.opaque[1] == request.opaque[1] &&
         reply.op == request.op && reply.st.dev == request.st.dev &&
         reply.st.ino == request.st.ino;
}

// A wait that has lasted this long asks the daemon for the reply again (it
// may have moved it into its store: see daemon/replies.h), then again at
// growing gaps.
constexpr int64_t FETCH_FIRST_NS = 250 * 1000 * 1000;
constexpr int64_t FETCH_MAX_GAP_NS = 2000 * 1000 * 1000;

// Waits for the reply to *m, which carries our asker's type and nobody
// else's. Each `timeout_ms` without it, a patient caller looks whether the
// daemon still runs, and goes on waiting while it does.
int await_reply(const client_conn* c, ipc_msg* m, long asker, int timeout_ms, bool patient) {
  struct {
    ipc_msg msg;
    unsigned char spare[8];
  } reply;
  const shared_header* h = c->shared;
  int64_t start = monotonic_ns();
  int64_t next_fetch = start + FETCH_FIRST_NS, gap = FETCH_FIRST_NS;
  poller p = poll_start(timeout_ms);
  uint64_t seen = UINT64_MAX;
  const uint64_t* bell = h ? &h->reply_bells[reply_bell_of(asker)] : nullptr;
  for (;;) {
    // With a table, the queue is read only after our bell rang since the
    // last look (or a sleep step has passed).
    uint64_t sent = bell ? __atomic_load_n(bell, __ATOMIC_ACQUIRE) : 0;
    ssize_t n = -1;
    errno = ENOMSG;
    if (!h || sent != seen || p.sleep_ns) {
      n = msgrcv(c->reply_queue, &reply, IPC_REPLY_PAYLOAD, asker, IPC_NOWAIT | MSG_NOERROR);
      if (n < 0 && errno == ENOMSG) seen = sent;
    }
    if (n >= 0) {
      if (static_cast<size_t>(n) >= typed_reply_payload(OP_STAT) && answers(reply.msg, *m)) {
        memcpy(m, &reply.msg, sizeof(long) + static_cast<size_t>(n));
        m->mtype = REPLY_MTYPE;
        m->origin = 0;
        return 0;
      }
      ipc_msg note;
      memset(&note, 0, sizeof note);
      note.op = OP_FETCH;
      note.xa_code = FETCH_MISMATCH;
      send_asked(c, &note, asker, 0);
      continue;
    }
    if (errno != ENOMSG && errno != EINTR) return errno;
    int64_t t = monotonic_ns();
    if (t >= next_fetch) {
      ipc_msg f;
      memset(&f, 0, sizeof f);
      f.op = OP_FETCH;
      send_asked(c, &f, asker, 0);
      next_fetch = t + gap;
      gap = gap * 2 < FETCH_MAX_GAP_NS ? gap * 2 : FETCH_MAX_GAP_NS;
    }
    if (!poll_wait(&p)) {
      if (!patient || !client_daemon_alive(c)) return ETIMEDOUT;
      p = poll_start(timeout_ms);
      p.start -= SPIN_NS;  // no spinning again: sleep in steps
    }
  }
}

int call(const client_conn* c, ipc_msg* m, int timeout_ms, bool patient) {
  long asker = my_asker();
  m->opaque[0] = static_cast<uint32_t>(asker);
  m->opaque[1] = ++thread_serial;
  int err = wait_while_alive(c, patient, timeout_ms,
                             [&](int ms) { return send_asked(c, m, asker, ms); });
  if (!err) err = await_reply(c, m, asker, timeout_ms, patient);
  return err;
}

constexpr uint64_t NO_TICKET = UINT64_MAX;
uint64_t ticket_begin(const client_conn* c, ipc_msg* m);
int ticket_end(const client_conn* c, uint64_t ticket, int timeout_ms, bool patient);

int send(const client_conn* c, ipc_msg* m, int timeout_ms, bool patient) {
  m->mtype = REPLY_MTYPE;  // one-way: no asker, and the queue refuses types below 1
  client_stamp(m);
  uint64_t ticket = ticket_begin(c, m);
  int e = wait_while_alive(c, patient, timeout_ms, [&](int ms) {
    return send_payload(c->req_queue, m, IPC_REPLY_PAYLOAD, ms);
  });
  // A ticket whose request never went out stays open: the daemon voids it.
  if (e || ticket == NO_TICKET) return e;
  return ticket_end(c, ticket, timeout_ms, patient);
}

// Tickets: see ipc/shared_table.h for why they make the table's answers
// current.
uint64_t ticket_begin(const client_conn* c, ipc_msg* m) {
  shared_header* h = c->shared;
  if (!h || !op_is_one_way(m->op)) return NO_TICKET;
  ticket_field t;
  t.ticket = __atomic_fetch_add(&h->next_ticket, 1, __ATOMIC_SEQ_CST);
  t.check = t.ticket ^ SHARED_TICKET_CHECK;
  memcpy(m->xa_buf + TICKET_AT, &t, sizeof t);
  return t.ticket;
}

// The round trip after which the daemon has applied everything this
// process sent before.
int barrier(const client_conn* c, int timeout_ms, bool patient) {
  ipc_msg b;
  memset(&b, 0, sizeof b);
  b.mtype = 1;
  b.op = OP_STAT;
  return call(c, &b, timeout_ms, patient);
}

int ticket_end(const client_conn* c, uint64_t k, int timeout_ms, bool patient) {
  shared_header* h = c->shared;
  uint64_t w = __atomic_load_n(&h->watermark, __ATOMIC_ACQUIRE);
  if (k >= w + SHARED_RING) return barrier(c, timeout_ms, patient);  // no ring word of its own
  uint64_t* word = &h->ring[k % SHARED_RING];
  uint64_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  for (;;) {
    if (v == ring_void(k)) return barrier(c, timeout_ms, patient);
    if (__atomic_compare_exchange_n(word, &v, ring_sent(k), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return 0;
  }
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

uint64_t client_ticket_begin(const client_conn* c, ipc_msg* m) {
  uint64_t t = ticket_begin(c, m);
  return t;
}

int client_ticket_end(const client_conn* c, uint64_t ticket, int timeout_ms) {
  if (ticket == NO_TICKET) return 0;
  return ticket_end(c, ticket, timeout_ms, false);
}

namespace {

// Reads a slot field that the daemon may be writing meanwhile.
template <typename T>
T get(const T* field) {
  return __atomic_load_n(field, __ATOMIC_RELAXED);
}

// A slot copied under the sequence counter. 1 found, 0 absent, -1 not now.
int read_slot(const shared_header* h, uint32_t dev, uint64_t ino, shared_slot* out,
              uint32_t* hflags) {
  uint64_t s1 = __atomic_load_n(&h->seq, __ATOMIC_ACQUIRE);
  if (s1 & 1) return -1;
  uint64_t cap = get(&h->capacity);
  *hflags = get(&h->flags);
  uint32_t ndevs = get(&h->ndevs);
  if (cap == 0 || cap > h->max_slots || ndevs > SHARED_MAX_DEVS) return -1;
  uint32_t idx = SHARED_MAX_DEVS;
  for (uint32_t d = 0; d < ndevs; ++d)
    if (get(&h->devs[d]) == dev) {
      idx = d;
      break;
    }
  int found = -1;
  if (idx == SHARED_MAX_DEVS) {
    found = 0;  // no entry of this device at all
  } else {
    uint64_t i = shared_home(shared_hash(dev, ino), cap);
    for (uint64_t n = 0; n < cap; ++n) {
      const shared_slot* s = &h->slots[i];
      uint32_t word = get(&s->word);
      if (!(slot_flags(word) & SLOT_USED)) {
        found = 0;
        break;
      }
      if (get(&s->ino) == ino && slot_dev_index(word) == idx) {
        out->ino = ino;
        out->word = word;
        out->ident = get(&s->ident);
        out->rdev = get(&s->rdev);
        out->uid = get(&s->uid);
        out->gid = get(&s->gid);
        found = 1;
        break;
      }
      if (++i == cap) i = 0;
    }
  }
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&h->seq, __ATOMIC_RELAXED) != s1) return -1;
  return found;
}

// A daemon killed with SIGKILL leaves its table behind, live to look at:
// a process looks whether the daemon is still there at its first read and
// then at most every LIVENESS_NS.
constexpr int64_t LIVENESS_NS = 10 * 1000 * 1000;
int64_t last_alive_check;

bool daemon_there(const shared_header* h) {
  int64_t t = monotonic_ns();
  int64_t last = __atomic_load_n(&last_alive_check, __ATOMIC_RELAXED);
  if (last && t - last < LIVENESS_NS) return true;
  if (!shared_daemon_runs(h)) return false;
  __atomic_store_n(&last_alive_check, t, __ATOMIC_RELAXED);
  return true;
}

}  // namespace

bool client_read_table(const client_conn* c, ipc_msg* m) {
  const shared_header* h = c->shared;
  if (!h) return false;
  int saved = errno;
  bool there = daemon_there(h);
  errno = saved;
  if (!there) return false;
  uint32_t op = m->op;
  if (op != OP_STAT && op != OP_GETXATTR && op != OP_LISTXATTR) return false;
  if (op == OP_GETXATTR && !memchr(m->xa_buf, 0, XA_BUF_SIZE)) return false;
  uint64_t dev = m->st.dev, ino = m->st.ino;
  if (dev >> 32) return false;
  // Every update finished before this call has a ticket below t0.
  uint64_t t0 = __atomic_load_n(&h->next_ticket, __ATOMIC_SEQ_CST);
  shared_slot s{};
  uint32_t hflags = 0;
  int found = -1;
  int64_t start = 0;
  for (int tries = 0;; ++tries) {
    if (__atomic_load_n(&h->state, __ATOMIC_ACQUIRE) != SHARED_LIVE) return false;
    if (__atomic_load_n(&h->watermark, __ATOMIC_ACQUIRE) >= t0) {
      found = read_slot(h, static_cast<uint32_t>(dev), ino, &s, &hflags);
      if (found >= 0) break;
    }
    // An update still on its way, or the daemon writing: wait a little, then
    // ask the daemon instead.
    if (tries >= 16) {
      int64_t t = monotonic_ns();
      if (!start) start = t;
      if (t - start > SHARED_WAIT_NS) return false;
      sched_yield();
    }
  }
  file_ident id = msg_ident(*m);
  uint32_t sflags = slot_flags(s.word);
  if (found) {
    if (sflags & SLOT_ASK) return false;
    if (ident_present(id)) {
      // The daemon would take this identity for an entry without one, or
      // drop the entry of another.
      uint64_t packed;
      if (!(sflags & SLOT_IDENT) || !shared_pack_ident(id, &packed) || packed != s.ident)
        return false;
    }
    if (op != OP_STAT && (sflags & SLOT_XATTRS)) return false;
  } else if (hflags & SHARED_INCOMPLETE) {
    return false;
  }
  m->mtype = REPLY_MTYPE;
  m->origin = 0;
  if (op == OP_STAT) {
    if (found) {
      m->st.uid = s.uid;
      m->st.gid = s.gid;
      m->st.rdev = s.rdev;
      m->st.mode = slot_mode(s.word);
    } else if (!(hflags & SHARED_UNKNOWN_IS_REAL)) {
      m->st.uid = 0;
      m->st.gid = 0;
    }
  } else {
    // No attributes: a get finds nothing, a list is empty.
    m->xa_code = op == OP_GETXATTR ? ENODATA : 0;
    m->xa_len = 0;
  }
  return true;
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

void client_stamp(ipc_msg* m) {
  m->opaque[0] = static_cast<uint32_t>(my_asker());
  m->opaque[1] = ++thread_serial;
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
  // The table's life word holds in every pid namespace.
  if (const shared_header* h = c->shared) {
    uint32_t life = __atomic_load_n(&h->life, __ATOMIC_ACQUIRE);
    if (life) return !(life & LIFE_OWNER_DIED);
  }
  if (ds.msg_lrpid <= 0) return unknown;
  // The table knows the daemon's start time, which tells it from a process
  // that got its number after it died.
  const shared_header* h = c->shared;
  if (h && static_cast<uint32_t>(ds.msg_lrpid) == h->daemon_pid) return shared_daemon_runs(h);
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
