// SPDX-License-Identifier: GPL-2.0-or-later
// What kind of program a file is (program.cc). Uses the C library only,
// and the kernel's own status calls, so that the preload library may use it.
#pragma once

#include <stddef.h>

// Whether the program at `path` (a script: its interpreter) needs the
// system-call filter: one the preload library cannot be loaded into.
bool program_needs_filter(const char* path);
// The program that execvp would run for `file`, in `out`.
bool program_search(const char* file, char* out, size_t size);
