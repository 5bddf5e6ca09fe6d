// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's calls that reach the system, one record of function pointers:
// the message queues, the files of a save and the clock. The real one is the
// default; a test hands the daemon one of its own (in memory, or failing).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct msqid_ds;

struct system_calls {
  // The message queues, as msgsnd(2), msgrcv(2) and msgctl(2).
  int (*msgsnd)(int id, const void* msg, size_t size, int flags);
  ssize_t (*msgrcv)(int id, void* msg, size_t size, long type, int flags);
  int (*msgctl)(int id, int cmd, msqid_ds* buf);
  // The files of a save, as open(2), linkat(2), write(2), fsync(2),
  // rename(2) and unlink(2).
  int (*open)(const char* path, int flags, mode_t mode);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  // The monotonic clock, in nanoseconds.
  int64_t (*monotonic_ns)();
};

// The system itself.
extern const system_calls real_system;
