// SPDX-License-Identifier: GPL-2.0-or-later
// The library's own variables as this process got them, and the environment
// that an exec hands on: programs started inside the environment get the
// library and its variables back whatever environment they were given, so
// that `env -i cmd` or a build system's clean environment still runs as root.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/kcmp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ipc/environment.h"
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
// (what a program does to its own environment does not show there). It is
// read whole, however large: the library's variables come after whatever
// the program that started this one put in.
void take_initial() {
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/environ", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return;
  size_t size = 256 * 1024;
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    close(fd);
    return;
  }
  char* initial = static_cast<char*>(m);
  size_t n = 0;
  for (;;) {
    if (n == size - 1) {
      void* g = mremap(initial, size, size * 2, MREMAP_MAYMOVE);
      if (g == MAP_FAILED) break;
      initial = static_cast<char*>(g);
      size *= 2;
    }
    ssize_t r = read(fd, initial + n, size - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  initial[n] = '\0';
  for (size_t at = 0; at < n; at += strlen(initial + at) + 1) keep(initial + at);
  munmap(initial, size);
}

// The library as LD_PRELOAD names it: the name the loader loaded it by
// (after the sanitizer runtimes it needs ahead of it, in such a build).
// Empty when the loader cannot tell.
#ifdef TARN_SANITIZER_PRELOAD
constexpr const char* SELF_LEAD = TARN_SANITIZER_PRELOAD ":";
#else
constexpr const char* SELF_LEAD = "";
#endif
char self[PATH_MAX + 512];

void find_self() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&tw_env), &info) || !info.dli_fname || !*info.dli_fname)
    return;
  size_t lead = strlen(SELF_LEAD), n = strlen(info.dli_fname);
  if (lead + n + 1 > sizeof self) return;
  memcpy(self, SELF_LEAD, lead);
  memcpy(self + lead, info.dli_fname, n + 1);
}

// Whether the program's own environment still carries the environment
// whole: a key, and a LD_PRELOAD that loads us. A program that emptied or
// replaced either before its first call of ours (`env TARNWICKKEY= cmd`,
// `env LD_PRELOAD= cmd`) has its variables from where it started.
bool environ_intact() {
  const char* key = getenv(ENV_KEY);
  const char* preload = getenv("LD_PRELOAD");
  if (!key || !*key || !preload) return false;
  return *self ? tw_preload_names(preload, self) : *preload != '\0';
}

