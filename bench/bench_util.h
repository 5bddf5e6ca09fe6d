// SPDX-License-Identifier: GPL-2.0-or-later
// The helpers of tarn_bench.cc that the rows in the other files of bench/
// use: timing a command, the medians and ratios, and the table.
#pragma once

#include <string>
#include <vector>

namespace bench {

[[noreturn]] void die(const char* what);
double median(std::vector<double> v);
// The median of the ratios of figures taken in the same round.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b);
std::string fmt(const char* f, double v);
// A row of the table whose verdict is `ratio` against `limit` ("<=" or ">=").
void add_ratio_row(const std::string& what, const std::string& value, const std::string& ref_what,
                   const std::string& ref_value, double ratio, const char* cmp, double limit);
// Runs argv with `env` in `cwd`, standard input and output /dev/null; the
// wall time in ms, the wait status in *status.
double run_ms(const std::vector<std::string>& args, const std::vector<std::string>& env, const char* cwd,
              int* status, const char* err_path);
// A row whose verdict the caller words.
void rows_add_plain(const std::string& what, const std::string& value, const std::string& ref_what,
                    const std::string& ref_value, const std::string& ratio, const std::string& target,
                    const std::string& verdict);
// A tree of `dirs` directories of `files` empty files under `root`.
void make_files(const std::string& root, int dirs, int files);
// The run's scratch directory, removed at exit.
extern std::string work_dir;
// This program's own path.
extern std::string self_exe;

}  // namespace bench

// Rows for the commands that write metadata (tar -x, cp -a, chown -R, rm -rf,
// and eight writers at once), each under tarnwick against bare.
void write_path_rows(const std::string& tarnwick, const std::vector<std::string>& env, int rounds);
// The start rows: `tarnwick true` and a script of 1,000 programs
// (start_rows.cc); --fork-cost is its helper.
void start_rows(const std::string& tarnwick, const std::vector<std::string>& env, int rounds);
int fork_cost_main(const char* out);
// Rows for programs started inside a chroot, an ordinary user's run against
// real root (chroot_rows.cc).
void chroot_rows(const std::string& tarnwick, const std::vector<std::string>& env, int rounds);
// `tarn_bench --daemon-cpu FILE`, run inside a run of the wrapper.
int daemon_cpu_main(const char* out);
