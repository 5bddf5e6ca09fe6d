// SPDX-License-Identifier: GPL-2.0-or-later
// The real system behind the daemon's seam: each entry the C library's call.
#include "settings/system.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <stdio.h>
#include <unistd.h>

#include "ipc/clock.h"

namespace {

int real_open(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

}  // namespace

const system_calls real_system = {
    msgsnd, msgrcv, msgctl, real_open, linkat, write, fsync, rename, unlink, monotonic_ns,
};
