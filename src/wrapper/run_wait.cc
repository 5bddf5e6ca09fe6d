// SPDX-License-Identifier: GPL-2.0-or-later
// The run's last two steps (see run.h): waiting for the command and
// whatever it left, and stopping the daemon once it has every request.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "client/client.h"
#include "ipc/ipc_msg.h"
#include "wrapper/run.h"
#include "wrapper/run_internal.h"
#include "wrapper/wrapper.h"

using namespace run_internal;

namespace {

// What the run's processes get once it ends: the signal that ended it, or
// SIGTERM when the command ended; SIGKILL this much later. The wrapper gives
// up on processes that refuse even that (set-user-ID programs of another
// user, where there is no namespace) some time after.
constexpr long long RUN_END_GRACE_MS = 500;
constexpr long long RUN_END_GIVE_UP_MS = 1000;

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

// What the loop found when it reaped a child.
void reaped(wrap_run* r, pid_t who, int st) {
  if (who == r->child) {
    r->command_done = true;
    r->command_status = st;
    // In a namespace of the run's own, the process outside said which
    // is its init before it started anything.
    int32_t init = 0;
    if (r->release >= 0 && recv(r->release, &init, sizeof init, MSG_DONTWAIT) == sizeof init) r->ex.init = init;
  } else if (who == r->daemon && !r->daemon_gone) {
    r->daemon_gone = true;
    // Clients would otherwise wait on queues nobody reads: without them
    // their calls fail at once with EIDRM.
    remove_ipc(r->ipc);
    char how[96];
    describe_status(st, how, sizeof how);
    fprintf(stderr,
            "tarnwick: the daemon (pid %d) %s while the command ran; its message queues are "
            "removed, so the command's further calls fail%s\n",
            r->daemon, how, lost_database_note(*r->o, st, r->started).c_str());
  }
}

// Every request sent must be in the database before it is saved. A round
// trip behind them is answered only once the daemon has taken them all; it
// finishes the request in hand before it acts on SIGTERM. True when the
// daemon is still there to be stopped.
bool let_daemon_take_the_last_requests(wrap_run* r) {
  msqid_ds ds;
  if (msgctl(r->ipc.req_queue, IPC_STAT, &ds) < 0 || ds.msg_qnum == 0) return true;
  // A stat of a key no file has changes nothing.
  ipc_msg m;
  memset(&m, 0, sizeof m);
  m.mtype = 1;
  m.op = OP_STAT;
  if (client_call_patient(&r->ipc, &m, 2000) == 0) return true;
  int st;
  if (waitpid(r->daemon, &st, WNOHANG) != r->daemon) return true;
  char how[96];
  describe_status(st, how, sizeof how);
  fprintf(stderr, "tarnwick: the daemon (pid %d) %s before it took the last requests\n", r->daemon, how);
  return false;
}

// The next signal of the run's loop, as sigtimedwait takes it (0 when none
// came within `tick`, or null for no limit). While the supervisor's process
// is not made yet, the supervisor's socket is watched too, and the process
// is made for the first program that connects.
int next_signal(wrap_run* r, const timespec* tick, siginfo_t* si) {
  if (r->sup_signals < 0) return sigtimedwait(&r->hold, si, tick);
  pollfd p[2] = {{r->sup_signals, POLLIN, 0}, {r->sup.sock, POLLIN, 0}};
  int ms = tick ? static_cast<int>(tick->tv_sec * 1000 + tick->tv_nsec / 1000000) : -1;
  if (poll(p, 2, ms) <= 0) return 0;
  if (p[1].revents) {
    close_fd(&r->sup_signals);
    if (!wrap_supervisor_begin(&r->sup, -1, &r->ipc, *r->o))
      fprintf(stderr, "tarnwick: cannot start the system-call supervisor\n");
  }
  signalfd_siginfo got;
  if (!(p[0].revents & POLLIN) || r->sup_signals < 0 || read(r->sup_signals, &got, sizeof got) != sizeof got) {
    // Taken here now that the descriptor is gone.
    timespec none{0, 0};
    return p[0].revents ? sigtimedwait(&r->hold, si, &none) : 0;
  }
  si->si_signo = static_cast<int>(got.ssi_signo);
  si->si_code = got.ssi_code;
  return si->si_signo;
}

}  // namespace

void run_wait(wrap_run* r) {
  // The run ends when the command ends, or at a SIGTERM, SIGHUP or SIGINT
  // of ours: every process of the run gets that signal (SIGTERM when the
  // command ended), SIGKILL after the grace, and the daemon is stopped and
  // saves once none is left. A terminal's SIGINT went to the command's
  // group itself and is the command's business.
  run_exclusions& ex = r->ex;
  bool ending = false, settled = false;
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
      reaped(r, who, st);
    }
    // The supervisor's session is no process of the run; its number is set
    // when the wrapper forks it.
    ex.pids[2] = r->sup.pid.load();
    ex.session = ex.pids[2];
    bool settle = false;
    // Most runs end here, with nothing left.
    if (r->command_done && !ending && !run_may_remain(ex)) break;
    if (r->command_done && !ending && !settled) {
      // What the command left may be ending by itself: a moment for that
      // before every process of the system is looked at.
      settled = true;
      settle = true;
    } else if (r->command_done) {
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
    int sig = next_signal(r, ending || settle ? &tick : nullptr, &si);
    if (sig > 0 && ends_run(r->sigs, sig, si)) begin_end(sig);
  }
}

int run_stop(wrap_run* r, int* killed_by) {
  // Programs under the filter are all gone: the supervisor ends (or was
  // never needed).
  close_fd(&r->sup_signals);
  wrap_supervisor_end(&r->sup);
  if (!r->daemon_gone) {
    if (!let_daemon_take_the_last_requests(r)) {
      r->daemon_gone = true;
    } else {
      int st = 0;
      stop_and_wait(r->daemon, SIGTERM, &st);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        r->daemon_gone = true;
        char how[96];
        describe_status(st, how, sizeof how);
        fprintf(stderr, "tarnwick: the daemon %s when it was stopped%s\n", how,
                lost_database_note(*r->o, st, r->started).c_str());
      }
    }
    remove_ipc(r->ipc);
  }
  close_fd(&r->release);
  close_fd(&r->keeper_end);
  int status = exit_status_of(r->command_status);
  if (r->command_done && WIFSIGNALED(r->command_status)) *killed_by = WTERMSIG(r->command_status);
  // A command that succeeded while the daemon was lost, or whose database
  // could not be saved, may have lost what it did: that is no success.
  return status == 0 && r->daemon_gone ? WRAP_FAILED : status;
}
