// SPDX-License-Identifier: GPL-2.0-or-later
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
#include "client/session.h"
#include "ipc/clock.h"
#include "ipc/shared_table.h"
#include "preload/tarnwick.h"
#include "ipc/environment.h"

int tw_state;
unsigned long tw_cookie;

namespace {

// The settings, the dead-daemon latch and its messages: the same session
// as the system-call supervisor's.
client_session session;

// CONN_OPEN once `conn` is published.
enum : int { CONN_UNOPENED = 0, CONN_OPEN = 1 };
int conn_state;
client_conn conn{0, -1, -1, -1};

int publishing;  // a thread has claimed `conn` to publish it
int publish_atfork;
// Raw storage: thread-local data cannot have initialisers.
alignas(client_conn) __thread unsigned char own_conn[sizeof(client_conn)]
    __attribute__((tls_model("initial-exec")));

// A fork child of a process whose connection was being published starts
// without the publishing thread: it publishes its own.
void publish_child() {
  if (__atomic_load_n(&conn_state, __ATOMIC_ACQUIRE) == CONN_UNOPENED)
    __atomic_store_n(&publishing, 0, __ATOMIC_RELEASE);
}

const client_conn* failed(const char* fn, int err) {
  session_fail(&session, fn, err);
  errno = EIO;
  return nullptr;
}

const client_conn* connection(const char* fn) {
  if (session_check(&session, fn)) {
    errno = EIO;
    return nullptr;
  }
  if (__atomic_load_n(&conn_state, __ATOMIC_ACQUIRE) == CONN_OPEN) return &conn;
  if (!session.settings.key_valid) return failed(fn, EDOM);
  // Opening only looks the objects up, so threads racing here find the same
  // identifiers; the first to claim the slot publishes them. The others use
  // their own copy instead of waiting for it: a fork at that moment would
  // leave the child waiting for a thread it does not have.
  client_conn c;
  if (int e = client_open(&c, session.settings.key)) return failed(fn, e);
  if (!__atomic_exchange_n(&publish_atfork, 1, __ATOMIC_ACQ_REL))
    pthread_atfork(nullptr, nullptr, publish_child);
  int expected = 0;
  if (__atomic_exchange_n(&publishing, 1, __ATOMIC_ACQ_REL) == 0) {
    conn = c;
    __atomic_compare_exchange_n(&conn_state, &expected, CONN_OPEN, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
  }
  if (__atomic_load_n(&conn_state, __ATOMIC_ACQUIRE) == CONN_OPEN) return &conn;
  memcpy(own_conn, &c, sizeof c);
  return reinterpret_cast<const client_conn*>(own_conn);
}

}  // namespace

const shared_header* tw_connected_table() {
  return __atomic_load_n(&conn_state, __ATOMIC_ACQUIRE) == CONN_OPEN ? conn.shared : nullptr;
}

void* tw_next(const char* name) { return dlsym(RTLD_NEXT, name); }

bool tw_active_slow() {
  int saved = errno;
  const char* k = tw_env(ENV_KEY);
  if (!k) {
    __atomic_store_n(&tw_state, TW_OFF, __ATOMIC_RELEASE);
    errno = saved;
    return false;
  }
  session.settings = client_settings_read(tw_env);
  int state = TW_ON;
  if (const char* c = tw_env(ENV_SYSCALLS)) {
    // A damaged cookie: our calls are then answered by the supervisor too.
    if (env_parse_cookie(c, &client_syscall_cookie)) tw_cookie = client_syscall_cookie;
    state = TW_SYSCALLS;
  }
  __atomic_store_n(&tw_state, state, __ATOMIC_RELEASE);
  errno = saved;
  return true;
}

void tw_enter_filter(unsigned long cookie) {
  client_syscall_cookie = cookie;
  __atomic_store_n(&tw_cookie, cookie, __ATOMIC_RELEASE);
  __atomic_store_n(&tw_state, TW_SYSCALLS, __ATOMIC_RELEASE);
}

bool tw_unknown_is_real() { return tw_active() && session.settings.unknown_is_real; }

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

long tw_call(void*, const char* fn, ipc_msg* m) {
  exchange_guard g;
  const client_conn* c = connection(fn);
  return c ? session_call(&session, c, fn, m) : -EIO;
}

bool tw_table_query(const char* fn, ipc_msg* m) {
  if (!session.settings.fast_path) return false;
  exchange_guard g;
  const client_conn* c = connection(fn);
  return c && session_table_query(&session, c, m);
}

bool tw_table_query_now(const char* fn, ipc_msg* m) {
  if (!session.settings.fast_path) return false;
  exchange_guard g;
  const client_conn* c = connection(fn);
  return c && session_table_query_now(&session, c, m);
}

uint32_t tw_table_hints(const char* fn) {
  if (!session.settings.fast_path) return HINT_ALL;
  exchange_guard g;
  const client_conn* c = connection(fn);
  return c ? session_table_hints(&session, c) : HINT_ALL;
}

uint32_t tw_table_hints_if_open() {
  if (!session.settings.fast_path ||
      __atomic_load_n(&session.state, __ATOMIC_ACQUIRE) != static_cast<int>(session_state::open))
    return HINT_ALL;
  if (__atomic_load_n(&conn_state, __ATOMIC_ACQUIRE) != CONN_OPEN) return HINT_ALL;
  exchange_guard g;
  return session_table_hints(&session, &conn);
}

long tw_send(void*, const char* fn, ipc_msg* m) {
  exchange_guard g;
  const client_conn* c = connection(fn);
  return c ? session_send(&session, c, fn, m) : -EIO;
}

int tw_sys_fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return static_cast<int>(syscall(SYS_newfstatat, dirfd, path, st, flags, 0, tw_cookie));
}

int tw_sys_fstat(int fd, struct stat* st) {
  return static_cast<int>(syscall(SYS_fstat, fd, st, 0, 0, 0, tw_cookie));
}
