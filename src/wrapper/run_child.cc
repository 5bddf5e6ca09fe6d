// SPDX-License-Identifier: GPL-2.0-or-later
// The children of a run before their exec: the daemon's process, and the
// command's, which makes the run's namespaces and waits for the key.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "client/client.h"
#include "ipc/environment.h"
#include "supervisor/supervisor.h"
#include "wrapper/run.h"
#include "wrapper/wrapper.h"

// Children start with what the wrapper itself inherited: a command started
// under nohup keeps SIGHUP ignored.
void restore_signals(const saved_signals& s) {
  for (int i = 0; i < 2; ++i) {
    sigaction(FORWARDED[i], &s.forwarded[i], nullptr);
    sigaction(TERMINAL[i], &s.terminal[i], nullptr);
  }
  sigaction(SIGCHLD, &s.child, nullptr);
  sigprocmask(SIG_SETMASK, &s.mask, nullptr);
}

void ignore_terminal_signals() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int s : TERMINAL) sigaction(s, &ign, nullptr);
}

namespace {

// The daemon run in this process, as tarnd would run: its name is tarnd's,
// so that ps and pgrep show it as before. Its signals are what an exec would
// leave: the wrapper has caught none by now, and restore_signals put back
// those it changed.
[[noreturn]] void run_daemon_here(daemon_entry entry, const std::vector<std::string>& args) {
  prctl(PR_SET_NAME, "tarnd", 0, 0, 0);
  std::vector<std::string> copy(args);
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  exit(entry(static_cast<int>(copy.size()), argv.data()));
}

}  // namespace

[[noreturn]] void exec_daemon(const std::vector<std::string>& args, int out_fd, int in_fd,
                              const db_lock& lock, pid_t wrapper, const saved_signals& sigs,
                              daemon_entry entry) {
  // Own process group: a Ctrl-C or a terminal's SIGWINCH is meant for the
  // command, and any of those would end the daemon.
  setpgid(0, 0);
  // The daemon must not outlive us, even when we are killed with SIGKILL:
  // SIGTERM makes it remove its objects and save.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != wrapper) _exit(WRAP_FAILED);
  restore_signals(sigs);
  if (dup2(out_fd, STDOUT_FILENO) < 0) _exit(WRAP_FAILED);
  if (in_fd < 0) in_fd = open("/dev/null", O_RDONLY);
  if (in_fd >= 0 && in_fd != STDIN_FILENO) dup2(in_fd, STDIN_FILENO);
  // The database's locks go with the daemon from descriptor 3 on, so that
  // they hold until the daemon's last save is done, even without us.
  int first_free = hand_down_locks(lock, 3);
  if (first_free < 0) _exit(WRAP_FAILED);
  // Descriptors our caller left open (a test's pipe, say) must not be held
  // by a process that may outlive the command.
  close_range(static_cast<unsigned>(first_free), ~0U, 0);
  // The daemon refuses to start inside an environment.
  unsetenv(ENV_KEY);
  if (entry) run_daemon_here(entry, args);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  libc_function("execv", &execv)(argv[0], argv.data());
  fprintf(stderr, "tarnwick: cannot run the daemon %s: %s\n", argv[0], strerror(errno));
  _exit(WRAP_FAILED);
}

namespace {

// The gate's word comes once the daemon has announced its key; end of file
// means that it never will (the daemon did not start), and the run ends.
command_gate wait_for_key(int gate) {
  command_gate g;
  size_t got = 0;
  while (got < sizeof g) {
    ssize_t n = read(gate, reinterpret_cast<char*>(&g) + got, sizeof g - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(WRAP_FAILED);
    got += static_cast<size_t>(n);
  }
  close(gate);
  g.supervisor[sizeof g.supervisor - 1] = '\0';
  return g;
}

}  // namespace

// Made while the daemon starts: the namespaces first, then, once the key
// has come through `gate`, the environment and the command.
[[noreturn]] void exec_wrapped_command(const std::vector<std::string>& cmd, const wrap_options& o,
                                       int gate, const std::string& lib,
                                       const saved_signals& sigs, int listener_sock,
                                       const int release[2]) {
  // The namespace's outer process and its init stay for the whole run, as
  // the wrapper does: the terminal's keys are the command's to act on.
  ignore_terminal_signals();
  unsetenv(ENV_NO_NAMESPACE);
  if (release[0] >= 0) {
    close(release[0]);
    std::string why;
    if (!namespace_enter(release[1], &why)) setenv(ENV_NO_NAMESPACE, why.c_str(), 1);
  } else if (geteuid() != 0) {
    setenv(ENV_NO_NAMESPACE,
           o.unknown_is_real
               ? "a user namespace would hide the real owners that --unknown-is-real shows"
               : "the run was started with --no-namespace",
           1);
  }
  command_gate g = wait_for_key(gate);
  long key = g.key;
  wrap_supervisor_name_socket(g.supervisor);
  restore_signals(sigs);
  char keybuf[32];
  snprintf(keybuf, sizeof keybuf, "%ld", key);
  setenv(ENV_KEY, keybuf, 1);
  const char* old = getenv("LD_PRELOAD");
  std::string preload = lib;
  if (old && *old) preload += std::string(":") + old;
#ifdef TARN_SANITIZER_PRELOAD
  // A sanitizer build: the instrumented library needs the runtimes first.
  // The commands are other people's programs: their leaks and their own
  // crash signals are not findings of ours.
  preload = std::string(TARN_SANITIZER_PRELOAD) + ":" + preload;
  const char* asan = getenv("ASAN_OPTIONS");
  std::string asan_options = std::string(asan ? asan : "") +
                             ":detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
                             "handle_abort=0:handle_sigill=0";
  setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
#endif
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // The library must agree with the daemon about unrecorded files.
  if (o.unknown_is_real)
    setenv(ENV_UNKNOWN_IS_REAL, "1", 1);
  else
    unsetenv(ENV_UNKNOWN_IS_REAL);
  // A fresh environment starts as root: ids that an earlier environment's
  // programs switched to must not leak in.
  unsetenv(ENV_UIDS);
  unsetenv(ENV_GIDS);
  unsetenv(ENV_GROUPS);
  unsetenv(ENV_SYSCALLS);
  if (o.syscalls) {
    // The library makes its own status calls with the cookie, which the
    // filter lets through; all else it leaves to the supervisor.
    uint64_t cookie = syscall_cookie();
    char c[32];
    env_format_cookie(c, sizeof c, cookie);
    setenv(ENV_SYSCALLS, c, 1);
    int listener = syscall_filter_install(cookie);
    if (listener < 0) {
      fprintf(stderr, "tarnwick: cannot install the system-call filter: %s\n", strerror(errno));
      _exit(WRAP_FAILED);
    }
    if (send_fd(listener_sock, listener) != 0) _exit(WRAP_FAILED);
    close(listener);
    close(listener_sock);
  }
  _exit(exec_command(cmd));
}

