// The command and the daemon's arguments, the exit status, and whether a
// key is served by a live daemon.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/client.h"
#include "client/program.h"
#include "ipc/environment.h"
#include "ipc/ipc_msg.h"
#include "wrapper/wrapper.h"

int exit_status_of(int wstatus) {
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return WRAP_FAILED;
}

void end_by_signal(int sig) {
  // The core, if any, was the command's to dump; a second one of ours would
  // only hide it. The limit alone does not stop a core_pattern that pipes
  // the core to a program; a process that is not dumpable dumps none.
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  sigprocmask(SIG_UNBLOCK, &s, nullptr);
  kill(getpid(), sig);
  // Only a signal that cannot end a process comes back here.
  _exit(128 + sig);
}

std::vector<std::string> daemon_args(const std::string& tarnd, const wrap_options& o) {
  std::vector<std::string> a{tarnd, "--foreground"};
  if (o.debug) a.push_back("--debug");
  if (o.unknown_is_real) a.push_back("--unknown-is-real");
  if (!o.save_file.empty()) {
    a.push_back("--save-file");
    a.push_back(o.save_file);
    // A run that changed nothing leaves its database's files as they were.
    a.push_back("--skip-unchanged-save");
  }
  // The whole file must load: a run on a database read only in part would
  // save it back shortened.
  if (!o.load_file.empty()) {
    a.push_back("--strict-load");
    a.push_back(o.load_named.empty() ? o.load_file : o.load_named);
  }
  if (!o.xattr_file.empty()) {
    a.push_back("--xattr-file");
    a.push_back(o.xattr_file);
  }
  if (!o.ident_file.empty()) {
    a.push_back("--ident-file");
    a.push_back(o.ident_file);
  }
  // Side files that name entries the database does not hold belong to
  // another save of it (the database was cut, replaced or rolled back): a
  // run would save them back without those lines. The daemon refuses them.
  bool sides = !o.xattr_file.empty() || !o.ident_file.empty();
  const std::string& db = !o.load_file.empty() ? (o.load_named.empty() ? o.load_file : o.load_named)
                                               : (o.save_named.empty() ? o.save_file : o.save_named);
  if (sides && !db.empty()) {
    a.push_back("--strict-set");
    a.push_back(db);
  }
  return a;
}

std::vector<std::string> command_or_shell(const wrap_options& o) {
  if (!o.command.empty()) return o.command;
  const char* shell = getenv("SHELL");
  return {shell && *shell ? shell : "/bin/sh"};
}

int exec_command(const std::vector<std::string>& cmd) {
  std::vector<char*> argv;
  for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A program the library cannot be loaded into gets the filter here, as
  // the library gives it to the programs the command starts.
  char found[PATH_MAX];
  if (getenv(ENV_SUPERVISOR) && !getenv(ENV_SYSCALLS) &&
      program_search(argv[0], found, sizeof found) && program_needs_filter(found)) {
    std::vector<char*> filtered{found};
    filtered.insert(filtered.end(), argv.begin(), argv.end());
    return exec_filtered(filtered.data());
  }
  libc_function("execvp", &execvp)(argv[0], argv.data());
  int e = errno;
  fprintf(stderr, "tarnwick: cannot run %s: %s\n", argv[0], strerror(e));
  return e == ENOENT ? WRAP_NOT_FOUND : WRAP_CANNOT_EXEC;
}

bool serves_key(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (!*text || *end || errno || v < INT32_MIN || v > INT32_MAX) return false;
  client_conn c;
  if (client_open(&c, static_cast<int32_t>(v)) != 0) return false;
  // Objects left by a killed daemon look the same as a live one's: only an
  // answer tells. A stat of a key no file has changes nothing; a busy
  // daemon is waited for as long as it lives.
  ipc_msg m;
  memset(&m, 0, sizeof m);
  m.mtype = 1;
  m.op = OP_STAT;
  return client_call_patient(&c, &m, 2000) == 0 && m.op == OP_STAT;
}

