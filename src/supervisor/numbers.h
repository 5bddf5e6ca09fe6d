// SPDX-License-Identifier: GPL-2.0-or-later
// Flags newer than this machine's headers, and the system calls of
// ipc/syscall_numbers.h.
#pragma once

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif
#include "ipc/syscall_numbers.h"
