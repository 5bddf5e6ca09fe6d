// The one trace helper for a file status on standard error.
#pragma once

#include "ipc/ipc_msg.h"

// Writes `prefix` unchanged, then the status line
// "dev:ino=(%llx:%lli), mode=0%lo, own=(%li,%li), nlink=%li, rdev=%lli\n".
void trace_stat(const char* prefix, const stat_rec& st);
