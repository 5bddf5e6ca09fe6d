// SPDX-License-Identifier: GPL-2.0-or-later
// The end of a run: its processes, found as the wrapper's descendants (the
// wrapper is their subreaper, so that none is lost to a parent that ended
// first), and its objects and the supervisor's socket, which a keeper
// removes should the wrapper and the daemon both be killed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "client/client.h"
#include "ipc/environment.h"
#include "ipc/proc.h"
#include "supervisor/supervisor.h"
#include "wrapper/wrapper.h"

namespace {

struct proc_entry {
  pid_t pid;
  pid_t ppid;
  pid_t session;
  uint64_t start;
};

bool read_stat(pid_t pid, proc_entry* e) {
  proc_stat st;
  if (!proc_stat_read(pid, &st)) return false;
  e->pid = pid;
  e->ppid = st.ppid;
  e->session = st.session;
  e->start = st.start;
  return true;
}

std::vector<proc_entry> all_processes() {
  std::vector<proc_entry> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* de = readdir(d)) {
    char* end;
    long pid = strtol(de->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    proc_entry e;
    if (read_stat(static_cast<pid_t>(pid), &e)) out.push_back(e);
  }
  closedir(d);
  return out;
}

bool excluded_by_pid(const run_exclusions& ex, const proc_entry& e) {
  for (pid_t p : ex.pids)
    if (p > 0 && e.pid == p) return true;
  return false;
}

bool excluded(const run_exclusions& ex, const proc_entry& e) {
  return excluded_by_pid(ex, e) || (ex.session > 0 && e.session == ex.session);
}

// Whether `pid` has no children: a thread's list of them, read whole.
bool childless(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c;
  ssize_t got = read(fd, &c, 1);
  close(fd);
  return got == 0;
}

// A pid alone may name another process by the time the signal goes: the
// signal goes through a descriptor of the process that still has the start
// time seen in the scan. 0, or the errno of the refusal.
int signal_one(const proc_entry& e, int sig) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, e.pid, 0));
  if (fd < 0 && errno != ENOSYS) return errno == ESRCH ? 0 : errno;
  int err = 0;
  if (process_start_ticks(e.pid) == e.start) {
    long r = fd >= 0 ? syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) : kill(e.pid, sig);
    if (r != 0 && errno != ESRCH) err = errno;
  }
  if (fd >= 0) close(fd);
  return err;
}

}  // namespace

bool run_may_remain(const run_exclusions& ex) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return true;
  bool any = false;
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] == '.' || any) continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/self/task/%s/children", de->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      any = true;
      continue;
    }
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got < 0 || got == static_cast<ssize_t>(sizeof buf - 1)) {
      any = true;
      continue;
    }
    buf[got] = 0;
    for (char* p = buf; *p;) {
      char* end;
      long pid = strtol(p, &end, 10);
      if (end == p) break;
      p = end;
      proc_entry e{};
      if (pid == ex.init && childless(ex.init)) continue;
      // A child not yet reaped keeps its number: one of the run's own
      // processes needs no look at its status.
      e.pid = static_cast<pid_t>(pid);
      if (excluded_by_pid(ex, e)) continue;
      if (!read_stat(static_cast<pid_t>(pid), &e) || !excluded(ex, e)) any = true;
    }
  }
  closedir(d);
  return any;
}

int signal_run(const run_exclusions& ex, int sig, int* refused) {
  if (refused) *refused = 0;
  if (!run_may_remain(ex)) return 0;
  std::vector<proc_entry> procs = all_processes();
  std::unordered_multimap<pid_t, size_t> children;
  for (size_t i = 0; i < procs.size(); ++i) children.emplace(procs[i].ppid, i);
  std::vector<size_t> run;
  auto roots = children.equal_range(getpid());
  for (auto it = roots.first; it != roots.second; ++it) {
    const proc_entry& e = procs[it->second];
    if (excluded(ex, e)) continue;
    if (e.pid == ex.init && children.count(e.pid) == 0) continue;
    run.push_back(it->second);
  }
  for (size_t k = 0; k < run.size(); ++k) {
    auto kids = children.equal_range(procs[run[k]].pid);
    for (auto it = kids.first; it != kids.second; ++it) run.push_back(it->second);
  }
  int no = 0;
  for (size_t i : run) {
    if (signal_one(procs[i], sig) == EPERM) ++no;
    // A stopped process would hold the signal until it went on.
    else if (sig != 0 && sig != SIGKILL && sig != SIGCONT)
      signal_one(procs[i], SIGCONT);
  }
  if (refused) *refused = no;
  return static_cast<int>(run.size());
}

