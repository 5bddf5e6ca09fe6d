// SPDX-License-Identifier: GPL-2.0-or-later
// Client processes for the stress and fault tests: each forks off, sends a
// seeded stream of random requests on its own files, checks every reply
// against its own model and leaves its figures in shared memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "model.h"
#include "tarn_test.h"

struct worker_result {
  uint64_t served;      // requests the daemon took (one-way sent or answered)
  uint64_t from_table;  // queries answered from the read table (and checked)
  uint64_t answered;    // replies received and checked
  uint64_t mismatches;  // replies (or final answers) that differ from the model
  uint64_t foreign;     // replies that were not ours, dropped
  uint64_t errors;      // failed sends/calls (timeouts, queues gone)
  int32_t foreign_pids[8];
  int n_foreign_pids;
  int finished;  // 1 when the run (and its final check) completed
  char first[3][480];  // the first mismatches, for the report
};

struct worker_cfg {
  int32_t key = 0;
  int index = 0;
  uint64_t dev = 0;       // the worker's own device number
  uint32_t files = 24;    // inodes 1..files on that device
  uint32_t requests = 20000;
  uint64_t seed = 1;
  bool final_check = true;
  std::string expect_path;  // the model's save lines are written here at the end
  int timeout_ms = 20000;
  bool stop_on_error = false;  // for runs whose daemon goes away on purpose
  // Queries go to the read table first (as the library's do); device
  // numbers then fit the table's 32 bits, so that it can answer.
  bool read_table = false;
};

// Shared between the test and its forked workers (MAP_SHARED).
worker_result* shared_results(int n);
void free_shared_results(worker_result* r, int n);

// Forks a worker; the child never returns.
pid_t fork_worker(const worker_cfg& cfg, worker_result* out);

// One request/reply exchange as the client makes it, but it counts the
// replies that were meant for someone else. `*m` is stamped and sent; on
// success it holds the reply and `*sent` the request as sent. Returns 0 or
// an errno value.
int counted_call(const client_conn* c, ipc_msg* m, ipc_msg* sent, int timeout_ms, worker_result* r);

// A random request on inode 1..files of `dev`, any code (dropped ones too).
struct request_gen {
  std::mt19937_64 rng;
  uint64_t dev;
  uint32_t files;
  std::vector<std::string> names;
  bool small_rdev = false;  // device numbers within 32 bits
  request_gen(uint64_t seed, uint64_t dev_, uint32_t files_);
  uint64_t pick(uint64_t n) { return rng() % n; }
  ipc_msg next();
  void fill_st(ipc_msg* m, uint32_t ino);
};

// Waits for all pids; returns false if any was still running after the limit
// (those are killed).
bool wait_workers(const std::vector<pid_t>& pids, int timeout_ms);

// Sums up a run and checks the workers' figures: no mismatch, no error, every
// run finished, and foreign replies only from `allowed_foreign` pids.
struct run_totals {
  uint64_t served = 0, answered = 0, mismatches = 0, foreign = 0, errors = 0, from_table = 0;
  int finished = 0;
  std::string report;
};
run_totals sum_results(const worker_result* r, int n);

std::vector<std::string> split_lines(const std::string& text, bool* all_terminated);

