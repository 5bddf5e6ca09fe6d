// The library's own variables as this process got them, and the environment
// that an exec hands on: programs started inside the environment get the
// library and its variables back whatever environment they were given, so
// that `env -i cmd` or a build system's clean environment still runs as root.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload/tarnwick.h"

namespace {

// The identity variables come from the identity itself, which may have
// changed since the start (see tw_ids_env); the others are handed on as
// they were.
const char* const NAMES[] = {
    "TARNWICKKEY",   "LD_PRELOAD",    "TARNWICK_TIMEOUT_MS", "TARNWICK_UNKNOWN_IS_REAL",
    "TARNWICK_SYSCALLS",
    "TARNWICK_UIDS", "TARNWICK_GIDS", "TARNWICK_GROUPS",
#ifdef TARN_SANITIZER_PRELOAD
    // An instrumented library runs with the options the wrapper gave it.
    "ASAN_OPTIONS",
#endif
};
constexpr int NNAMES = sizeof NAMES / sizeof *NAMES;
constexpr int FIRST_ID_NAME = 5;
constexpr int LD_PRELOAD_AT = 1;

// "NAME=value" of each, or nullptr when it was not set.
const char* entries[NNAMES];
char store[16384];
size_t stored;
int snap_state;  // 0 not taken, -pid being taken by a thread of process pid, 2 taken

// The index of the name that `entry` ("NAME=value") sets, or -1.
int name_index(const char* entry) {
  for (int i = 0; i < NNAMES; ++i) {
    size_t n = strlen(NAMES[i]);
    if (strncmp(entry, NAMES[i], n) == 0 && entry[n] == '=') return i;
  }
  return -1;
}

void keep(const char* entry) {
  int i = name_index(entry);
  if (i < 0 || entries[i]) return;
  size_t n = strlen(entry) + 1;
  if (stored + n > sizeof store) return;
  memcpy(store + stored, entry, n);
  entries[i] = store + stored;
  stored += n;
}

// The environment this program image started with, as the kernel keeps it
// (what a program does to its own environment does not show there).
char initial[262144];

void take_initial() {
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/environ", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return;
  size_t n = 0;
  while (n < sizeof initial - 1) {
    ssize_t r = read(fd, initial + n, sizeof initial - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  initial[n] = '\0';
  for (size_t at = 0; at < n; at += strlen(initial + at) + 1) keep(initial + at);
}

// The process whose thread is taking the snapshot, while one does.
bool shares_our_memory(long pid) {
  long r = syscall(SYS_kcmp, static_cast<long>(getpid()), pid, KCMP_VM, 0, 0);
  return r == 0;
}

void take() {
  if (__atomic_load_n(&snap_state, __ATOMIC_ACQUIRE) == 2) return;
  // Signals wait while this thread takes it: a handler's call of ours would
  // wait here for its own thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  struct restore_mask {
    sigset_t* m;
    ~restore_mask() { pthread_sigmask(SIG_SETMASK, m, nullptr); }
  } restore{&old};
  int me = static_cast<int>(getpid());
  for (;;) {
    int expected = 0;
    if (__atomic_compare_exchange_n(&snap_state, &expected, -me, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      break;
    if (expected == 2) return;
    // Another thread is taking it. In a fork child that thread is not
    // there: start again (a vforked child shares the taker's memory, and
    // waits for it like any thread).
    if (-expected != me && !shares_our_memory(-expected)) {
      memset(entries, 0, sizeof entries);
      stored = 0;
      __atomic_compare_exchange_n(&snap_state, &expected, 0, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE);
      continue;
    }
    sched_yield();
  }
  int saved = errno;
  // A program that cleared its environment before its first call of ours
  // (env -i does) still runs in the environment it was started in.
  if (getenv("TARNWICKKEY") && getenv("LD_PRELOAD")) {
    for (char** e = environ; e && *e; ++e) keep(*e);
  } else {
    take_initial();
  }
  errno = saved;
  __atomic_store_n(&snap_state, 2, __ATOMIC_RELEASE);
}

bool has_entry(const char* list, const char* item, size_t len) {
  for (const char* p = list; *p;) {
    size_t n = strcspn(p, ": ");
    if (n == len && strncmp(p, item, len) == 0) return true;
    p += n;
    if (*p) ++p;
  }
  return false;
}

// The library's LD_PRELOAD, followed by the entries of the caller's own
// value that it does not have.
const char* merged_preload(const char* ours, const char* theirs, char* buf, size_t len) {
  if (!theirs || strcmp(ours, theirs) == 0) return ours;
  size_t n = strlen(ours);
  if (n + 1 > len) return ours;
  memcpy(buf, ours, n + 1);
  const char* list = ours + strlen("LD_PRELOAD=");
  for (const char* p = theirs + strlen("LD_PRELOAD="); *p;) {
    size_t k = strcspn(p, ": ");
    if (k && !has_entry(list, p, k) && n + 1 + k + 1 <= len) {
      buf[n++] = ':';
      memcpy(buf + n, p, k);
      n += k;
      buf[n] = '\0';
      list = buf + strlen("LD_PRELOAD=");
    }
    p += k;
    if (*p) ++p;
  }
  return buf;
}

}  // namespace

const char* tw_env(const char* name) {
  take();
  for (int i = 0; i < NNAMES; ++i)
    if (strcmp(name, NAMES[i]) == 0) return entries[i] ? entries[i] + strlen(name) + 1 : nullptr;
  return getenv(name);
}

size_t tw_exec_env_size(char* const* envp) {
  size_t n = 0;
  while (envp && envp[n]) ++n;
  return n + NNAMES + 1;
}

char** tw_exec_env(char* const* envp, char** out, exec_env_scratch* s) {
  take();
  const char* theirs_preload = nullptr;
  size_t n = 0;
  for (size_t i = 0; envp && envp[i]; ++i) {
    int k = name_index(envp[i]);
    if (k == LD_PRELOAD_AT && !theirs_preload) theirs_preload = envp[i];
    if (k < 0) out[n++] = envp[i];
  }
  bool changed = tw_ids_env(s->uids, sizeof s->uids, s->gids, sizeof s->gids, s->groups,
                            sizeof s->groups);
  for (int i = 0; i < NNAMES; ++i) {
    if (i == FIRST_ID_NAME && changed) {
      out[n++] = s->uids;
      out[n++] = s->gids;
      out[n++] = s->groups;
      i += 2;
      continue;
    }
    if (!entries[i]) continue;
    out[n++] = const_cast<char*>(
        i == LD_PRELOAD_AT ? merged_preload(entries[i], theirs_preload, s->preload, sizeof s->preload)
                           : entries[i]);
  }
  out[n] = nullptr;
  return out;
}

void tw_restore_env() {
  take();
  bool changed = tw_ids_publish();
  for (int i = 0; i < NNAMES; ++i) {
    if (changed && i >= FIRST_ID_NAME && i < FIRST_ID_NAME + 3) continue;
    const char* want = entries[i] ? entries[i] + strlen(NAMES[i]) + 1 : nullptr;
    const char* have = getenv(NAMES[i]);
    if (want && (!have || (i != LD_PRELOAD_AT && strcmp(have, want) != 0) ||
                 (i == LD_PRELOAD_AT && strstr(have, want) == nullptr)))
      setenv(NAMES[i], want, 1);
  }
}
