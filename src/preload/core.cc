// Environment, connection to the daemon, and the two kinds of exchange.
//
// The environment, read once on the first interposed call:
//   TARNWICKKEY               the daemon's key (decimal); unset: every call
//                             passes through untouched
//   TARNWICK_TIMEOUT_MS       how long a call waits before it checks that
//                             the daemon is still alive, in milliseconds
//                             (default 10000); it goes on waiting while the
//                             daemon lives, and once it is gone the call
//                             fails with EIO and a message, and so does every
//                             later call of the process
//   TARNWICK_UNKNOWN_IS_REAL  1: unrecorded files keep their real owner (as
//                             the daemon's --unknown-is-real)
//   TARNWICK_FAST_PATH        0: every query is a round trip; otherwise
//                             status and empty-attribute queries are
//                             answered from the daemon's read table when it
//                             proves the answer current
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "client/client.h"
#include "ipc/clock.h"
#include "preload/tarnwick.h"
#include "ipc/environment.h"

int tw_state;
unsigned long tw_cookie;

namespace {

constexpr int DEFAULT_TIMEOUT_MS = 10000;

int32_t key;
int timeout_ms = DEFAULT_TIMEOUT_MS;
bool unknown_is_real;
bool key_valid;
bool fast_path = true;

// 0 not opened, 1 open, 2 failed for good.
int conn_state;
client_conn conn{0, -1, -1, -1};
int dead_reason;

void say(const char* text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(2, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void report(const char* fn, int err) {
  char why[160];
  switch (err) {
    case ETIMEDOUT:
      snprintf(why, sizeof why, "no reply within %d ms, and nobody serves the queue", timeout_ms);
      break;
    case ENOENT:
      snprintf(why, sizeof why, "no daemon runs on this key");
      break;
    case EIDRM:
    case EINVAL:
      snprintf(why, sizeof why, "its queues are gone");
      break;
    case ESRCH:
      snprintf(why, sizeof why, "the daemon is gone");
      break;
    case EDOM:
      snprintf(why, sizeof why, "TARNWICKKEY is not a decimal 32-bit key");
      break;
    case EPERM:
    case EACCES:
      snprintf(why, sizeof why, "%s", client_open_refusal(err));
      break;
    default:
      snprintf(why, sizeof why, "%s", strerror(err));
  }
  char line[300];
  snprintf(line, sizeof line, "libtarnwick: %s: daemon not answering (TARNWICKKEY=%d): %s\n", fn,
           static_cast<int>(key), why);
  say(line);
}

// Marks the daemon as gone for this process and reports it.
int fail(const char* fn, int err) {
  int expected = 0;
  __atomic_compare_exchange_n(&dead_reason, &expected, err, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  __atomic_store_n(&conn_state, 2, __ATOMIC_RELEASE);
  report(fn, err);
  errno = EIO;
  return -1;
}

int publishing;  // a thread has claimed `conn` to publish it
int publish_atfork;
// Raw storage: thread-local data cannot have initialisers.
alignas(client_conn) __thread unsigned char own_conn[sizeof(client_conn)]
    __attribute__((tls_model("initial-exec")));

// A fork child of a process whose connection was being published starts
// without the publishing thread: it publishes its own.
void publish_child() {
  if (__atomic_load_n(&conn_state, __ATOMIC_ACQUIRE) == 0)
    __atomic_store_n(&publishing, 0, __ATOMIC_RELEASE);
}

const client_conn* connection(const char* fn) {
  int s = __atomic_load_n(&conn_state, __ATOMIC_ACQUIRE);
  if (s == 1) return &conn;
  if (s == 2) {
    fail(fn, __atomic_load_n(&dead_reason, __ATOMIC_ACQUIRE));
    return nullptr;
  }
  if (!key_valid) {
    fail(fn, EDOM);
    return nullptr;
  }
  // Opening only looks the objects up, so threads racing here find the same
  // identifiers; the first to claim the slot publishes them. The others use
  // their own copy instead of waiting for it: a fork at that moment would
  // leave the child waiting for a thread it does not have.
  client_conn c;
  int e = client_open(&c, key);
  if (e) {
    fail(fn, e);
    return nullptr;
  }
  if (!__atomic_exchange_n(&publish_atfork, 1, __ATOMIC_ACQ_REL))
    pthread_atfork(nullptr, nullptr, publish_child);
  int expected = 0;
  if (__atomic_exchange_n(&publishing, 1, __ATOMIC_ACQ_REL) == 0) {
    conn = c;
    __atomic_compare_exchange_n(&conn_state, &expected, 1, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
  }
  int now = __atomic_load_n(&conn_state, __ATOMIC_ACQUIRE);
  if (now == 1) return &conn;
  if (now == 2) {
    fail(fn, __atomic_load_n(&dead_reason, __ATOMIC_ACQUIRE));
    return nullptr;
  }
  memcpy(own_conn, &c, sizeof c);
  return reinterpret_cast<const client_conn*>(own_conn);
}

bool parse_int(const char* s, long lo, long hi, long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

void* tw_next(const char* name) { return dlsym(RTLD_NEXT, name); }

bool tw_active_slow() {
  int saved = errno;
  const char* k = tw_env(ENV_KEY);
  if (!k) {
    __atomic_store_n(&tw_state, 1, __ATOMIC_RELEASE);
    errno = saved;
    return false;
  }
  long v;
  key_valid = parse_int(k, INT32_MIN, INT32_MAX, &v);
  if (key_valid) key = static_cast<int32_t>(v);
  if (parse_int(tw_env(ENV_TIMEOUT_MS), 1, 24L * 3600 * 1000, &v))
    timeout_ms = static_cast<int>(v);
  const char* u = tw_env(ENV_UNKNOWN_IS_REAL);
  unknown_is_real = u && *u && strcmp(u, "0") != 0;
  const char* f = tw_env(ENV_FAST_PATH);
  fast_path = !(f && strcmp(f, "0") == 0);
  int state = 2;
  if (const char* c = tw_env(ENV_SYSCALLS)) {
    // A damaged cookie: our calls are then answered by the supervisor too.
    if (env_parse_cookie(c, &client_syscall_cookie)) tw_cookie = client_syscall_cookie;
    state = 3;
  }
  __atomic_store_n(&tw_state, state, __ATOMIC_RELEASE);
  errno = saved;
  return true;
}

bool tw_unknown_is_real() { return tw_active() && unknown_is_real; }

__thread int tw_depth __attribute__((tls_model("initial-exec")));

namespace {

// Marks this thread as inside an exchange, so that a signal handler's own
// calls meanwhile pass through instead of taking this thread's reply (both
// would wait on the same asker).
struct exchange_guard {
  exchange_guard() { ++tw_depth; }
  ~exchange_guard() { --tw_depth; }
};

}  // namespace

int tw_call(const char* fn, ipc_msg* m) {
  exchange_guard g;
  const client_conn* c = connection(fn);
  if (!c) return -1;
  uint32_t op = m->op;
  if (fast_path && client_read_table(c, m)) return 0;
  int e = client_call_patient(c, m, timeout_ms);
  if (e) return fail(fn, e);
  if (m->op != op) return fail(fn, EPROTO);
  return 0;
}

namespace {

constexpr int64_t LIVENESS_NS = 5 * 1000 * 1000;
int64_t last_liveness;

bool liveness_due() {
  int64_t t = monotonic_ns();
  int64_t last = __atomic_load_n(&last_liveness, __ATOMIC_RELAXED);
  if (last && t - last < LIVENESS_NS) return false;
  __atomic_store_n(&last_liveness, t, __ATOMIC_RELAXED);
  return true;
}

}  // namespace

bool tw_table_query(const char* fn, ipc_msg* m) {
  if (!fast_path) return false;
  exchange_guard g;
  const client_conn* c = connection(fn);
  return c && client_read_table(c, m);
}

int tw_send(const char* fn, ipc_msg* m) {
  exchange_guard g;
  const client_conn* c = connection(fn);
  if (!c) return -1;
  // A ticket voided on the way costs a round trip (see ipc/shared_table.h).
  int e = client_send_patient(c, m, timeout_ms);
  // The request queue outlives a killed daemon and takes a few requests
  // silently: make sure someone is there to read it. Once per process at
  // first, then at most every few milliseconds: a chown -R would otherwise
  // spend two more system calls per file on it.
  if (!e && liveness_due() && !client_daemon_alive(c, true)) e = ESRCH;
  if (e) return fail(fn, e);
  return 0;
}

int tw_keep_real_owner(const char* fn, const struct stat* st, const file_ident& id) {
  rules_io io = tw_rules();
  return rules_keep_real_owner(&io, fn, st, id) == 0 ? 0 : -1;
}

int tw_sys_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return static_cast<int>(syscall(SYS_newfstatat, dirfd, path, st, flags, 0, tw_cookie));
}

int tw_sys_fstat(int fd, struct stat* st) {
  return static_cast<int>(syscall(SYS_fstat, fd, st, 0, 0, 0, tw_cookie));
}
