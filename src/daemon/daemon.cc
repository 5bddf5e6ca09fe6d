// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's start-up: its options, the loads, the choice of key and its
// objects, the detach; then the receive loop until the end.
#include "daemon/daemon.h"
#include "daemon/replies.h"
#include "daemon/serve.h"
#include "daemon/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "client/client.h"
#include "db/db.h"
#include "db/published.h"
#include "ipc/ipc_msg.h"
#include "settings/trace.h"
#include "persist/persist.h"
#include "persist/ident_file.h"
#include "persist/xattr_file.h"
#include "ipc/environment.h"


#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif

namespace {

void usage() {
  fputs("tarnd, daemon for tarnwick environment\n", stderr);
  fputs("Best used from the shell script `tarnwick'\n", stderr);
  fputs("options for tarnwick: --key, --cleanup, --foreground, --debug, --save-file, --load, --unknown-is-real\n",
        stderr);
}

// strtol with base 10, clamped to the signed 32-bit range.
int32_t parse_key(const char* text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

struct start_flags {
  bool foreground = false;
  bool cleanup_run = false;
  bool load = false;
  const char* strict_name = nullptr;  // --strict-load: the whole input must load
  const char* strict_set = nullptr;   // --strict-set: the side files must name only loaded entries
};

// Returns -1 to go on, or the exit status of a run that ends here.
int parse_options(int argc, char** argv, daemon_settings* s, channels* ch, start_flags* f) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    bool takes_key = strcmp(a, "--key") == 0 || strcmp(a, "--cleanup") == 0;
    bool takes_path = strcmp(a, "--save-file") == 0 || strcmp(a, "--xattr-file") == 0 ||
                      strcmp(a, "--strict-load") == 0 || strcmp(a, "--ident-file") == 0 ||
                      strcmp(a, "--strict-set") == 0;
    if ((takes_key || takes_path) && i + 1 >= argc) {
      // A missing path is refused like a missing key, rather than starting
      // without the save the caller asked for.
      fprintf(stderr, takes_key ? "%s needs numeric argument\n" : "%s needs file name argument\n", a);
      return 1;
    }
    if (strcmp(a, "--key") == 0) {
      ch->key = parse_key(argv[++i]);
    } else if (strcmp(a, "--cleanup") == 0) {
      ch->key = parse_key(argv[++i]);
      f->cleanup_run = true;
    } else if (strcmp(a, "--port") == 0) {
      fputs("This tarnwick has been compiled for SYSV IPC and does not support --port\n", stderr);
    } else if (strcmp(a, "--foreground") == 0) {
      f->foreground = true;
    } else if (strcmp(a, "--debug") == 0) {
      s->debug = 1;
    } else if (strcmp(a, "--save-file") == 0) {
      s->save_file = argv[++i];
    } else if (strcmp(a, "--load") == 0) {
      f->load = true;
    } else if (strcmp(a, "--skip-unchanged-save") == 0) {
      s->skip_unchanged_save = 1;
    } else if (strcmp(a, "--unknown-is-real") == 0) {
      s->unknown_is_real = 1;
    } else if (strcmp(a, "--version") == 0) {
      fputs("tarnwick version " TARNWICK_VERSION "\n", stderr);
      return 0;
    } else if (strcmp(a, "--xattr-file") == 0) {
      s->xattr_file = argv[++i];
    } else if (strcmp(a, "--ident-file") == 0) {
      s->ident_file = argv[++i];
    } else if (strcmp(a, "--strict-load") == 0) {
      f->load = true;
      f->strict_name = argv[++i];
    } else if (strcmp(a, "--strict-set") == 0) {
      f->strict_set = argv[++i];
    } else {
      usage();
      return 1;
    }
  }
  return -1;
}

// The first draw seeds the generator from the clock and the process id; a
// retry after a collision goes on with the same sequence, so that it draws a
// new key at once instead of the same one until the clock moves on.
int32_t draw_random_key(channels& ch) {
  if (!ch.seeded) {
    srandom(static_cast<unsigned>(time(nullptr)) + 33151u * static_cast<unsigned>(getpid()));
    ch.seeded = true;
  }
  long v;
  do {
    v = random();
  } while (v == 0);
  return static_cast<int32_t>(v);
}

