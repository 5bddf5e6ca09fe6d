// SPDX-License-Identifier: GPL-2.0-or-later
// One run in a fresh environment, step by step (see run.h): the files
// resolved, the daemon and the command started side by side, connected and
// let go; the wait and the stop are in run_wait.cc.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/sem.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "client/client.h"
#include "ipc/environment.h"
#include "ipc/ipc_msg.h"
#include "supervisor/supervisor.h"
#include "wrapper/run.h"
#include "wrapper/wrapper.h"
#include "wrapper/run_internal.h"

namespace run_internal {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Removal by identifier, not by key: a key freed by our daemon may already
// belong to another one.
void remove_ipc(const client_conn& d) {
  if (d.req_queue >= 0) msgctl(d.req_queue, IPC_RMID, nullptr);
  if (d.reply_queue >= 0) msgctl(d.reply_queue, IPC_RMID, nullptr);
  if (d.sem_id >= 0) semctl(d.sem_id, 0, IPC_RMID);
  client_remove_table(&d);
}


void describe_status(int wstatus, char* buf, size_t len) {
  if (WIFSIGNALED(wstatus))
    snprintf(buf, len, "was killed by signal %d (%s)", WTERMSIG(wstatus), strsignal(WTERMSIG(wstatus)));
  else
    snprintf(buf, len, "exited with status %d", WEXITSTATUS(wstatus));
}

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

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Without the key the command's process ends unseen; so does its
// namespace, once told.
void drop_command(wrap_run* r) {
  close_fd(&r->gate);
  namespace_release(r->release);
  if (r->child > 0) stop_and_wait(r->child, 0, nullptr);
}

}  // namespace run_internal

using namespace run_internal;

namespace {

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

}  // namespace

