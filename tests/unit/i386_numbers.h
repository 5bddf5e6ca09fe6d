// SPDX-License-Identifier: GPL-2.0-or-later
// The i386 numbers of ipc/syscall_numbers_i386.h beside the kernel's own
// (asm/unistd_32.h), from a unit of their own: the two tables' names clash
// with the 64-bit ones.
#pragma once

#include <stddef.h>

struct i386_number {
  const char* name;
  int ours;
  int kernels;
};
extern const i386_number I386_KERNEL_NUMBERS[];
extern const size_t I386_KERNEL_NUMBERS_COUNT;
