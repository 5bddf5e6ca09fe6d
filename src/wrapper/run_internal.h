// SPDX-License-Identifier: GPL-2.0-or-later
// What the files of the run's steps share: the clock, the removal of the
// run's objects and the messages of a daemon's end.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>

#include "client/client.h"
#include "wrapper/run.h"

namespace run_internal {

long long now_ms();
// Removes the run's queues and semaphore by their identifiers.
void remove_ipc(const client_conn& d);
// How a process ended, in words ("ended with status 3", "was killed by ...").
void describe_status(int wstatus, char* buf, size_t len);
// What a lost daemon means for the run's database, for its message.
std::string lost_database_note(const wrap_options& o, int wstatus, time_t started);
void close_fd(int* fd);
// Lets the command's process and its namespace go without the key.
void drop_command(wrap_run* r);

}  // namespace run_internal