bool stop_and_wait(pid_t pid, int sig, int* status) {
  if (sig) kill(pid, sig);
  int st = 0;
  pid_t got;
  while ((got = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (status) *status = st;
  return got == pid;
}

namespace {

daemon_entry own_daemon = nullptr;

// The daemon runs in the wrapper's forked process unless another one is
// named (TARND), or the wrapper itself runs with a preloaded library, which
// an exec would hand to the daemon afresh but a fork hands on with its
// state.
daemon_entry daemon_here() {
  const char* named = getenv(ENV_TARND);
  const char* preload = getenv("LD_PRELOAD");
  if ((named && *named) || (preload && *preload)) return nullptr;
  return own_daemon;
}

}  // namespace

void set_daemon_entry(daemon_entry entry) { own_daemon = entry; }

bool run_resolve(const wrap_options& o, run_files* f) {
  f->tarnd = daemon_path();
  f->entry = daemon_here();
  if (!f->entry && (f->tarnd.empty() || access(f->tarnd.c_str(), X_OK) != 0)) {
    fprintf(stderr, "tarnwick: cannot find the daemon tarnd%s%s (set TARND to name it)\n",
            f->tarnd.empty() ? "" : " at ", f->tarnd.c_str());
    return false;
  }
  f->lib = library_path();
  if (f->lib.empty() || access(f->lib.c_str(), R_OK) != 0) {
    fprintf(stderr, "tarnwick: cannot find libtarnwick.so%s%s (set TARNWICK_LIB to name it)\n",
            f->lib.empty() ? "" : " at ", f->lib.c_str());
    return false;
  }
  // LD_PRELOAD splits its list at blanks and colons.
  if (f->lib.find_first_of(" :") != std::string::npos) {
    fprintf(stderr, "tarnwick: the library path %s holds a blank or colon, which LD_PRELOAD cannot carry\n",
            f->lib.c_str());
    return false;
  }
  f->in_fd = -1;
  if (o.load_file.empty()) return true;
  f->in_fd = open(o.load_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->in_fd < 0) {
    fprintf(stderr, "tarnwick: cannot read %s: %s\n", o.load_file.c_str(), strerror(errno));
    return false;
  }
  // What is loaded is what was opened: checked here, not by its name.
  struct stat st;
  std::string error;
  bool from_db = !o.load_named.empty();
  if (fstat(f->in_fd, &st) == 0 && (S_ISREG(st.st_mode) || from_db) &&
      !owned_or_refuse(from_db ? "the database" : "the database to load", from_db ? o.load_named : o.load_file, st,
                       &error, !from_db)) {
    fprintf(stderr, "tarnwick: %s\n", error.c_str());
    close_fd(&f->in_fd);
    return false;
  }
  return true;
}

void run_take_signals(wrap_run* r) {
  // The signals that end the run, and the children's ends, are taken one at
  // a time by the run's loop; held until then, so that a SIGTERM that comes
  // while the run starts ends it once the command exists.
  sigemptyset(&r->hold);
  for (int s : FORWARDED) sigaddset(&r->hold, s);
  sigaddset(&r->hold, SIGINT);
  sigaddset(&r->hold, SIGCHLD);
  sigprocmask(SIG_BLOCK, &r->hold, &r->sigs.mask);
  for (int i = 0; i < 2; ++i) sigaction(FORWARDED[i], nullptr, &r->sigs.forwarded[i]);
  for (int i = 0; i < 2; ++i) sigaction(TERMINAL[i], nullptr, &r->sigs.terminal[i]);
  // A caller that ignores SIGCHLD would have our children reaped unseen.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, &r->sigs.child);
  // Processes that the command leaves behind, and their own, stay ours when
  // their parents end, in every mode: the run's end finds them all.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool run_start_daemon(wrap_run* r) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) {
    perror("tarnwick: pipe");
    return false;
  }
  std::vector<std::string> args = daemon_args(r->files.tarnd, *r->o);
  pid_t self = getpid();
  // A daemon forked to run here would write out again what our buffers hold.
  fflush(nullptr);
  r->daemon = fork();
  if (r->daemon < 0) {
    perror("tarnwick: fork");
    close(out[0]);
    close(out[1]);
    // The command's process, when it was made first, never gets a key.
    drop_command(r);
    return false;
  }
  if (r->daemon == 0) exec_daemon(args, out[1], r->files.in_fd, *r->lock, self, r->sigs, r->files.entry);
  setpgid(r->daemon, r->daemon);
  close(out[1]);
  r->announce = out[0];
  close_fd(&r->files.in_fd);
  return true;
}

bool run_namespace(wrap_run* r) {
  const wrap_options& o = *r->o;
  // The command's process makes the run's namespaces while the daemon
  // starts, and waits only for the key: made first, since its namespaces
  // and their processes take longer than the daemon's start.
  std::vector<std::string> cmd = command_or_shell(o);
  wrap_supervisor_name_wrapper();
  int socks[2] = {-1, -1};
  int gate[2] = {-1, -1};
  // Root can chroot and mount already, and would lose its power over other
  // users' files in a namespace.
  int release[2] = {-1, -1};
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
    r->child = fork();
    if (r->child < 0) failed = "fork";
  }
  if (r->child == 0) {
    close(r->announce);
    close(gate[1]);
    exec_wrapped_command(cmd, o, gate[0], r->files.lib, r->sigs, socks[1], release);
  }
  if (gate[0] >= 0) close(gate[0]);
  if (release[1] >= 0) close(release[1]);
  r->gate = gate[1];
  r->release = release[0];
  r->listener_sock = socks[0];
  // The command's process holds its own end: ours goes, so that the end of
  // that process before it sent its filter reads as the end of the pair.
  close_fd(&socks[1]);
  if (!failed) return true;
  fprintf(stderr, "tarnwick: %s: %s\n", failed, strerror(errno));
  close_fd(&r->announce);
  drop_command(r);
  if (r->daemon > 0) stop_and_wait(r->daemon, SIGTERM, nullptr);
  return false;
}

