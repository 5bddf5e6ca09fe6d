// SPDX-License-Identifier: GPL-2.0-or-later
// The exec family and the calls that start programs. Whatever environment a
// program is started with, it gets the library and the environment's own
// variables back (tw_exec_env), so that `env -i`, a build system's clean
// environment or a fresh posix_spawn still run inside. An exec does not wait
// for the exchanges of other threads: no exchange holds a lock, and a reply
// that an exec leaves behind is addressed to an asker the new image never
// uses.
//
// The C library calls its own internal execve from execv, execvp, execl* and
// fexecve, its own posix_spawn from system and popen, and none of that comes
// back here: each entry point is therefore covered on its own. system and
// popen start the shell with the process's own environment, which gets the
// variables back first.
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ipc/environment.h"
#include "preload/env_merge.h"
#include "preload/tarnwick.h"

TW_DECLARE_REAL(execve);
TW_DECLARE_REAL(execveat);
TW_DECLARE_REAL(fexecve);
TW_DECLARE_REAL(execvpe);
TW_DECLARE_REAL(posix_spawn);
TW_DECLARE_REAL(posix_spawnp);
TW_DECLARE_REAL(system);
TW_DECLARE_REAL(popen);

namespace {

// Runs real(env) with the fixed environment; `listed`: the program is only
// listed by the loader (tw_exec_listed).
// With `cookie`, the program gets it as the filter's (a vforked child's
// own filter, see tw_filtered_exec).
template <typename Real>
int with_env(char* const* envp, Real real, bool listed = false, uint64_t cookie = 0) {
  size_t n = tw_exec_env_size(envp);
  char* out[n];
  exec_env_scratch s;
  if (cookie) {
    char c[32];
    env_format_cookie(c, sizeof c, cookie);
    snprintf(s.syscalls, sizeof s.syscalls, "%s=%s", ENV_SYSCALLS, c);
  }
  char** env = tw_exec_env(envp, out, &s, listed);
  return real(env);
}

// Runs real(env) for `tarnwick --exec-filtered`: a request to the loader to
// list libraries is the program's, and would list the wrapper's instead, so
// it goes to the wrapper under another name.
template <typename Real>
int with_env_filtered(char* const* envp, Real real, bool listed) {
  size_t n = 0, at = 0;
  const size_t name = strlen(ENV_TRACE_NAME);
  for (; envp && envp[n]; ++n)
    if (!at && strncmp(envp[n], ENV_TRACE_NAME, name) == 0 && envp[n][name] == '=') at = n + 1;
  if (!at) return with_env(envp, real, listed);
  const char* value = envp[at - 1] + name + 1;
  size_t len = strlen(ENV_HELD_TRACE) + 1 + strlen(value) + 1;
  char held[len];
  snprintf(held, len, "%s=%s", ENV_HELD_TRACE, value);
  char* renamed[n + 1];
  for (size_t i = 0; i < n; ++i) renamed[i] = envp[i];
  renamed[at - 1] = held;
  renamed[n] = nullptr;
  return with_env(renamed, real, listed);
}

// The loader that only lists a program runs nothing of it: it needs no
// filter (and the wrapper in between would only slow ldd down).
bool loader_listing(const char* path, bool listed) { return listed && tw_is_loader(path); }

// Collects the arguments of an execl-style call after `arg`; with `envp`
// set, the pointer after the terminating null is the environment.
#define TW_COLLECT_ARGS(arg, argv, envp_out)                      \
  va_list ap;                                                     \
  size_t argc = 1;                                                \
  va_start(ap, arg);                                              \
  while (va_arg(ap, char*)) ++argc;                               \
  va_end(ap);                                                     \
  char* argv[argc + 1];                                           \
  argv[0] = const_cast<char*>(arg);                               \
  va_start(ap, arg);                                              \
  for (size_t i = 1; i <= argc; ++i) argv[i] = va_arg(ap, char*); \
  if (envp_out) *(envp_out) = va_arg(ap, char* const*);           \
  va_end(ap)

int exec_path(const char* path, char* const argv[], char* const envp[]) {
  if (!tw_active()) return REAL(execve)(path, argv, envp);
  bool listed = tw_exec_listed(path, argv, envp);
  uint64_t cookie = 0;
  if (const char* wrapper = loader_listing(path, listed) ? nullptr : tw_filtered_exec(path, &cookie)) {
    char* args[tw_argc(argv) + 5];
    tw_filtered_argv(wrapper, path, argv, args);
    return with_env_filtered(
        envp, [&](char** env) { return REAL(execve)(wrapper, args, env); }, listed);
  }
  return with_env(envp, [&](char** env) { return REAL(execve)(path, argv, env); }, listed, cookie);
}

int exec_search(const char* file, char* const argv[], char* const envp[]) {
  if (!tw_active()) return REAL(execvpe)(file, argv, envp);
  char found[4096];
  bool listed = tw_exec_listed(file, argv, envp);
  uint64_t cookie = 0;
  if (const char* wrapper = loader_listing(file, listed)
                                ? nullptr
                                : tw_filtered_search(file, found, sizeof found, &cookie)) {
    char* args[tw_argc(argv) + 5];
    tw_filtered_argv(wrapper, found, argv, args);
    return with_env_filtered(
        envp, [&](char** env) { return REAL(execve)(wrapper, args, env); }, listed);
  }
  return with_env(envp, [&](char** env) { return REAL(execvpe)(file, argv, env); }, listed, cookie);
}

}  // namespace

