// Signal handling. The save, the dump and the shutdown do real work (stdio,
// heap, a walk of the table), so they must never run on top of a half-made
// change. The handled signals therefore stay blocked all the time, except
// inside signals_open()/signals_close(), which the loop wraps around its
// blocking msgrcv and msgsnd only: there the interrupted code is a system
// call, nothing is half-changed, and a waiting daemon acts on a signal at once
// (the call fails with EINTR and is repeated). Every disposition masks all
// the handled signals while it runs, so a save is never interrupted by
// another save or by a shutdown: those wait until it has finished.
#include <errno.h>
#include <signal.h>

#include "daemon/daemon.h"
#include "persist/persist.h"

namespace {

sigset_t handled;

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

void on_shutdown(int sig) { cleanup(sig); }

void on_save(int) {
  int saved = errno;
  save_database();
  errno = saved;
}

void on_dump(int sig) { dump_database(sig); }

}  // namespace

void install_signal_dispositions() {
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
        sa.sa_handler = on_shutdown;
        break;
      case disposition::save:
        sa.sa_handler = on_save;
        break;
      case disposition::dump:
        sa.sa_handler = on_dump;
        break;
    }
    sigaction(sig, &sa, nullptr);  // SIGSTOP and the C library's own numbers are refused
  }
  sigprocmask(SIG_BLOCK, &handled, nullptr);
}

void signals_open() { sigprocmask(SIG_UNBLOCK, &handled, nullptr); }

void signals_close() { sigprocmask(SIG_BLOCK, &handled, nullptr); }