bool run_connect(wrap_run* r) {
  // The supervisor's socket needs no key: made while the daemon starts.
  if (!r->sup_prepared) wrap_supervisor_prepare(&r->sup);
  r->sup_prepared = true;
  std::string line;
  bool got = read_announcement(r->announce, &line);
  close_fd(&r->announce);
  long pid = 0;
  if (!got || !announce_parse(line.c_str(), &r->key, &pid) || pid != r->daemon) {
    drop_command(r);
    int st = 0;
    stop_and_wait(r->daemon, got ? SIGTERM : 0, &st);
    char how[96];
    describe_status(st, how, sizeof how);
    if (got)
      fprintf(stderr, "tarnwick: the daemon %s announced \"%s\", not its key and pid\n", r->files.tarnd.c_str(),
              line.c_str());
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != DAEMON_REFUSED_FILES)
      fprintf(stderr, "tarnwick: the daemon %s did not start (it %s)\n", r->files.tarnd.c_str(), how);
    // Else the user's files were refused, each with its fault said already.
    wrap_supervisor_end(&r->sup);
    return false;
  }
  if (int e = client_open(&r->ipc, static_cast<int32_t>(r->key))) {
    const char* refusal = client_open_refusal(e);
    fprintf(stderr, "tarnwick: cannot open the message queues of key %ld: %s\n", r->key,
            refusal ? refusal : strerror(e));
    drop_command(r);
    stop_and_wait(r->daemon, SIGTERM, nullptr);
    remove_ipc(r->ipc);
    wrap_supervisor_end(&r->sup);
    return false;
  }
  if (r->o->debug) fprintf(stderr, "tarnwick: daemon %ld serves key %ld\n", pid, r->key);
  return true;
}

void run_begin_command(wrap_run* r) {
  // The terminal's interrupt and quit keys reach the command's group, which
  // is ours: the command decides what they mean, the wrapper stays to clean up.
  ignore_terminal_signals();

  // Made while the daemon started, unless this step is called alone.
  if (!r->sup_prepared) wrap_supervisor_prepare(&r->sup);
  r->sup_prepared = true;
  command_gate word{};
  word.key = r->key;
  memcpy(word.supervisor, r->sup.name, sizeof word.supervisor);
  for (size_t put = 0; put < sizeof word;) {
    ssize_t n = write(r->gate, reinterpret_cast<char*>(&word) + put, sizeof word - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  close_fd(&r->gate);
  // Made while the command's process starts (it waits for nothing of it).
  r->keeper = keeper_start(r->ipc, r->daemon, r->sup.name, &r->keeper_end);
  int listener = -1;
  if (r->o->syscalls) {
    // Nothing comes when the command failed before its exec: it then ends
    // with its status as usual.
    listener = recv_fd(r->listener_sock);
    close_fd(&r->listener_sock);
  }
  // Without a filter of the command's own, most runs never start a program
  // that needs one: the supervisor's process is made once one connects
  // (run_wait), where the run's loop can watch its socket.
  if (listener < 0 && r->sup.sock >= 0) {
    r->sup_signals = signalfd(-1, &r->hold, SFD_CLOEXEC | SFD_NONBLOCK);
    if (r->sup_signals >= 0) {
      r->sup.conn = &r->ipc;
      r->sup.unknown_is_real = r->o->unknown_is_real;
      r->sup.debug = r->o->debug;
    }
  }
  if (r->sup_signals < 0 && !wrap_supervisor_begin(&r->sup, listener, &r->ipc, *r->o)) {
    fprintf(stderr, "tarnwick: cannot start the system-call supervisor\n");
    if (listener >= 0) kill(r->child, SIGKILL);
  }
  r->ex.pids[0] = r->daemon;
  r->ex.pids[1] = r->keeper;
}

namespace {

int run_locked(const wrap_options& o, const db_lock& lock, int* killed_by) {
  wrap_run r;
  r.o = &o;
  r.lock = &lock;
  r.started = time(nullptr);
  if (!run_resolve(o, &r.files)) return WRAP_FAILED;
  run_take_signals(&r);
  if (!run_namespace(&r)) return WRAP_FAILED;
  if (!run_start_daemon(&r)) return WRAP_FAILED;
  if (!run_connect(&r)) return WRAP_FAILED;
  run_begin_command(&r);
  run_wait(&r);
  return run_stop(&r, killed_by);
}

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