TW_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
  return exec_path(path, argv, envp);
}

TW_EXPORT int execv(const char* path, char* const argv[]) {
  return exec_path(path, argv, environ);
}

TW_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
  return exec_search(file, argv, envp);
}

TW_EXPORT int execvp(const char* file, char* const argv[]) {
  return exec_search(file, argv, environ);
}

TW_EXPORT int execl(const char* path, const char* arg, ...) {
  char* const** no_env = nullptr;
  TW_COLLECT_ARGS(arg, argv, no_env);
  return exec_path(path, argv, environ);
}

TW_EXPORT int execlp(const char* file, const char* arg, ...) {
  char* const** no_env = nullptr;
  TW_COLLECT_ARGS(arg, argv, no_env);
  return exec_search(file, argv, environ);
}

TW_EXPORT int execle(const char* path, const char* arg, ...) {
  char* const* envp = nullptr;
  TW_COLLECT_ARGS(arg, argv, &envp);
  return exec_path(path, argv, envp);
}

TW_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                       int flags) {
  if (!tw_active()) return REAL(execveat)(dirfd, path, argv, envp, flags);
  // Which program it is the library cannot tell: inside a chroot it goes
  // under the filter, which follows whatever it is.
  uint64_t cookie = 0;
  tw_filtered_unknown(&cookie);
  bool listed = tw_exec_listed(*path ? path : nullptr, argv, envp);
  return with_env(
      envp, [&](char** env) { return REAL(execveat)(dirfd, path, argv, env, flags); }, listed, cookie);
}

TW_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) {
  if (!tw_active()) return REAL(fexecve)(fd, argv, envp);
  uint64_t cookie = 0;
  tw_filtered_unknown(&cookie);
  bool listed = tw_exec_listed(nullptr, argv, envp);
  return with_env(envp, [&](char** env) { return REAL(fexecve)(fd, argv, env); }, listed, cookie);
}

// A new process has semaphore undo values of its own: no waiting here.
TW_EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                          const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (!tw_active()) return REAL(posix_spawn)(pid, path, actions, attr, argv, envp);
  bool listed = tw_exec_listed(path, argv, envp);
  uint64_t cookie = 0;
  if (const char* wrapper = loader_listing(path, listed) ? nullptr : tw_filtered_exec(path, &cookie)) {
    char* args[tw_argc(argv) + 5];
    tw_filtered_argv(wrapper, path, argv, args);
    return with_env_filtered(
        envp,
        [&](char** env) { return REAL(posix_spawn)(pid, wrapper, actions, attr, args, env); },
        listed);
  }
  return with_env(
      envp,
      [&](char** env) { return REAL(posix_spawn)(pid, path, actions, attr, argv, env); },
      listed, cookie);
}

TW_EXPORT int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (!tw_active()) return REAL(posix_spawnp)(pid, file, actions, attr, argv, envp);
  char found[4096];
  bool listed = tw_exec_listed(file, argv, envp);
  uint64_t cookie = 0;
  if (const char* wrapper = loader_listing(file, listed)
                                ? nullptr
                                : tw_filtered_search(file, found, sizeof found, &cookie)) {
    char* args[tw_argc(argv) + 5];
    tw_filtered_argv(wrapper, found, argv, args);
    return with_env_filtered(
        envp,
        [&](char** env) { return REAL(posix_spawn)(pid, wrapper, actions, attr, args, env); },
        listed);
  }
  return with_env(
      envp,
      [&](char** env) { return REAL(posix_spawnp)(pid, file, actions, attr, argv, env); },
      listed, cookie);
}

TW_EXPORT int system(const char* command) {
  if (command && tw_active()) tw_restore_env();
  return REAL(system)(command);
}

TW_EXPORT FILE* popen(const char* command, const char* type) {
  if (tw_active()) tw_restore_env();
  return REAL(popen)(command, type);
}
