// SPDX-License-Identifier: GPL-2.0-or-later
// Rows for the commands that write metadata, as an image build runs them:
// tar -x, cp -a, chown -R and rm -rf of a tree of 20,000 files and 200
// symbolic links, and eight chown -R and eight tar -x at once. Each is timed
// under tarnwick (plain and with --syscalls) and bare in the same round, in
// alternating order; what a command needs beforehand (an empty target, a
// copy to remove) is made bare and untimed before each timed run. Also here:
// the daemon's CPU time per one-way update against the client's own call;
// then the start rows (start_rows.cc).
#include <stdio.h>
#include <stdlib.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"

using namespace bench;

namespace {

struct write_row {
  const char* what;
  const char* ref_what;
  std::string setup;  // untimed, bare, before every timed run ("" for none)
  std::string script, ref_script;
  std::string cwd;
  double limit;
};

// Runs a shell script, wrapped (with `flags` after the wrapper's name) or
// bare; its wall time in ms.
double sh_ms(const std::string& tarnwick, const std::string& script, bool wrapped,
             const std::vector<std::string>& env, const std::string& cwd,
             const std::vector<std::string>& flags = {}) {
  std::vector<std::string> cmd;
  if (wrapped) {
    cmd.push_back(tarnwick);
    cmd.insert(cmd.end(), flags.begin(), flags.end());
  }
  cmd.insert(cmd.end(), {"/bin/sh", "-c", script});
  int st = 0;
  double ms = run_ms(cmd, env, cwd.c_str(), &st, nullptr);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fprintf(stderr, "tarn_bench: failed: %s\n", script.c_str());
  return ms;
}

// 200 directories of 100 files, and a symbolic link to a file of each.
void make_t20k(const std::string& root) {
  make_files(root, 200, 100);
  for (int d = 0; d < 200; ++d) {
    char target[32], link[32];
    snprintf(target, sizeof target, "d%03d/f000", d);
    snprintf(link, sizeof link, "/l%03d", d);
    if (symlink(target, (root + link).c_str()) != 0) die("symlink");
  }
}


// CPU time of this process's waited-for children so far, in ms.
double children_cpu_ms() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The daemon's CPU time per one-way update of chown -R of the tree, against
// the CPU time per file of the bare chown -R itself (its own system call and
// what little else it does). The daemon's time is read inside the run, from
// its /proc entry, by `tarn_bench --daemon-cpu`; the run has no namespace,
// so that the daemon's entry can be seen.
void daemon_cpu_rows(const std::string& tarnwick, const std::vector<std::string>& env,
                     const std::string& base, const std::string& me, int rounds) {
  std::string out = work_dir + "/daemon_cpu";
  const double files = 20200;
  std::vector<double> daemon_us, client_us;
  for (int i = 0; i < rounds; ++i) {
    unlink(out.c_str());
    sh_ms(tarnwick, "chown -R 0:0 t && " + self_exe + " --daemon-cpu " + out, true, env, base,
          {"--no-namespace"});
    FILE* f = fopen(out.c_str(), "r");
    double ms = -1;
    if (!f || fscanf(f, "%lf", &ms) != 1) ms = -1;
    if (f) fclose(f);
    if (ms < 0) {
      fprintf(stderr, "tarn_bench: the daemon's CPU time could not be read\n");
      return;
    }
    daemon_us.push_back(ms * 1e3 / files);
    double before = children_cpu_ms();
    sh_ms(tarnwick, "chown -R " + me + " t", false, env, base);
    client_us.push_back((children_cpu_ms() - before) * 1e3 / files);
  }
  add_ratio_row("daemon CPU per one-way update (chown -R of 20,000 files and 200 links)",
                fmt("%.2f µs", median(daemon_us)), "bare chown -R, CPU per file",
                fmt("%.2f µs", median(client_us)), paired_ratio(daemon_us, client_us), "<=", 0.5);
}

}  // namespace