// Notes a library loaded through a kept descriptor (below).
void note_kept_self();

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
  find_self();
  note_kept_self();
  // A program that cleared its environment before its first call of ours
  // (env -i does) still runs in the environment it was started in. When
  // that cannot be read (an undumpable process), its own is all there is.
  if (environ_intact()) {
    for (char** e = environ; e && *e; ++e) keep(*e);
  } else {
    take_initial();
    if (!entries[0])
      for (char** e = environ; e && *e; ++e) keep(*e);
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

namespace {

// Out of the library's reach (a chroot): programs started from here go
// without it, and keep only the preloads that are not ours.
bool out_of_reach;
char syscalls_entry[64];

// Where the library's path is gone, its file held open (without
// close-on-exec, so that every program started inherits it) reaches the
// programs inside as /proc/self/fd/N wherever the new root has a /proc.
// A library loaded that way (`self` is such a name) checks before every
// exec that the descriptor is still its file.
int kept_fd = -1;
dev_t kept_dev;
ino_t kept_ino;
char kept_name[32];

bool kept_reachable() {
  if (kept_fd < 0) return false;
  struct stat st;
  return tw_sys_fstatat(AT_FDCWD, kept_name, &st, 0) == 0 && st.st_dev == kept_dev &&
         st.st_ino == kept_ino;
}

bool self_is_kept() { return strncmp(self, "/proc/self/fd/", 14) == 0; }

// A library loaded through a kept descriptor knows it from its name.
void note_kept_self() {
  if (!self_is_kept()) return;
  // By its number: the environment's cookie is not read yet, and a name
  // through /proc/self in the filter's hands is another matter.
  int fd = atoi(self + 14);
  struct stat st;
  if (tw_sys_fstat(fd, &st) != 0) return;
  kept_fd = fd;
  kept_dev = st.st_dev;
  kept_ino = st.st_ino;
  snprintf(kept_name, sizeof kept_name, "%s", self);
}

// The LD_PRELOAD entry for programs started out of the library's path's
// reach: the kept descriptor where it reaches them, then the given list
// (`entry`, "LD_PRELOAD=...", or null) without any name of ours; null when
// nothing is left (or it does not fit).
const char* preload_left(const char* entry, char* buf, size_t len) {
  constexpr size_t prefix = sizeof "LD_PRELOAD=" - 1;
  if (len <= prefix + sizeof kept_name + 1) return nullptr;
  memcpy(buf, "LD_PRELOAD=", prefix);
  size_t n = prefix;
  if (kept_reachable()) {
    n += static_cast<size_t>(snprintf(buf + n, len - n, "%s", kept_name));
  }
  if (entry) {
    char ours[sizeof self + sizeof kept_name + 1];
    snprintf(ours, sizeof ours, "%s:%s", self, kept_name);
    char* rest = buf + n + (n > prefix ? 1 : 0);
    if (!tw_preload_without(entry + prefix, ours, rest, len - static_cast<size_t>(rest - buf)))
      return n > prefix ? buf : nullptr;
    if (*rest && n > prefix) buf[n] = ':';
    if (*rest) n = static_cast<size_t>(rest - buf) + strlen(rest);
  }
  buf[n] = '\0';
  return n > prefix ? buf : nullptr;
}

bool preload_as_is() { return !out_of_reach && !(self_is_kept() && !kept_reachable()); }

// A program that closes every descriptor on exec (apt marks all above 2)
// would otherwise start with a LD_PRELOAD that names a descriptor it no
// longer has, and the loader would complain. The descriptor is the
// library's own: it goes on across the exec whatever the program marked.
void keep_inheritable() {
  tw_devices_inheritable();
  if (kept_fd < 0 || !kept_reachable()) return;
  int flags = fcntl(kept_fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC)) fcntl(kept_fd, F_SETFD, flags & ~FD_CLOEXEC);
}

// The LD_PRELOAD entry of a program that is only listed: the program's own
// list (or the one the environment started with) without our names; null
// when nothing is left.
const char* preload_listed(char* const* envp, char* buf, size_t len) {
  const char* from = nullptr;
  for (size_t i = 0; envp && envp[i] && !from; ++i)
    if (tw_env_index(envp[i]) == TW_ENV_LD_PRELOAD) from = envp[i];
  if (!from) from = entries[TW_ENV_LD_PRELOAD];
  constexpr size_t prefix = sizeof "LD_PRELOAD=" - 1;
  if (!from || len <= prefix) return nullptr;
  char ours[sizeof self + sizeof kept_name + 1];
  snprintf(ours, sizeof ours, "%s:%s", self, kept_fd >= 0 ? kept_name : "");
  memcpy(buf, "LD_PRELOAD=", prefix);
  if (!tw_preload_without(from + prefix, ours, buf + prefix, len - prefix) || !buf[prefix])
    return nullptr;
  return buf;
}

}  // namespace

const char* tw_self_file() {
  take();
  const char* lead = SELF_LEAD;
  size_t n = strlen(lead);
  return strncmp(self, lead, n) == 0 && self[n] ? self + n : nullptr;
}

void tw_env_keep_library() {
  take();
#ifndef TARN_SANITIZER_PRELOAD
  // (An instrumented library needs its runtimes, which nothing keeps.)
  if (kept_fd >= 0 && kept_reachable()) return;
  const char* file = tw_self_file();
  if (!file) return;
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, file, O_RDONLY));
  if (fd < 0) return;
  // Far from the numbers that programs pick for themselves.
  int high = fcntl(fd, F_DUPFD, 512);
  close(fd);
  struct stat st;
  if (high < 0 || tw_sys_fstat(high, &st) != 0) {
    if (high >= 0) close(high);
    return;
  }
  kept_fd = high;
  kept_dev = st.st_dev;
  kept_ino = st.st_ino;
  snprintf(kept_name, sizeof kept_name, "/proc/self/fd/%d", high);
#endif
}

void tw_env_drop_library() {
  if (kept_fd >= 0 && !self_is_kept()) close(kept_fd);
  if (!self_is_kept()) kept_fd = -1;
}

namespace {

// Programs started from here on get the kept descriptor (where it reaches
// them) in place of the library's path, in this process's own environment
// too.
void preload_beyond_path() {
  out_of_reach = true;
  char buf[sizeof(exec_env_scratch::preload)];
  const char* have = nullptr;
  for (char** e = environ; e && *e && !have; ++e)
    if (tw_env_index(*e) == TW_ENV_LD_PRELOAD) have = *e;
  const char* left = preload_left(have, buf, sizeof buf);
  if (left)
    setenv("LD_PRELOAD", left + sizeof "LD_PRELOAD=" - 1, 1);
  else
    unsetenv("LD_PRELOAD");
}

}  // namespace

