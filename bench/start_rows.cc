// SPDX-License-Identifier: GPL-2.0-or-later
// The start rows: `tarnwick true` against bare /bin/true and one process
// start (a fork that ends at once, from a small process of its own, as the
// wrapper forks the daemon), and a script that starts 1,000 programs under
// tarnwick against bare. Each figure is taken in the same round as its
// reference, in turn.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"

using namespace bench;

namespace {

double sh_ms(const std::string& tarnwick, const std::string& script, bool wrapped,
             const std::vector<std::string>& env) {
  std::vector<std::string> cmd;
  if (wrapped) cmd.push_back(tarnwick);
  cmd.insert(cmd.end(), {"/bin/sh", "-c", script});
  int st = 0;
  double ms = run_ms(cmd, env, work_dir.c_str(), &st, nullptr);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fprintf(stderr, "tarn_bench: failed: %s\n", script.c_str());
  return ms;
}

// The median ms of one fork, its child's end and its reaping, measured by
// a fresh process of this program (--fork-cost); -1 when it failed.
double fork_ms(const std::vector<std::string>& env) {
  std::string out = work_dir + "/fork-cost";
  int st = 0;
  run_ms({self_exe, "--fork-cost", out}, env, nullptr, &st, nullptr);
  FILE* f = fopen(out.c_str(), "r");
  double ms = -1;
  if (!f || fscanf(f, "%lf", &ms) != 1) ms = -1;
  if (f) fclose(f);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

}  // namespace

void start_rows(const std::string& tarnwick, const std::vector<std::string>& env, int rounds) {
  printf("start rows: tarnwick true, one fork, a script of 1,000 programs...\n");
  std::vector<double> v, ref, forks, script_v, script_ref;
  const std::string thousand = "i=0; while [ $i -lt 1000 ]; do /bin/true; i=$((i+1)); done";
  int st;
  for (int i = 0; i < rounds; ++i) {
    std::vector<double> a, b;
    for (int k = 0; k < 40; ++k) {
      a.push_back(run_ms({tarnwick, "/bin/true"}, env, nullptr, &st, nullptr));
      b.push_back(run_ms({"/bin/true"}, env, nullptr, &st, nullptr));
    }
    v.push_back(median(a));
    ref.push_back(median(b));
    forks.push_back(fork_ms(env));
    script_v.push_back(sh_ms(tarnwick, thousand, true, env));
    script_ref.push_back(sh_ms(tarnwick, thousand, false, env));
  }
  // The wrapper and the command are two program starts, the daemon one
  // process more.
  double limit = 2 * median(ref) + median(forks);
  rows_add_plain("tarnwick true (median of 40 starts a round)", fmt("%.2f ms", median(v)),
                 "bare /bin/true", fmt("%.2f ms", median(ref)), fmt("%.3f", paired_ratio(v, ref)),
                 "≤ 2 × bare + one fork (" + fmt("%.2f ms", median(forks)) + ") = " + fmt("%.2f ms", limit),
                 median(forks) >= 0 && median(v) <= limit ? "met" : "MISSED");
  add_ratio_row("a script that starts 1,000 /bin/true, under tarnwick", fmt("%.1f ms", median(script_v)),
                "bare", fmt("%.1f ms", median(script_ref)), paired_ratio(script_v, script_ref), "<=", 1.05);
}

// --fork-cost OUT: the median ms of 200 forks whose children end at once,
// into OUT.
int fork_cost_main(const char* out) {
  std::vector<double> t;
  for (int i = 0; i < 200; ++i) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t p = fork();
    if (p < 0) return 1;
    if (p == 0) _exit(0);
    int ws;
    waitpid(p, &ws, 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    t.push_back(static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6);
  }
  FILE* f = fopen(out, "w");
  if (!f) return 1;
  fprintf(f, "%.4f\n", median(t));
  return fclose(f) == 0 ? 0 : 1;
}
