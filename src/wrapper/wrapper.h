// SPDX-License-Identifier: GPL-2.0-or-later
// The wrapper `tarnwick`: starts the daemon, runs one command in its
// environment, stops the daemon once every request has been taken, and
// returns the command's status.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

#include <string>
#include <vector>

// Statuses of the wrapper itself, apart from the command's own.
constexpr int WRAP_FAILED = 125;       // bad command line, daemon did not start
constexpr int WRAP_CANNOT_EXEC = 126;  // command found but not runnable
constexpr int WRAP_NOT_FOUND = 127;    // command not found

struct wrap_options {
  std::string save_file;  // --save-file, or the --db file, resolved to the real file
  std::string save_named; // the save file as given, for messages
  std::string load_file;  // --load, or the --db file (resolved) when it exists
  std::string load_named; // the --db file as given when it is loaded, for messages
  std::string db_file;    // --db as given
  std::string xattr_file; // --xattr-file, or the --db file + ".xattr"
  std::string ident_file; // --ident-file, or the --db file + ".ident"
  bool unknown_is_real = false;
  bool debug = false;
  bool syscalls = false;  // --syscalls: cover every process at the system-call level
  bool no_namespace = false;  // --no-namespace: no user, mount and PID namespace of the run's own
  bool help = false;
  bool version = false;
  std::vector<std::string> command;  // empty: the shell
};

// Reads the options up to the first argument that is no option (or "--").
// Returns false with a message in *error on a bad command line.
bool parse_options(int argc, char** argv, wrap_options* o, std::string* error);

// Turns --db into load and save files, the save file (and the --db file)
// resolved once to the file itself, so that every name of one database
// shares its lock and its side files. Returns false with a message in *error.
bool resolve_db(wrap_options* o, std::string* error);

// Whether `st`, the file `path` of the save set (what it is to the run:
// "the database", ...), is a regular file of ours that nobody else may
// write (`roots_too`: or root's); false with the refusal in *error.
bool owned_or_refuse(const char* what, const std::string& path, const struct stat& st, std::string* error,
                     bool roots_too = false);

void print_usage(FILE* f);

// Where the daemon and the preload library are: the environment's choice, or
// beside our own executable. Empty when the directory cannot be found.
std::string self_dir();
std::string daemon_path();
std::string library_path();

// The daemon's command line for these options.
std::vector<std::string> daemon_args(const std::string& tarnd, const wrap_options& o);

// The command to run: the given one, else $SHELL, else /bin/sh.
std::vector<std::string> command_or_shell(const wrap_options& o);

// exec()s the command with its PATH search; returns only on failure, with the
// status to end with.
int exec_command(const std::vector<std::string>& cmd);

// Whether a live daemon of our own user serves the key given as text (the
// value of TARNWICKKEY): its objects are ours with mode 0600 and it answers
// a query.
bool serves_key(const char* text);

