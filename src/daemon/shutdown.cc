// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's ends: the one shutdown (objects removed, the save), its own
// fault (the crash files), and the dump of SIGUSR2.
#include "daemon/shutdown.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "daemon/daemon.h"
#include "daemon/replies.h"
#include "db/published.h"
#include "db/db.h"
#include "persist/persist.h"
#include "settings/settings.h"
#include "settings/trace.h"

namespace {

void trace_shutdown(const daemon_state& d, int sig) {
  if (!d.settings.debug) return;
  replies_counts r = replies_stats(d);
  if (r.moved || r.fetched || r.dropped || r.held || r.mismatched)
    fprintf(stderr,
          "TARNWICK: replies: %llu uncollected moved to the store, %llu fetched from it, %llu "
          "dropped, %u held; %llu refused by their askers as not matching\n",
          static_cast<unsigned long long>(r.moved), static_cast<unsigned long long>(r.fetched),
          static_cast<unsigned long long>(r.dropped), r.held,
          static_cast<unsigned long long>(r.mismatched));
  fprintf(stderr, "tarnwick: clearing up message queues and semaphores, signal=%i\n", sig);
}

// A shutdown whose save failed is no clean end: whoever started us must
// learn that the run's work is not on disk.
[[noreturn]] void exit_after_save(bool saved) { exit(saved ? 0 : 1); }

}  // namespace

void cleanup(daemon_state& d, int sig) {
  if (sig > 0) drop_caller_streams_if_orphaned(d.settings);
  published_drain_bodies_left(d.pub);
  trace_shutdown(d, sig);
  remove_ipc_objects(d.ch, d.pub);
  exit_after_save(save_database_at_exit(*d.sys, d.settings, d.table, d.persist));
}

void end_after_loop(daemon_state& d) {
  published_drain_bodies_left(d.pub);
  trace_shutdown(d, -1);
  remove_ipc_objects(d.ch, d.pub);
  save_database_at_exit(*d.sys, d.settings, d.table, d.persist);
}

void die_of_fault(daemon_state& d, int sig) {
  remove_ipc_objects(d.ch, d.pub);
  write_crash_files(d.persist, d.table);
  char msg[] = "tarnd: ended by its own fault (signal 00)\n";
  char* digits = strchr(msg, '0');
  digits[0] = static_cast<char>('0' + sig / 10 % 10);
  digits[1] = static_cast<char>('0' + sig % 10);
  if (write(STDERR_FILENO, msg, sizeof msg - 1) < 0) {
  }
  // End by the fault's own signal, so that the caller sees what happened.
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void dump_database(const daemon_state& d) {
  int saved = errno;
  fprintf(stderr, " TARND keeps data of %i inodes:\n", static_cast<int>(db_count(d.table)));
  for (db_entry* e = db_next(d.table, nullptr); e; e = db_next(d.table, e)) trace_stat("", e->st);
  errno = saved;
}
