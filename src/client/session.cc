// SPDX-License-Identifier: GPL-2.0-or-later
// The session both front ends keep: the run's settings from the
// environment, the dead-daemon latch and its messages, the liveness throttle.
#include "client/session.h"
#include "ipc/shared_table.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ipc/clock.h"
#include "ipc/environment.h"

namespace {

// Takes the whole string or nothing: "12x" fails on *end, and *out is left untouched on failure.
// errno is cleared first because strtol sets it on overflow but does not reset it.
bool parse_int(const char* s, long lo, long hi, long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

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

void report(const client_session* s, const char* fn, int err) {
  char why[160];
  switch (err) {
    case ETIMEDOUT:
      snprintf(why, sizeof why, "no reply within %d ms, and nobody serves the queue",
               s->settings.timeout_ms);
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
    case EPROTO:
      snprintf(why, sizeof why, "a reply to another request");
      break;
    case EPERM:
    case EACCES:
      snprintf(why, sizeof why, "%s", client_open_refusal(err));
      break;
    default:
      snprintf(why, sizeof why, "%s", strerror(err));
  }
  char line[300];
  snprintf(line, sizeof line, "%s: %s: daemon not answering (TARNWICKKEY=%d): %s\n", s->who, fn,
           static_cast<int>(s->settings.key), why);
  say(line);
}

// A one-way send cannot tell that nobody reads the queue (a killed daemon
// leaves it behind, and it takes a few requests silently): the daemon's
// life is looked at once per process at first, then at most this often, as
// a chown -R would otherwise spend two more system calls per file on it.
constexpr int64_t LIVENESS_NS = 5 * 1000 * 1000;

// Zero means no look yet, so the first call is due. Two threads racing here may both get true,
// which costs one extra look.
bool liveness_due(client_session* s) {
  int64_t t = monotonic_ns();
  int64_t last = __atomic_load_n(&s->last_liveness, __ATOMIC_RELAXED);
  if (last && t - last < LIVENESS_NS) return false;
  __atomic_store_n(&s->last_liveness, t, __ATOMIC_RELAXED);
  return true;
}

}  // namespace

client_settings client_settings_read(const char* (*lookup)(const char* name)) {
  client_settings c;
  long v;
  c.key_valid = parse_int(lookup(ENV_KEY), INT32_MIN, INT32_MAX, &v);
  if (c.key_valid) c.key = static_cast<int32_t>(v);
  // A malformed or out-of-range value keeps the default; the upper bound, 86400000, fits an int.
  if (parse_int(lookup(ENV_TIMEOUT_MS), 1, 24L * 3600 * 1000, &v)) c.timeout_ms = static_cast<int>(v);
  const char* u = lookup(ENV_UNKNOWN_IS_REAL);
  c.unknown_is_real = u && *u && strcmp(u, "0") != 0;
  const char* f = lookup(ENV_FAST_PATH);
  // Only exactly "0" turns this off; unset or empty leaves it on, the reverse of the flag above.
  c.fast_path = !(f && strcmp(f, "0") == 0);
  return c;
}

long session_fail(client_session* s, const char* fn, int err) {
  int expected = 0;
  // The first error wins; later ones leave it alone. It is stored before the state, so whoever
  // sees lost also finds the reason.
  __atomic_compare_exchange_n(&s->dead_reason, &expected, err, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  __atomic_store_n(&s->state, static_cast<int>(session_state::lost), __ATOMIC_RELEASE);
  if (!s->report_once || !__atomic_exchange_n(&s->reported, 1, __ATOMIC_ACQ_REL))
    report(s, fn, __atomic_load_n(&s->dead_reason, __ATOMIC_ACQUIRE));
  return -EIO;
}

long session_check(client_session* s, const char* fn) {
  if (__atomic_load_n(&s->state, __ATOMIC_ACQUIRE) == static_cast<int>(session_state::open))
    return 0;
  return session_fail(s, fn, __atomic_load_n(&s->dead_reason, __ATOMIC_ACQUIRE));
}

bool session_table_query(client_session* s, const client_conn* c, ipc_msg* m) {
  return s->settings.fast_path && client_read_table(c, m);
}

bool session_table_query_now(client_session* s, const client_conn* c, ipc_msg* m) {
  return s->settings.fast_path && client_read_table_now(c, m);
}

uint32_t session_table_hints(client_session* s, const client_conn* c) {
  return s->settings.fast_path ? client_table_hints(c) : HINT_ALL;
}

long session_call(client_session* s, const client_conn* c, const char* fn, ipc_msg* m) {
  if (long r = session_check(s, fn)) return r;
  // Kept because the exchange overwrites *m with the reply.
  uint32_t op = m->op;
  if (session_table_query(s, c, m)) return 0;
  if (int e = client_call_patient(c, m, s->settings.timeout_ms)) return session_fail(s, fn, e);
  if (m->op != op) return session_fail(s, fn, EPROTO);
  return 0;
}

long session_send(client_session* s, const client_conn* c, const char* fn, ipc_msg* m) {
  if (long r = session_check(s, fn)) return r;
  // A ticket voided on the way costs a round trip (see ipc/shared_table.h).
  int e = client_send_patient(c, m, s->settings.timeout_ms);
  // Looked at only after a successful send, so a failed one does not use up the interval. With
  // ESRCH the update is queued, yet the caller gets -EIO.
  if (!e && liveness_due(s) && !client_daemon_alive(c, true)) e = ESRCH;
  if (e) return session_fail(s, fn, e);
  return 0;
}