namespace {

// Removal by identifier, and only of the object that still carries the
// run's key and is this user's: an identifier freed meanwhile may name
// another run's object.
void remove_left(const client_conn& c) {
  uid_t me = geteuid();
  auto ours = [me](const ipc_perm& p, int32_t key) { return p.__key == key && p.uid == me && p.cuid == me; };
  msqid_ds q;
  if (c.req_queue >= 0 && msgctl(c.req_queue, IPC_STAT, &q) == 0 && ours(q.msg_perm, c.key))
    msgctl(c.req_queue, IPC_RMID, nullptr);
  if (c.reply_queue >= 0 && msgctl(c.reply_queue, IPC_STAT, &q) == 0 &&
      ours(q.msg_perm, reply_key_of(c.key)))
    msgctl(c.reply_queue, IPC_RMID, nullptr);
  semid_ds s;
  if (c.sem_id >= 0 && semctl(c.sem_id, 0, IPC_STAT, &s) == 0 && ours(s.sem_perm, sem_key_of(c.key)))
    semctl(c.sem_id, 0, IPC_RMID);
  shmid_ds m;
  if (c.shm_id >= 0 && shmctl(c.shm_id, IPC_STAT, &m) == 0 && ours(m.shm_perm, shared_key_of(c.key)))
    shmctl(c.shm_id, IPC_RMID, nullptr);
}

[[noreturn]] void keep(client_conn c, pid_t daemon, int daemon_fd, int wrapper_end,
                       const char* supervisor_socket) {
  setsid();
  // Told apart from the wrapper and its supervisor in a list of processes.
  prctl(PR_SET_NAME, "tarnwick-keeper");
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The caller's pipes must end with the wrapper, not with us.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0)
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  close_all_but(daemon_fd, wrapper_end);
  if (chdir("/") != 0) {
  }
  bool wrapper_gone = false, daemon_gone = daemon_fd < 0 && kill(daemon, 0) != 0;
  while (!wrapper_gone || !daemon_gone) {
    pollfd p[2] = {{wrapper_gone ? -1 : wrapper_end, POLLIN, 0}, {daemon_gone ? -1 : daemon_fd, POLLIN, 0}};
    // Without a descriptor of the daemon, it is looked at now and then.
    int r = poll(p, 2, daemon_fd < 0 && wrapper_gone ? 100 : -1);
    if (r < 0 && errno != EINTR) break;
    if (p[0].revents) {
      char byte;
      if (read(wrapper_end, &byte, 1) <= 0) wrapper_gone = true;
    }
    if (p[1].revents) daemon_gone = true;
    if (daemon_fd < 0 && kill(daemon, 0) != 0 && errno == ESRCH) daemon_gone = true;
  }
  remove_left(c);
  // The supervisor serves on the filters it holds; no new program finds it.
  if (supervisor_socket && *supervisor_socket) supervisor_socket_remove(supervisor_socket);
  _exit(0);
}

}  // namespace

pid_t keeper_start(const client_conn& c, pid_t daemon, const char* supervisor_socket, int* wrapper_end) {
  int end[2];
  *wrapper_end = -1;
  if (pipe2(end, O_CLOEXEC) != 0) return -1;
  // The daemon is our child and not yet reaped: its number is still its own.
  int daemon_fd = static_cast<int>(syscall(SYS_pidfd_open, daemon, 0));
  pid_t pid = fork();
  if (pid == 0) {
    close(end[1]);
    keep(c, daemon, daemon_fd, end[0], supervisor_socket);
  }
  close(end[0]);
  if (daemon_fd >= 0) close(daemon_fd);
  if (pid < 0) {
    close(end[1]);
    return -1;
  }
  *wrapper_end = end[1];
  return pid;
}
