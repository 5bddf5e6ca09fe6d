// SPDX-License-Identifier: GPL-2.0-or-later
// Request helpers shared by the boundary tests.
#pragma once

#include <sys/wait.h>

#include <string>
#include <vector>

#include "tarn_test.h"

constexpr uint32_t NONE32 = 0xffffffffu;  // -1 in a uid or gid field

// "exit 3", "signal 9" or "still running"; for messages and comparisons.
std::string status_text(int wait_status);
inline std::string exited(int code) { return "exit " + std::to_string(code); }

// client_call with a gtest failure when no reply came.
ipc_msg call(tarnd_proc* d, ipc_msg m);
// One-way request.
void send1(tarnd_proc* d, ipc_msg m);
// Sends the record as it is (opaque, origin and mtype untouched) and returns
// the first reply on the reply queue; false when none came.
bool raw_call(tarnd_proc* d, const ipc_msg& m, ipc_msg* reply, int timeout_ms = TARN_CALL_MS);
// True when no reply arrives within `ms`.
bool no_reply(tarnd_proc* d, int ms = 300);
// A stat round trip with its own opaque words: the first reply must be its
// own, which proves that nothing sent before it produced a reply.
void expect_no_stray_reply(tarnd_proc* d);

// Stat of (dev, ino); the request carries uid = gid = 4321, mode 07777 and
// rdev 0xabc, so that an unrecorded file is told by the echo.
ipc_msg stat_of(tarnd_proc* d, uint64_t dev, uint64_t ino);
bool recorded(tarnd_proc* d, uint64_t dev, uint64_t ino);

// Creates an entry through a chown of an unrecorded file.
void record(tarnd_proc* d, uint64_t dev, uint64_t ino, uint32_t uid, uint32_t gid, uint32_t mode,
            uint64_t rdev = 0);

ipc_msg xa_set(tarnd_proc* d, uint64_t dev, uint64_t ino, const std::string& name,
               const std::string& value, int32_t flags = 0);
ipc_msg xa_get(tarnd_proc* d, uint64_t dev, uint64_t ino, const std::string& name);
ipc_msg xa_remove(tarnd_proc* d, uint64_t dev, uint64_t ino, const std::string& name);
ipc_msg xa_list(tarnd_proc* d, uint64_t dev, uint64_t ino);
// The names of a list reply (its first xa_len bytes).
std::vector<std::string> names_of(const ipc_msg& reply);
std::string value_of(const ipc_msg& get_reply);

// Standard error written since `from` bytes.
std::string stderr_since(const tarnd_proc* d, size_t from);