void write_path_rows(const std::string& tarnwick, const std::vector<std::string>& env, int rounds) {
  printf("write path: making a tree of 20,000 files and 200 links, its tarball, and one of 200,000...\n");
  std::string base = work_dir + "/wp";
  mkdir(base.c_str(), 0755);
  make_t20k(base + "/t");
  std::string big = base + "/big";
  mkdir(big.c_str(), 0755);
  for (int i = 0; i < 8; ++i) make_files(big + "/part" + std::to_string(i), 250, 100);
  sh_ms(tarnwick, "tar -cf t.tar t", false, env, base);

  std::string me = std::to_string(getuid()) + ":" + std::to_string(getgid());
  auto at_once = [](const std::string& each) {
    return "for i in 0 1 2 3 4 5 6 7; do " + each + " & done; wait";
  };
  std::vector<write_row> list = {
      {"tar -xpf of 20,000 files and 200 links, under tarnwick", "bare", "rm -rf x && mkdir x",
       "tar -xpf t.tar -C x", "tar -xpf t.tar -C x", base, 1.15},
      {"cp -a of 20,000 files and 200 links, under tarnwick", "bare", "rm -rf x", "cp -a t x", "cp -a t x", base, 1.15},
      {"chown -R 0:0 of 20,000 files and 200 links, under tarnwick", "bare chown -R to oneself", "",
       "chown -R 0:0 t", "chown -R " + me + " t", base, 1.15},
      {"rm -rf of 20,000 files and 200 links, under tarnwick", "bare", "rm -rf x && cp -a t x", "rm -rf x",
       "rm -rf x", base, 1.15},
      {"8 × chown -R 0:0 of 25,000 files at once, under tarnwick", "the same 8 at once, bare (to oneself)", "",
       at_once("chown -R 0:0 part$i"), at_once("chown -R " + me + " part$i"), big, 1.3},
      {"8 × tar -xpf of 20,000 files at once, under tarnwick", "the same 8 at once, bare",
       "rm -rf x && mkdir x x/0 x/1 x/2 x/3 x/4 x/5 x/6 x/7", at_once("tar -xpf t.tar -C x/$i"),
       at_once("tar -xpf t.tar -C x/$i"), base, 1.3},
  };
  for (const char* mode : {"", "--syscalls"}) {
    std::vector<std::string> flags;
    if (*mode) flags.push_back(mode);
    for (const write_row& w : list) {
      auto timed = [&](bool wrapped) {
        if (!w.setup.empty()) sh_ms(tarnwick, w.setup, false, env, w.cwd);
        return sh_ms(tarnwick, wrapped ? w.script : w.ref_script, wrapped, env, w.cwd, flags);
      };
      std::vector<double> v, ref;
      timed(true);  // warm up
      for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
          v.push_back(timed(true));
          ref.push_back(timed(false));
        } else {
          ref.push_back(timed(false));
          v.push_back(timed(true));
        }
      }
      std::string what = w.what;
      if (*mode) what += std::string(" ") + mode;
      add_ratio_row(what, fmt("%.1f ms", median(v)), w.ref_what, fmt("%.1f ms", median(ref)),
                    paired_ratio(v, ref), "<=", w.limit);
    }
  }
  daemon_cpu_rows(tarnwick, env, base, me, rounds);
  sh_ms(tarnwick, "rm -rf x", false, env, base);
  start_rows(tarnwick, env, rounds);
}

// Inside a run: the CPU time so far of the daemon that serves it (the last
// receiver on its request queue), in ms, into `out`.
int daemon_cpu_main(const char* out) {
  const char* key = getenv("TARNWICKKEY");
  if (!key) return 1;
  int q = msgget(static_cast<key_t>(strtol(key, nullptr, 10)), 0);
  msqid_ds ds;
  if (q < 0 || msgctl(q, IPC_STAT, &ds) != 0 || ds.msg_lrpid <= 0) return 1;
  std::string path = "/proc/" + std::to_string(ds.msg_lrpid) + "/schedstat";
  FILE* f = fopen(path.c_str(), "r");
  unsigned long long ns = 0;
  if (!f || fscanf(f, "%llu", &ns) != 1) return 1;
  fclose(f);
  FILE* o = fopen(out, "w");
  if (!o) return 1;
  fprintf(o, "%.3f\n", static_cast<double>(ns) / 1e6);
  return fclose(o) == 0 ? 0 : 1;
}
