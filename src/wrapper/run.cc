// SPDX-License-Identifier: GPL-2.0-or-later
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "client/client.h"
#include "ipc/ipc_msg.h"
#include "supervisor/supervisor.h"
#include "wrapper/wrapper.h"
#include "ipc/environment.h"

namespace {

// Signals that end the run, and those a terminal sends to the whole
// foreground group (the command gets those itself, the wrapper ignores them;
// a SIGINT that a process sends ends the run).
constexpr int FORWARDED[] = {SIGTERM, SIGHUP};
constexpr int TERMINAL[] = {SIGINT, SIGQUIT};

// What the run's processes get once it ends: the signal that ended it, or
// SIGTERM when the command ended; SIGKILL this much later. The wrapper gives
// up on processes that refuse even that (set-user-ID programs of another
// user, where there is no namespace) some time after.
constexpr long long RUN_END_GRACE_MS = 500;
constexpr long long RUN_END_GIVE_UP_MS = 1000;

struct saved_signals {
  struct sigaction forwarded[2];
  struct sigaction terminal[2];
  struct sigaction child;
  sigset_t mask;
};

// Whether a signal the run's loop took ends the run. One that we were
// started with ignored stays ignored (nohup, a script's background job),
// and so does the terminal's SIGINT, which reached the command's group
// itself.
bool ends_run(const saved_signals& s, int sig, const siginfo_t& si) {
  const struct sigaction* inherited = sig == SIGTERM  ? &s.forwarded[0]
                                      : sig == SIGHUP ? &s.forwarded[1]
                                      : sig == SIGINT ? &s.terminal[0]
                                                      : nullptr;
  if (!inherited || inherited->sa_handler == SIG_IGN) return false;
  return sig != SIGINT || si.si_code != SI_KERNEL;
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Removal by identifier, not by key: a key freed by our daemon may already
// belong to another one.
void remove_ipc(const client_conn& d) {
  if (d.req_queue >= 0) msgctl(d.req_queue, IPC_RMID, nullptr);
  if (d.reply_queue >= 0) msgctl(d.reply_queue, IPC_RMID, nullptr);
  if (d.sem_id >= 0) semctl(d.sem_id, 0, IPC_RMID);
  client_remove_table(&d);
}

// Reads the one announcement line "key:pid\n". False at end of file (the
// daemon ended) or on a line too long to be one.
bool read_announcement(int fd, std::string* line) {
  line->clear();
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line->size() > 64) return false;
    *line += c;
  }
}

void describe_status(int wstatus, char* buf, size_t len) {
  if (WIFSIGNALED(wstatus))
    snprintf(buf, len, "was killed by signal %d (%s)", WTERMSIG(wstatus), strsignal(WTERMSIG(wstatus)));
  else
    snprintf(buf, len, "exited with status %d", WEXITSTATUS(wstatus));
}

[[noreturn]] void exec_daemon(const std::vector<std::string>& args, int out_fd, int in_fd,
                              const db_lock& lock, pid_t wrapper, const saved_signals& sigs) {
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
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  libc_function("execv", &execv)(argv[0], argv.data());
  fprintf(stderr, "tarnwick: cannot run the daemon %s: %s\n", argv[0], strerror(errno));
  _exit(WRAP_FAILED);
}

// What the command's process waits for: the daemon's key, and the name of
// the supervisor's socket (empty when there is none), which is made only
// once the daemon runs, shortly before the keeper that removes it whatever
// ends the run.
struct command_gate {
  long key;
  char supervisor[sizeof(wrap_supervisor::name)];
};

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

// Made while the daemon starts: the namespaces first, then, once the key
// has come through `gate`, the environment and the command.
[[noreturn]] void exec_wrapped_command(const std::vector<std::string>& cmd, const wrap_options& o,
                                       int gate, const std::string& lib,
                                       const saved_signals& sigs, int listener_sock,
                                       const int release[2]) {
  // The namespace's outer process and its init stay for the whole run, as
  // the wrapper does: the terminal's keys are the command's to act on.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int s : TERMINAL) sigaction(s, &ign, nullptr);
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
  supervisor_name_socket(g.supervisor);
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

}  // namespace

namespace {

// What a stopped or lost daemon leaves the user, for the wrapper's message.
std::string lost_database_note(const wrap_options& o, int wstatus, time_t started) {
  if (o.save_file.empty()) return "";
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1)
    return "; the database could not be saved into " + o.save_file + " (the daemon said why above)";
  if (!WIFSIGNALED(wstatus)) return "";
  std::string note = "; the database was not saved";
  struct stat st;
  std::string crash = o.save_file + ".crash";
  if (stat(crash.c_str(), &st) == 0 && st.st_mtime >= started)
    note += "; what the daemon held is in " + crash + ", and " + o.save_file + " is as it was";
  return note;
}

