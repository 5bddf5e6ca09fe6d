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

#include "preload/env_merge.h"
#include "preload/tarnwick.h"

namespace {

// The identity variables (from TARNWICK_UIDS on) come from the identity
// itself, which may have changed since the start (see tw_ids_env); the
// others are handed on as they were.
constexpr int FIRST_ID_NAME = 5;
constexpr int MAX_NAMES = 16;

// "NAME=value" of each, or nullptr when it was not set.
const char* entries[MAX_NAMES];
char store[16384];
size_t stored;
int snap_state;  // 0 not taken, -pid being taken by a thread of process pid, 2 taken

void keep(const char* entry) {
  int i = tw_env_index(entry);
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

}  // namespace

const char* tw_env(const char* name) {
  take();
  for (int i = 0; i < TW_ENV_COUNT; ++i)
    if (strcmp(name, TW_ENV_NAMES[i]) == 0)
      return entries[i] ? entries[i] + strlen(name) + 1 : nullptr;
  return getenv(name);
}

size_t tw_exec_env_size(char* const* envp) { return tw_env_room(envp); }

char** tw_exec_env(char* const* envp, char** out, exec_env_scratch* s) {
  take();
  const char* ours[MAX_NAMES];
  for (int i = 0; i < TW_ENV_COUNT; ++i) ours[i] = entries[i];
  if (tw_ids_env(s->uids, sizeof s->uids, s->gids, sizeof s->gids, s->groups, sizeof s->groups)) {
    ours[FIRST_ID_NAME] = s->uids;
    ours[FIRST_ID_NAME + 1] = s->gids;
    ours[FIRST_ID_NAME + 2] = s->groups;
  }
  tw_env_build(envp, ours, out, s->preload, sizeof s->preload);
  return out;
}

void tw_restore_env() {
  take();
  bool changed = tw_ids_publish();
  for (int i = 0; i < TW_ENV_COUNT; ++i) {
    if (changed && i >= FIRST_ID_NAME && i < FIRST_ID_NAME + 3) continue;
    const char* want = entries[i] ? entries[i] + strlen(TW_ENV_NAMES[i]) + 1 : nullptr;
    const char* have = getenv(TW_ENV_NAMES[i]);
    if (want && (!have || (i != TW_ENV_LD_PRELOAD && strcmp(have, want) != 0) ||
                 (i == TW_ENV_LD_PRELOAD && strstr(have, want) == nullptr)))
      setenv(TW_ENV_NAMES[i], want, 1);
  }
}
