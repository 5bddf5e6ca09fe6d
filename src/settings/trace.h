// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's messages on standard error that more than one part writes.
#pragma once

#include "ipc/ipc_msg.h"

// Writes `prefix` unchanged, then the status line
// "dev:ino=(%llx:%lli), mode=0%lo, own=(%li,%li), nlink=%li, rdev=%lli\n".
void trace_stat(const char* prefix, const stat_rec& st);

// Reports a request dropped for want of memory.
void report_out_of_memory();
