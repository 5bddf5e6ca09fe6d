// SPDX-License-Identifier: GPL-2.0-or-later
// The steps of one run in a fresh environment, in their order: resolve,
// make the command's process (its namespaces), start the daemon meanwhile,
// connect and let the command go, wait for the run's end, stop. Each can be
// called alone; the command's process and the daemon may be started in
// either order.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "wrapper/wrapper.h"

// Signals that end the run, and those a terminal sends to the whole
// foreground group (the command gets those itself, the wrapper ignores them;
// a SIGINT that a process sends ends the run).
inline constexpr int FORWARDED[] = {SIGTERM, SIGHUP};
inline constexpr int TERMINAL[] = {SIGINT, SIGQUIT};

// What the wrapper inherited of the signals it takes over, for its children.
struct saved_signals {
  struct sigaction forwarded[2];
  struct sigaction terminal[2];
  struct sigaction child;
  sigset_t mask;
};

// The daemon's own entry, where the program that runs the wrapper holds the
// daemon too: it takes the command line that tarnd would be given.
using daemon_entry = int (*)(int argc, char** argv);

// Makes the daemon's process run `entry` after its fork instead of executing
// tarnd, where the run allows it (see run_resolve). Null: tarnd is executed.
void set_daemon_entry(daemon_entry entry);

// The daemon and the library to run with, and the database to load, opened
// (-1: none). `entry`: the daemon runs in the forked process, no tarnd is
// executed (tarnd is then only named in messages).
struct run_files {
  std::string tarnd;
  std::string lib;
  int in_fd = -1;
  daemon_entry entry = nullptr;
};

// Everything one run holds, from start to stop.
struct wrap_run {
  const wrap_options* o = nullptr;
  const db_lock* lock = nullptr;
  time_t started = 0;
  run_files files;
  saved_signals sigs{};
  sigset_t hold{};  // the signals the run's loop takes
  int announce = -1;  // the daemon's standard output, until it has announced
  pid_t daemon = -1;
  pid_t child = -1;  // the command's process
  int gate = -1;     // the wrapper's end of the command's gate
  int listener_sock = -1;  // --syscalls: where the command's filter comes
  int release = -1;  // the wrapper's end of the namespace's release pair
  pid_t keeper = -1;
  int keeper_end = -1;
  long key = 0;
  client_conn ipc;
  wrap_supervisor sup;
  bool sup_prepared = false;  // its socket made (or tried)
  int sup_signals = -1;  // the run's signals, while the supervisor waits to be made
  run_exclusions ex;
  int command_status = 0;
  bool command_done = false;
  bool daemon_gone = false;
};

// Finds the daemon and the library and opens the database to load. False
// with the message written.
bool run_resolve(const wrap_options& o, run_files* f);

// Holds the signals that end the run until its loop takes them, and makes
// the wrapper the subreaper of the run's processes.
void run_take_signals(wrap_run* r);

// Starts the daemon, which announces its key on r->announce. False with the
// message written and the command's process, if made, ended.
bool run_start_daemon(wrap_run* r);

// Makes the command's process, which makes the run's namespaces and waits
// for the key. False with the message written, the command's process and
// the daemon, if started, ended.
bool run_namespace(wrap_run* r);

// Reads the daemon's announcement and opens its queues. False with the
// message written and the run's processes ended.
bool run_connect(wrap_run* r);

// Gives the command its key and starts the keeper and the supervisor.
void run_begin_command(wrap_run* r);

// Until the run is over: the command has ended and no process of the run is
// left, or the end's grace is past.
void run_wait(wrap_run* r);

// Ends the supervisor, lets the daemon take the last requests, stops it and
// removes its objects. The status to end with; *killed_by the command's
// signal when it died by one.
int run_stop(wrap_run* r, int* killed_by);

// Sends `sig` to `pid` (none for 0) and reaps it; its wait status in *status.
// False when it is no child of ours.
bool stop_and_wait(pid_t pid, int sig, int* status);

// The children's side (run_child.cc): the daemon's process before its exec,
// and the command's, which waits on `gate` for the key.
void restore_signals(const saved_signals& s);
void ignore_terminal_signals();
// The daemon's process: executes args[0], or with `entry` runs it in place.
[[noreturn]] void exec_daemon(const std::vector<std::string>& args, int out_fd, int in_fd, const db_lock& lock,
                              pid_t wrapper, const saved_signals& sigs, daemon_entry entry = nullptr);
[[noreturn]] void exec_wrapped_command(const std::vector<std::string>& cmd, const wrap_options& o, int gate,
                                       const std::string& lib, const saved_signals& sigs, int listener_sock,
                                       const int release[2]);

// What the command's process waits for: the daemon's key, and the name of
// the supervisor's socket (empty when there is none), which is made only
// once the daemon runs, shortly before the keeper that removes it whatever
// ends the run.
struct command_gate {
  long key;
  char supervisor[sizeof(wrap_supervisor::name)];
};