// The exclusive locks of one run on its database, in the user's own lock
// directories: in each, one for the real save file's name in its directory
// and one for the file itself where it exists (see lock.cc).
struct db_lock {
  struct slot {
    std::string path;
    bool of_file = false;  // the file's own lock, not its name's
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<slot> slots;
};

// Takes the locks of `real` (the resolved save file), or refuses at once with
// a message in *error, naming `named` and `real`, when another run holds one.
bool lock_database(const std::string& named, const std::string& real, db_lock* lock, std::string* error);
// Removes the lock files (when they are still ours) and lets go of the locks.
void unlock_database(db_lock* lock);
// In the daemon's process: puts the locked descriptors at `first` onwards,
// inheritable; returns the first descriptor after them, or -1.
int hand_down_locks(const db_lock& lock, int first);

// A directory `name` of the user's own beside the lock directories, made
// (0700) where it is missing and refused where it is not the user's alone.
bool private_state_dir(const char* name, std::string* dir, std::string* error);

// The state of a package build whose root command runs once per step
// (build_state.cc): where this run is such a step (DEB_GAIN_ROOT_CMD names
// this program, under a dpkg-buildpackage), the build's database in the
// user's own directory, and the lock that gives the build's steps their
// turns, held until build_state_release. 1: found (*b set); 0: no such
// build; -1: one that cannot be kept, with the reason in *error.
struct build_state {
  std::string db;
  int wait_fd = -1;
};
int build_state_find(build_state* b, std::string* error);
void build_state_release(build_state* b);

// The whole run in a fresh environment; returns the exit status, or, when
// the command died by a signal, dies by it once the database is saved.
int run_wrapped(const wrap_options& o);

// The environment's supervisor (supervise.cc): before the command starts,
// its socket (wrap_supervisor_prepare, in the wrapper) and the variables that
// name it and us (wrap_supervisor_name_wrapper before the command's process is
// made, wrap_supervisor_name_socket in it: the socket's name, or none, which
// unsets both); once the command runs,
// its process, serving the command's own filter when there is one; and the
// wrapper's word that the command is over, after which it waits until no
// process under a filter is left.
struct client_conn;
struct wrap_supervisor {
  int sock = -1;
  int done[2] = {-1, -1};
  int alive[2] = {-1, -1};
  std::atomic<pid_t> pid{-1};
  char name[108] = {};  // as long as a socket's name may be
  // What the supervisor is started with.
  const client_conn* conn = nullptr;
  bool unknown_is_real = false;
  bool debug = false;
};
bool wrap_supervisor_prepare(wrap_supervisor* s);
void wrap_supervisor_name_wrapper();
void wrap_supervisor_name_socket(const char* name);
bool wrap_supervisor_begin(wrap_supervisor* s, int listener, const client_conn* conn,
                      const wrap_options& o);
void wrap_supervisor_end(wrap_supervisor* s);
// tarnwick --exec-filtered PATH ARGV...: runs PATH under the filter, which
// it hands to the environment's supervisor first.
int exec_filtered(char** argv);

// The end of a run (run_end.cc). The wrapper is the subreaper of the run's
// processes: every process it started, and their descendants, except the
// daemon, the keeper and the supervisor's session (`session`, its
// supervisor's pid). signal_run sends `sig` to each of them (0: only looks)
// and returns how many there are, of which *refused would not take it.
// `init` is the run's namespace's init: once the command has ended, it is
// no process of the run while it has no children, since it then ends by
// itself.
struct run_exclusions {
  pid_t pids[3] = {-1, -1, -1};
  pid_t session = -1;
  pid_t init = -1;
};
int signal_run(const run_exclusions& ex, int sig, int* refused);
// Most runs end with no process left: the wrapper's own children say so
// without a look at every process of the system. True when there may be one.
bool run_may_remain(const run_exclusions& ex);
// The keeper: a process of its own session that removes the run's objects
// (by identifier, where they still carry the run's key) and the
// supervisor's socket with its directory (none when empty) once both the
// wrapper and the daemon have ended, however they ended. The wrapper holds
// *wrapper_end for the rest of its life. Its pid, or -1.
struct client_conn;
pid_t keeper_start(const client_conn& c, pid_t daemon, const char* supervisor_socket, int* wrapper_end);

// The run's own user, mount and PID namespace (namespace.cc). In the
// command's process, before anything else: makes the namespaces, in which
// the real user and group are 0, and returns true in the command's own
// process, which is then the second of the new PID namespace (its first, the
// namespace's init, and this process outside it stay behind to reap and to
// relay the command's status, ignore the signals that end a run, which the
// wrapper sends every process of the run itself, and keep none of the
// wrapper's descriptors beyond the standard three). The init ends once the
// command and every other process in the namespace have ended. `release` is
// the init's end of a socket pair on which the wrapper may say that the run
// is over before that: the init then ends and takes every process left in
// the namespace with it; the process outside sends the init's pid (an
// int32_t) on it first. False where the namespaces cannot be made, with the
// reason in *why; the process is then unchanged.
bool namespace_enter(int release, std::string* why);

// Closes every descriptor from 3 on but `a`, `b` and `c` (any may be -1): a
// process that stays for the run (the namespace's relays, the keeper) holds
// nothing of the wrapper's, whose ends must close with it.
void close_all_but(int a, int b, int c = -1);
// The wrapper's word, on its end of the pair.
void namespace_release(int release);

// Maps a wait status to the status we end with (128+N for signal N).
int exit_status_of(int wstatus);
// Ends this process by `sig`, as a command that died by it ended: a caller
// (a shell's loop) then sees the death, not a status. Dumps no core.
[[noreturn]] void end_by_signal(int sig);

// The C library's own execv and execvp. Run inside an environment, we have
// the library preloaded, and its exec calls would give what we start the
// environment's variables back: the daemon must start without a key, and a
// fresh environment's command with its own.
template <typename F>
F* libc_function(const char* name, F* fallback) {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  void* f = libc ? dlsym(libc, name) : nullptr;
  return f ? reinterpret_cast<F*>(f) : fallback;
}
