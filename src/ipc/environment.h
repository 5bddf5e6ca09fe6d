// SPDX-License-Identifier: GPL-2.0-or-later
// What the wrapper, the daemon and the library tell each other outside the
// queues: the environment variables of a run, the daemon's start-up line,
// and the run's system-call cookie. One header, so that the names and
// formats are written down once. C library only.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// The daemon's key inside an environment; unset, the library passes every
// call through.
constexpr const char* ENV_KEY = "TARNWICKKEY";
constexpr const char* ENV_TIMEOUT_MS = "TARNWICK_TIMEOUT_MS";
constexpr const char* ENV_UNKNOWN_IS_REAL = "TARNWICK_UNKNOWN_IS_REAL";
constexpr const char* ENV_FAST_PATH = "TARNWICK_FAST_PATH";
// The cookie of a --syscalls run (see env_parse_cookie).
constexpr const char* ENV_SYSCALLS = "TARNWICK_SYSCALLS";
// The environment's supervisor socket, and the wrapper that runs a program
// under the filter for the library (tarnwick --exec-filtered).
constexpr const char* ENV_SUPERVISOR = "TARNWICK_SUPERVISOR";
constexpr const char* ENV_WRAPPER = "TARNWICK_WRAPPER";
// The loader's listing request (LD_TRACE_LOADED_OBJECTS) of a program that
// the wrapper starts under the filter, held under this name while the
// wrapper itself loads, and handed back to the program.
constexpr const char* ENV_TRACE_NAME = "LD_TRACE_LOADED_OBJECTS";
constexpr const char* ENV_HELD_TRACE = "TARNWICK_HELD_TRACE";
// Set when the run has no user namespace of its own: why, for the one line
// that a failed chroot then writes.
constexpr const char* ENV_NO_NAMESPACE = "TARNWICK_NO_NAMESPACE";
// A process's invented identity, handed to the programs it starts.
constexpr const char* ENV_UIDS = "TARNWICK_UIDS";
constexpr const char* ENV_GIDS = "TARNWICK_GIDS";
constexpr const char* ENV_GROUPS = "TARNWICK_GROUPS";
// The daemon and the library that the wrapper uses instead of its own.
constexpr const char* ENV_TARND = "TARND";
constexpr const char* ENV_LIB = "TARNWICK_LIB";

// The cookie as the wrapper writes it: 16 hexadecimal digits.
inline int env_format_cookie(char* out, size_t size, uint64_t cookie) {
  return snprintf(out, size, "%016llx", static_cast<unsigned long long>(cookie));
}

// The cookie of a --syscalls run from its variable: the real system calls
// of the library and the client carry it as their sixth argument, so that
// the filter lets them through. False (and *out untouched) for a damaged
// value.
inline bool env_parse_cookie(const char* text, unsigned long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 16);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// The daemon's status when its strict load refused a file of the user's
// save set before the start-up line: it has said what is wrong with each
// such file (under the wrapper's name), and the wrapper adds nothing.
constexpr int DAEMON_REFUSED_FILES = 3;

// The daemon's start-up line on its standard output: "KEY:PID\n".
inline int announce_format(char* out, size_t size, long key, int pid) {
  return snprintf(out, size, "%li:%i\n", key, pid);
}

// Reads such a line (without its line feed); false when it is not one.
inline bool announce_parse(const char* line, long* key, long* pid) {
  char* end = nullptr;
  errno = 0;
  long k = strtol(line, &end, 10);
  if (errno || end == line || *end != ':') return false;
  const char* p = end + 1;
  long q = strtol(p, &end, 10);
  if (errno || end == p || *end != '\0') return false;
  *key = k;
  *pid = q;
  return true;
}

// The objects of a daemon's key K: the request queue K, the reply queue K+1,
// the semaphore set K+2 and the read table's segment K+3.
// In 32-bit arithmetic with wrap-around.
inline int32_t reply_key_of(int32_t key) {
  return static_cast<int32_t>(static_cast<uint32_t>(key) + 1u);
}
inline int32_t sem_key_of(int32_t key) {
  return static_cast<int32_t>(static_cast<uint32_t>(key) + 2u);
}
inline int32_t shared_key_of(int32_t key) {
  return static_cast<int32_t>(static_cast<uint32_t>(key) + 3u);
}
