// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers of the persistence tests: own temporary directories, whole-file
// reads and writes, the expected save file of a set of entries, and waiting
// for the daemon to have served what was sent before.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarn_test.h"

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> dir_names(const std::string& path);

// Polls until the file holds exactly `want` (as a whole: the daemon renames a
// complete file into place).
bool wait_file_is(const std::string& path, const std::string& want, int timeout_ms = TARN_CALL_MS);

// A stat round trip: every request sent before it has been handled.
bool sync_daemon(tarnd_proc* d);

// The status records a test puts into the daemon.
struct entry {
  uint64_t dev, ino;
  uint32_t mode, uid, gid, nlink;
  uint64_t rdev;
};

uint32_t bucket_of(uint64_t dev, uint64_t ino);
stat_rec stat_of(const entry& e);
std::string save_line(const entry& e);
// The save file of entries first inserted in this order: bucket order, and
// insertion order within a bucket.
std::string expected_save(const std::vector<entry>& inserted);

// Records an unrecorded file with exactly these values (a chown of an
// unknown file stores the whole status; uid/gid must not be -1).
bool put_entry(tarnd_proc* d, const entry& e);
bool send_op(tarnd_proc* d, uint32_t op, const entry& e);

// Runs tarnd to its end with these arguments and standard input.
struct run_result {
  int status = -1;  // wait status
  std::string out, err;
};
run_result run_tarnd(const std::vector<std::string>& args, const std::string* stdin_data,
                     const std::vector<int32_t>& watch_keys = {});
int exit_code(int wait_status);  // -1 unless exited normally

// Ends the daemon with `sig` and returns its exit code (-1: not a normal exit
// or it did not end).
int stop_with(tarnd_proc* d, int sig);

// "dev=..." lines each complete and well formed, the last one ending in a
// line feed.
bool well_formed_save(const std::string& text, size_t* lines);

// The daemon's report of a failed save: the first line as ever, then the
// file and the reason.
std::string save_failed(const std::string& path, const std::string& reason);
