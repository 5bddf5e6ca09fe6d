// SPDX-License-Identifier: GPL-2.0-or-later
// Signal handling. The save, the dump and the shutdown do real work (stdio,
// heap, a walk of the table), so they must never run on top of a half-made
// change. The loop marks the moments where that is safe: the window around
// its blocking msgrcv and msgsnd, entered with signals_open() and left with
// signals_close(). A signal that arrives inside the window does its work at
// once in the handler (the interrupted code is that system call, which fails
// with EINTR and is repeated); one that arrives outside is only noted, and
// signals_open() does the noted work on the main flow before it lets the
// daemon wait again, so nothing is lost or left until the next request. A
// note made between that check and the wait is caught by checking again
// after the window is marked open.
//
// A shutdown inside the window may come just after the receive has taken a
// message, before the loop has seen it: the receive area tells (its mtype is
// 0 until a message lands), and then the shutdown waits for that request
// instead of losing it. Every disposition masks all the handled signals, so a
// save is never interrupted by another save or by a shutdown: those wait
// until it has finished. No system call is spent on this per request.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "daemon/signals.h"

#include "daemon/daemon.h"
#include "persist/persist.h"

namespace {

// Set once at start-up, before any handler is installed.
daemon_state* target;

enum class disposition { none, shutdown, save, dump };

disposition disposition_of(int sig) {
  switch (sig) {
    case SIGKILL:
    case SIGCONT:
    case SIGTSTP:
      return disposition::none;
    case SIGUSR1:
      return disposition::save;
    case SIGUSR2:
      return disposition::dump;
    default:
      return disposition::shutdown;
  }
}

void do_save(daemon_state& d) {
  int saved = errno;
  save_database(*d.sys, d.settings, d.table, d.persist);
  errno = saved;
}

// A fault of the daemon's own (a real SIGSEGV, or abort() raising SIGABRT)
// cannot wait: returning would run the failing code again. It ends the
// daemon at once, wherever it is, without a save: the fault may have struck
// inside a save, the allocator or a change of the table.
bool own_fault(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
      return info->si_code > 0;  // raised by the kernel for an instruction
    case SIGABRT:
      return info->si_pid == getpid();
    default:
      return false;
  }
}

bool message_in_hand(const signal_window& w) { return w.received && *w.received != 0; }

void on_shutdown(int sig, siginfo_t* info, void*) {
  daemon_state& d = *target;
  if (own_fault(sig, info)) die_of_fault(d, sig);
  if (d.signals.open && !message_in_hand(d.signals))
    cleanup(d, sig);
  else
    d.signals.pending_shutdown = sig;
}

void on_save(int) {
  daemon_state& d = *target;
  if (d.signals.open)
    do_save(d);
  else
    d.signals.pending_save = 1;
}

void on_dump(int) {
  daemon_state& d = *target;
  if (d.signals.open)
    dump_database(d);
  else
    d.signals.pending_dump = 1;
}

bool any_pending(const signal_window& w) { return w.pending_save || w.pending_dump || w.pending_shutdown; }

}  // namespace

void install_signal_dispositions(daemon_state& d) {
  target = &d;
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig = 1; sig <= 64; ++sig) {
    if (disposition_of(sig) != disposition::none) sigaddset(&handled, sig);  // refused numbers fail harmlessly
  }
  struct sigaction sa = {};
  sa.sa_mask = handled;
  sa.sa_flags = 0;
  for (int sig = 1; sig <= 64; ++sig) {
    switch (disposition_of(sig)) {
      case disposition::none:
        continue;
      case disposition::shutdown:
        sa.sa_sigaction = on_shutdown;
        sa.sa_flags = SA_SIGINFO;
        break;
      case disposition::save:
        sa.sa_handler = on_save;
        sa.sa_flags = 0;
        break;
      case disposition::dump:
        sa.sa_handler = on_dump;
        sa.sa_flags = 0;
        break;
    }
    sigaction(sig, &sa, nullptr);  // SIGSTOP and the C library's own numbers are refused
  }
}

void signals_open(daemon_state& d, const volatile long* received) {
  signal_window& w = d.signals;
  w.received = received;
  for (;;) {
    w.open = 0;
    // Noted work runs on the main flow; a signal meanwhile is noted again.
    if (w.pending_save) {
      w.pending_save = 0;
      do_save(d);
    }
    if (w.pending_dump) {
      w.pending_dump = 0;
      dump_database(d);
    }
    if (int sig = w.pending_shutdown) cleanup(d, sig);
    w.open = 1;
    if (!any_pending(w)) return;
  }
}

void signals_close(daemon_state& d) { d.signals.open = 0; }