// Objects of a given key that exist already are attached only when they are
// our own user's with mode 0600: anything else is a neighbour's, who would
// read every request and could answer in our place.
enum object_kind { QUEUE, SEMAPHORE };

struct attach_result {
  int id;        // -1 on failure (errno set) or refusal
  bool created;  // made by this call, so ours to remove on a refusal
  bool refused;
};

attach_result create_or_attach(object_kind kind, int32_t key) {
  attach_result r{-1, false, false};
  int flags = IPC_CREAT | IPC_EXCL | 0600;
  r.id = kind == QUEUE ? msgget(key, flags) : semget(key, 1, flags);
  if (r.id >= 0) {
    r.created = true;
    return r;
  }
  if (errno != EEXIST) return r;
  r.id = kind == QUEUE ? msgget(key, 0) : semget(key, 1, 0);
  if (r.id < 0) {
    // Someone else's object that does not even let us look.
    r.refused = errno == EACCES;
    return r;
  }
  uid_t uid = client_real_uid();
  if ((kind == QUEUE ? client_queue_owned(r.id, uid) : client_sem_owned(r.id, uid)) != 0) {
    r.id = -1;
    r.refused = true;
  }
  return r;
}

// Attaches the objects of a given key; created ones of a refused key are
// removed again, others' are left alone. Returns 0, or the exit status.
int attach_given_key(daemon_state& d) {
  const daemon_settings& s = d.settings;
  channels& ch = d.ch;
  if (s.debug) fprintf(stderr, "using %li as msg key\n", static_cast<long>(ch.key));
  const int32_t keys[3] = {ch.key, reply_key_of(ch.key), sem_key_of(ch.key)};
  attach_result got[3];
  int failed = -1;
  for (int i = 0; i < 3 && failed < 0; ++i) {
    got[i] = create_or_attach(i < 2 ? QUEUE : SEMAPHORE, keys[i]);
    if (got[i].id < 0) failed = i;
  }
  if (failed < 0) {
    ch.req_queue = got[0].id;
    ch.reply_queue = got[1].id;
    ch.sem_id = got[2].id;
    return 0;
  }
  int e = errno;
  if (!got[failed].refused) {
    // The objects this attempt made go, with the usual cleanup; attached
    // ones belong to a daemon that may still serve them.
    ch.req_queue = failed > 0 && got[0].created ? got[0].id : -1;
    ch.reply_queue = failed > 1 && got[1].created ? got[1].id : -1;
    errno = e;
    perror("tarnwick, while creating message channels");
    fputs("This may be due to a lack of SYSV IPC support.\n", stderr);
    remove_ipc_objects(ch, d.pub);  // a start that failed has nothing to save
    return 1;
  }
  // A refused key is no run of ours: nothing is saved, and only what we
  // made here is removed.
  for (int i = 0; i < failed; ++i) {
    if (!got[i].created) continue;
    if (i < 2) msgctl(got[i].id, IPC_RMID, nullptr);
    else semctl(got[i].id, 0, IPC_RMID);
  }
  fprintf(stderr,
          "tarnd: the IPC object of key %li is not this user's own with mode 0600 "
          "(another user's, or open to others); refusing to use key %li\n",
          static_cast<long>(keys[failed]), static_cast<long>(ch.key));
  return 1;
}

// The read table beside the objects; under --debug there is none, so that
// the trace shows every query. False only for a collision with another
// key's table (a fresh random key then needs another draw).
bool open_read_table(daemon_state& d, bool exclusive) {
  if (d.settings.debug) return true;
  int e = published_create(d.pub, d.ch.key, exclusive, d.settings.unknown_is_real);
  if (e == EEXIST && exclusive) return false;
  if (e) fprintf(stderr, "tarnd: no read table (%s); every query is a round trip\n", strerror(e));
  return true;
}