void tw_env_out_of_reach(uint64_t cookie) {
  take();
  char c[32];
  env_format_cookie(c, sizeof c, cookie);
  snprintf(syscalls_entry, sizeof syscalls_entry, "%s=%s", ENV_SYSCALLS, c);
  entries[TW_ENV_SYSCALLS] = syscalls_entry;
  // For the programs started with this process's own environment.
  setenv(ENV_SYSCALLS, c, 1);
  preload_beyond_path();
}

void tw_env_followed_by_kept() {
  take();
  preload_beyond_path();
}

bool tw_env_kept_reaches() {
  take();
  return kept_reachable();
}

bool tw_env_kept_reaches_in(const char* root) {
  take();
  if (kept_fd < 0) return false;
  char name[PATH_MAX];
  struct stat st;
  // The new root's /proc itself, not a link: an absolute one (a tree
  // being built may hold /proc -> /proc) names the host's here, and the
  // tree's own after the chroot.
  if (snprintf(name, sizeof name, "%s/proc", root) >= static_cast<int>(sizeof name) ||
      tw_sys_fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return false;
  return snprintf(name, sizeof name, "%s%s", root, kept_name) < static_cast<int>(sizeof name) &&
         tw_sys_fstatat(AT_FDCWD, name, &st, 0) == 0 && st.st_dev == kept_dev && st.st_ino == kept_ino;
}

bool tw_on_parents_memory() {
  long parent = syscall(SYS_getppid);
  return parent > 0 && shares_our_memory(parent);
}

bool tw_env_beyond_path() {
  take();
  return out_of_reach || self_is_kept();
}

bool tw_exec_listed(const char* path, char* const* argv, char* const* envp) {
  return tw_env_lists(envp) || tw_loader_lists(path, argv);
}

char** tw_exec_env(char* const* envp, char** out, exec_env_scratch* s, bool listed) {
  take();
  const char* ours[MAX_NAMES];
  for (int i = 0; i < TW_ENV_COUNT; ++i) ours[i] = entries[i];
  if (s->syscalls[0]) ours[TW_ENV_SYSCALLS] = s->syscalls;
  bool as_is = !listed && preload_as_is();
  if (listed) {
    ours[TW_ENV_LD_PRELOAD] = preload_listed(envp, s->preload, sizeof s->preload);
  } else if (!as_is) {
    const char* theirs = nullptr;
    for (size_t i = 0; envp && envp[i] && !theirs; ++i)
      if (tw_env_index(envp[i]) == TW_ENV_LD_PRELOAD) theirs = envp[i];
    ours[TW_ENV_LD_PRELOAD] = preload_left(theirs, s->preload, sizeof s->preload);
  }
  if (tw_ids_env(s->uids, sizeof s->uids, s->gids, sizeof s->gids, s->groups, sizeof s->groups)) {
    ours[FIRST_ID_NAME] = s->uids;
    ours[FIRST_ID_NAME + 1] = s->gids;
    ours[FIRST_ID_NAME + 2] = s->groups;
  }
  if (!listed) keep_inheritable();
  if (!as_is) {
    // Only ours and theirs without the library's path: nothing is merged.
    tw_env_build(envp, ours, self, out, nullptr, 0);
    return out;
  }
  tw_env_build(envp, ours, self, out, s->preload, sizeof s->preload);
  return out;
}

void tw_restore_env() {
  take();
  keep_inheritable();
  bool changed = tw_ids_publish();
  for (int i = 0; i < TW_ENV_COUNT; ++i) {
    if (changed && i >= FIRST_ID_NAME && i < FIRST_ID_NAME + 3) continue;
    if (!entries[i]) continue;
    const char* name = TW_ENV_NAMES[i];
    size_t skip = strlen(name) + 1;
    if (i == TW_ENV_LD_PRELOAD) {
      if (!preload_as_is()) continue;
      const char* theirs = nullptr;
      for (char** e = environ; e && *e && !theirs; ++e)
        if (tw_env_index(*e) == TW_ENV_LD_PRELOAD) theirs = *e;
      char buf[sizeof(exec_env_scratch::preload)];
      const char* want = tw_preload_entry(entries[i], theirs, self, buf, sizeof buf);
      if (want != theirs) setenv(name, want + skip, 1);
      continue;
    }
    const char* have = getenv(name);
    if (!have || strcmp(have, entries[i] + skip) != 0) setenv(name, entries[i] + skip, 1);
  }
}