int run_locked(const wrap_options& o, const db_lock& lock, int* killed_by);

}  // namespace

int run_wrapped(const wrap_options& o) {
  db_lock lock;
  // A FIFO or a device keeps no database that a second run could cut short.
  struct stat st;
  bool stream = !o.save_file.empty() && stat(o.save_file.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  if (!o.save_file.empty() && !stream) {
    std::string error;
    if (!lock_database(o.save_named.empty() ? o.save_file : o.save_named, o.save_file, &lock, &error)) {
      fprintf(stderr, "tarnwick: %s\n", error.c_str());
      return WRAP_FAILED;
    }
  }
  int killed_by = 0;
  int status = run_locked(o, lock, &killed_by);
  unlock_database(&lock);
  if (killed_by) end_by_signal(killed_by);
  return status;
}

namespace {

int run_locked(const wrap_options& o, const db_lock& lock, int* killed_by) {
  time_t started = time(nullptr);
  std::string tarnd = daemon_path();
  if (tarnd.empty() || access(tarnd.c_str(), X_OK) != 0) {
    fprintf(stderr, "tarnwick: cannot find the daemon tarnd%s%s (set TARND to name it)\n",
            tarnd.empty() ? "" : " at ", tarnd.c_str());
    return WRAP_FAILED;
  }
  std::string lib = library_path();
  if (lib.empty() || access(lib.c_str(), R_OK) != 0) {
    fprintf(stderr, "tarnwick: cannot find libtarnwick.so%s%s (set TARNWICK_LIB to name it)\n",
            lib.empty() ? "" : " at ", lib.c_str());
    return WRAP_FAILED;
  }
  // LD_PRELOAD splits its list at blanks and colons.
  if (lib.find_first_of(" :") != std::string::npos) {
    fprintf(stderr, "tarnwick: the library path %s holds a blank or colon, which LD_PRELOAD cannot carry\n",
            lib.c_str());
    return WRAP_FAILED;
  }

  int in_fd = -1;
  if (!o.load_file.empty()) {
    in_fd = open(o.load_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) {
      fprintf(stderr, "tarnwick: cannot read %s: %s\n", o.load_file.c_str(), strerror(errno));
      return WRAP_FAILED;
    }
    // What is loaded is what was opened: checked here, not by its name.
    struct stat st;
    std::string error;
    bool from_db = !o.load_named.empty();
    if (fstat(in_fd, &st) == 0 && (S_ISREG(st.st_mode) || from_db) &&
        !owned_or_refuse(from_db ? "the database" : "the database to load", from_db ? o.load_named : o.load_file, st,
                         &error, !from_db)) {
      fprintf(stderr, "tarnwick: %s\n", error.c_str());
      close(in_fd);
      return WRAP_FAILED;
    }
  }

  // The signals that end the run, and the children's ends, are taken one at
  // a time by the run's loop; held until then, so that a SIGTERM that comes
  // while the run starts ends it once the command exists.
  saved_signals sigs;
  sigset_t hold;
  sigemptyset(&hold);
  for (int s : FORWARDED) sigaddset(&hold, s);
  sigaddset(&hold, SIGINT);
  sigaddset(&hold, SIGCHLD);
  sigprocmask(SIG_BLOCK, &hold, &sigs.mask);
  for (int i = 0; i < 2; ++i) sigaction(FORWARDED[i], nullptr, &sigs.forwarded[i]);
  for (int i = 0; i < 2; ++i) sigaction(TERMINAL[i], nullptr, &sigs.terminal[i]);
  // A caller that ignores SIGCHLD would have our children reaped unseen.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, &sigs.child);
  // Processes that the command leaves behind, and their own, stay ours when
  // their parents end, in every mode: the run's end finds them all.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) {
    perror("tarnwick: pipe");
    return WRAP_FAILED;
  }
  std::vector<std::string> args = daemon_args(tarnd, o);
  pid_t self = getpid();
  pid_t daemon = fork();
  if (daemon < 0) {
    perror("tarnwick: fork");
    return WRAP_FAILED;
  }
  if (daemon == 0) exec_daemon(args, out[1], in_fd, lock, self, sigs);
  setpgid(daemon, daemon);
  close(out[1]);
  if (in_fd >= 0) close(in_fd);

  // The command's process is made meanwhile: its namespaces take about as
  // long as the daemon's start, and it waits only for the key.
  std::vector<std::string> cmd = command_or_shell(o);
  wrap_supervisor sup;
  supervisor_name_wrapper();
  int socks[2] = {-1, -1};
  int gate[2] = {-1, -1};
  // Root can chroot and mount already, and would lose its power over other
  // users' files in a namespace.
  int release[2] = {-1, -1};
  pid_t child = -1;
  const char* failed = nullptr;
  if (o.syscalls && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0)
    failed = "socketpair";
  else if (pipe2(gate, O_CLOEXEC) != 0)
    failed = "pipe";
  if (!failed) {
    if (!o.no_namespace && !o.unknown_is_real && geteuid() != 0 &&
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, release) != 0) {
      release[0] = release[1] = -1;
    }
    child = fork();
    if (child < 0) failed = "fork";
  }
  if (child == 0) {
    close(out[0]);
    close(gate[1]);
    exec_wrapped_command(cmd, o, gate[0], lib, sigs, socks[1], release);
  }
  if (gate[0] >= 0) close(gate[0]);
  if (release[1] >= 0) close(release[1]);
  // Without the key the command's process ends unseen; so does its
  // namespace, once told.
  auto drop_command = [&]() {
    if (gate[1] >= 0) close(gate[1]);
    gate[1] = -1;
    namespace_release(release[0]);
    if (child > 0) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  };
  if (failed) {
    fprintf(stderr, "tarnwick: %s: %s\n", failed, strerror(errno));
    close(out[0]);
    drop_command();
    kill(daemon, SIGTERM);
    while (waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
    }
    return WRAP_FAILED;
  }

  std::string line;
  bool got = read_announcement(out[0], &line);
  close(out[0]);
  long key = 0, pid = 0;
  if (!got || !announce_parse(line.c_str(), &key, &pid) || pid != daemon) {
    drop_command();
    int st = 0;
    if (got) kill(daemon, SIGTERM);
    while (waitpid(daemon, &st, 0) < 0 && errno == EINTR) {
    }
    char how[96];
    describe_status(st, how, sizeof how);
    if (got)
      fprintf(stderr, "tarnwick: the daemon %s announced \"%s\", not its key and pid\n", tarnd.c_str(),
              line.c_str());
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != DAEMON_REFUSED_FILES)
      fprintf(stderr, "tarnwick: the daemon %s did not start (it %s)\n", tarnd.c_str(), how);
    // Else the user's files were refused, each with its fault said already.
    return WRAP_FAILED;
  }

  client_conn ipc;
  if (int e = client_open(&ipc, static_cast<int32_t>(key))) {
    const char* refusal = client_open_refusal(e);
    fprintf(stderr, "tarnwick: cannot open the message queues of key %ld: %s\n", key,
            refusal ? refusal : strerror(e));
    drop_command();
    kill(daemon, SIGTERM);
    while (waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
    }
    remove_ipc(ipc);
    return WRAP_FAILED;
  }
  if (o.debug) fprintf(stderr, "tarnwick: daemon %ld serves key %ld\n", pid, key);

  // The terminal's interrupt and quit keys reach the command's group, which
  // is ours: the command decides what they mean, the wrapper stays to clean up.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int s : TERMINAL) sigaction(s, &ign, nullptr);

  supervisor_prepare(&sup);
  command_gate word{};
  word.key = key;
  memcpy(word.supervisor, sup.name, sizeof word.supervisor);
  for (size_t put = 0; put < sizeof word;) {
    ssize_t n = write(gate[1], reinterpret_cast<char*>(&word) + put, sizeof word - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  close(gate[1]);
  // Made while the command's process starts (it waits for nothing of it).
  int keeper_end = -1;
  pid_t keeper = keeper_start(ipc, daemon, sup.name, &keeper_end);
  int listener = -1;
  if (o.syscalls) {
    close(socks[1]);
    // Nothing comes when the command failed before its exec: it then ends
    // with its status as usual.
    listener = recv_fd(socks[0]);
    close(socks[0]);
  }
  if (!supervisor_begin(&sup, listener, &ipc, o)) {
    fprintf(stderr, "tarnwick: cannot start the system-call supervisor\n");
    if (listener >= 0) kill(child, SIGKILL);
  }

  // The run ends when the command ends, or at a SIGTERM, SIGHUP or SIGINT
  // of ours: every process of the run gets that signal (SIGTERM when the
  // command ended), SIGKILL after the grace, and the daemon is stopped and
  // saves once none is left. A terminal's SIGINT went to the command's
  // group itself and is the command's business.
  run_exclusions ex;
  ex.pids[0] = daemon;
  ex.pids[1] = keeper;
  int command_status = 0;
  bool command_done = false, daemon_gone = false, ending = false, settled = false;
  long long deadline = 0;
  auto begin_end = [&](int sig) {
    int refused = 0;
    int left = signal_run(ex, sig, &refused);
    if (!ending) deadline = now_ms() + RUN_END_GRACE_MS;
    ending = true;
    return left;
  };
  for (;;) {
    for (;;) {
      int st = 0;
      pid_t who = waitpid(-1, &st, WNOHANG);
      if (who < 0 && errno == EINTR) continue;
      if (who <= 0) break;
      if (who == child) {
        command_done = true;
        command_status = st;
        // In a namespace of the run's own, the process outside said which
        // is its init before it started anything.
        int32_t init = 0;
        if (release[0] >= 0 && recv(release[0], &init, sizeof init, MSG_DONTWAIT) == sizeof init)
          ex.init = init;
      } else if (who == daemon && !daemon_gone) {
        daemon_gone = true;
        // Clients would otherwise wait on queues nobody reads: without them
        // their calls fail at once with EIDRM.
        remove_ipc(ipc);
        char how[96];
        describe_status(st, how, sizeof how);
        fprintf(stderr,
                "tarnwick: the daemon (pid %d) %s while the command ran; its message queues are "
                "removed, so the command's further calls fail%s\n",
                daemon, how, lost_database_note(o, st, started).c_str());
      }
    }
    // The supervisor's session is no process of the run; its number is set
    // by the thread that starts it.
    ex.pids[2] = sup.pid.load();
    ex.session = ex.pids[2];
    bool settle = false;
    // Most runs end here, with nothing left.
    if (command_done && !ending && !run_may_remain(ex)) break;
    if (command_done && !ending && !settled) {
      // What the command left may be ending by itself: a moment for that
      // before every process of the system is looked at.
      settled = true;
      settle = true;
    } else if (command_done) {
      long long now = now_ms();
      int refused = 0, left;
      if (!ending)
        left = begin_end(SIGTERM);
      else
        left = signal_run(ex, now >= deadline ? SIGKILL : 0, &refused);
      if (left == 0) break;
      // What would not take even SIGKILL runs on without us.
      if (left == refused && now >= deadline + RUN_END_GIVE_UP_MS) break;
    } else if (ending && now_ms() >= deadline) {
      signal_run(ex, SIGKILL, nullptr);
    }
    siginfo_t si{};
    timespec tick{0, (settle ? 2 : 20) * 1000000L};
    int sig = sigtimedwait(&hold, &si, ending || settle ? &tick : nullptr);
    if (sig > 0 && ends_run(sigs, sig, si)) begin_end(sig);
  }
  // Programs under the filter are all gone: the supervisor ends.
  supervisor_end(&sup);

  if (!daemon_gone) {
    // Every request sent must be in the database before it is saved: wait
    // until the daemon has taken the last one off the queue. It finishes the
    // request in hand before it acts on SIGTERM.
    for (;;) {
      msqid_ds ds;
      if (msgctl(ipc.req_queue, IPC_STAT, &ds) < 0 || ds.msg_qnum == 0) break;
      int st;
      if (waitpid(daemon, &st, WNOHANG) == daemon) {
        daemon_gone = true;
        char how[96];
        describe_status(st, how, sizeof how);
        fprintf(stderr, "tarnwick: the daemon (pid %d) %s before it took the last requests\n", daemon, how);
        break;
      }
      sleep_ms(1);
    }
    if (!daemon_gone) {
      kill(daemon, SIGTERM);
      int st = 0;
      while (waitpid(daemon, &st, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        daemon_gone = true;
        char how[96];
        describe_status(st, how, sizeof how);
        fprintf(stderr, "tarnwick: the daemon %s when it was stopped%s\n", how,
                lost_database_note(o, st, started).c_str());
      }
    }
    remove_ipc(ipc);
  }
  if (release[0] >= 0) close(release[0]);
  if (keeper_end >= 0) close(keeper_end);
  int status = exit_status_of(command_status);
  if (command_done && WIFSIGNALED(command_status)) *killed_by = WTERMSIG(command_status);
  // A command that succeeded while the daemon was lost, or whose database
  // could not be saved, may have lost what it did: that is no success.
  return status == 0 && daemon_gone ? WRAP_FAILED : status;
}

}  // namespace