// Creates or attaches the three objects. Returns 0, or the exit status.
int create_channels(daemon_state& d) {
  const daemon_settings& s = d.settings;
  channels& ch = d.ch;
  if (ch.key != 0) {
    int status = attach_given_key(d);
    if (status == 0) open_read_table(d, false);
    return status;
  }
  for (;;) {
    int flags = IPC_CREAT | IPC_EXCL | 0600;
    ch.key = draw_random_key(ch);
    if (s.debug) fprintf(stderr, "using %li as msg key\n", static_cast<long>(ch.key));
    ch.req_queue = msgget(ch.key, flags);
    if (ch.req_queue >= 0) ch.reply_queue = msgget(reply_key_of(ch.key), flags);
    if (ch.reply_queue >= 0) ch.sem_id = semget(sem_key_of(ch.key), 1, flags);
    if (ch.sem_id >= 0 && open_read_table(d, true)) return 0;
    if (ch.sem_id >= 0) errno = EEXIST;
    if (errno == EEXIST) {
      if (s.debug)
        fprintf(stderr, "using %li as msg key caused a collision, cleaning up and retrying\n",
                static_cast<long>(ch.key));
      // Nothing has been served yet: remove what this attempt made, save
      // nothing.
      remove_ipc_objects(ch, d.pub);
      ch.req_queue = ch.reply_queue = ch.sem_id = -1;
      continue;
    }
    perror("tarnwick, while creating message channels");
    fputs("This may be due to a lack of SYSV IPC support.\n", stderr);
    remove_ipc_objects(ch, d.pub);
    return 1;
  }
}

}  // namespace

int daemon_main(int argc, char** argv) {
  if (getenv(ENV_KEY)) {
    fputs("Please, don't run tarnwick from within tarnwick!\n", stderr);
    return 1;
  }
  // One daemon per process: the signals reach it through their pointer.
  static daemon_state d;
  start_flags flags;
  int status = parse_options(argc, argv, &d.settings, &d.ch, &flags);
  if (status >= 0) return status;

  if (flags.foreground) d.settings.caller_pid = getppid();
  const daemon_settings& s = d.settings;
  remove_save_leftovers(d.persist, s);
  prepare_crash_files(d.persist, s);
  db_clear(d.table);
  // Every file of a refused set is looked at, each refusal its own message;
  // side files beside a refused database are only checked, since what they
  // name cannot be matched against it.
  bool whole = !flags.load || load_database(d.table, d.persist, s, flags.strict_name);
  bool sides = true;
  if (s.xattr_file) sides = load_xattr_file(d.table, d.persist, s.xattr_file, flags.strict_set, whole);
  if (s.ident_file) sides = load_ident_file(d.table, d.persist, s.ident_file, flags.strict_set, whole) && sides;
  if (!whole || !sides) return DAEMON_REFUSED_FILES;
  take_baseline(d.persist, s, d.table);

  status = create_channels(d);
  if (status) return status;
  semctl(d.ch.sem_id, 0, SETVAL, 1);
  published_fill(d.pub, d.table);
  if (s.debug) fprintf(stderr, "msg_key=%li\n", static_cast<long>(d.ch.key));
  if (flags.cleanup_run) cleanup(d, 0);

  install_signal_dispositions(d);
  if (flags.foreground) {
    char line[64];
    announce_format(line, sizeof line, static_cast<long>(d.ch.key), static_cast<int>(getpid()));
    fputs(line, stdout);
    fflush(stdout);
  } else {
    pid_t pid = fork();
    if (pid < 0) {
      // Nobody would serve the objects: remove them and say so.
      perror("tarnwick, while detaching");
      remove_ipc_objects(d.ch, d.pub);
      return 1;
    }
    if (pid > 0) {
      char line[64];
      announce_format(line, sizeof line, static_cast<long>(d.ch.key), static_cast<int>(pid));
      fputs(line, stdout);
      return 0;
    }
    int n = getdtablesize();
    fflush(stdout);
    for (int fd = 0; fd <= n; ++fd) close(fd);
    setsid();
    published_own(d.pub);
  }
  published_hold_life(d.pub);
  if (s.debug) fprintf(stderr, "TARNWICK: msg=%i, key=%li\n", d.ch.req_queue, static_cast<long>(d.ch.key));
  serve_requests(d);
  // The receive failed for good (the queue was removed under us): nobody can
  // reach this daemon any more. It ends as a shutdown does, but with status 1.
  end_after_loop(d);
  return 1;
}
