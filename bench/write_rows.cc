// Rows for the commands that write metadata, as an image build runs them:
// tar -x, cp -a, chown -R and rm -rf of a tree of 20,000 files and 200
// symbolic links, and eight chown -R and eight tar -x at once. Each is timed
// under tarnwick and bare in the same round, in alternating order; what a
// command needs beforehand (an empty target, a copy to remove) is made bare
// and untimed before each timed run.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Runs a shell script, wrapped or bare; its wall time in ms.
double sh_ms(const std::string& tarnwick, const std::string& script, bool wrapped,
             const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<std::string> cmd;
  if (wrapped) cmd.push_back(tarnwick);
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
       "tar -xpf t.tar -C x", "tar -xpf t.tar -C x", base, 1.2},
      {"cp -a of 20,000 files and 200 links, under tarnwick", "bare", "rm -rf x", "cp -a t x", "cp -a t x", base, 1.2},
      {"chown -R 0:0 of 20,000 files and 200 links, under tarnwick", "bare chown -R to oneself", "",
       "chown -R 0:0 t", "chown -R " + me + " t", base, 1.2},
      {"rm -rf of 20,000 files and 200 links, under tarnwick", "bare", "rm -rf x && cp -a t x", "rm -rf x",
       "rm -rf x", base, 1.2},
      {"8 × chown -R 0:0 of 25,000 files at once, under tarnwick", "the same 8 at once, bare (to oneself)", "",
       at_once("chown -R 0:0 part$i"), at_once("chown -R " + me + " part$i"), big, 1.5},
      {"8 × tar -xpf of 20,000 files at once, under tarnwick", "the same 8 at once, bare",
       "rm -rf x && mkdir x x/0 x/1 x/2 x/3 x/4 x/5 x/6 x/7", at_once("tar -xpf t.tar -C x/$i"),
       at_once("tar -xpf t.tar -C x/$i"), base, 1.5},
  };
  for (const write_row& w : list) {
    auto timed = [&](bool wrapped) {
      if (!w.setup.empty()) sh_ms(tarnwick, w.setup, false, env, w.cwd);
      return sh_ms(tarnwick, wrapped ? w.script : w.ref_script, wrapped, env, w.cwd);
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
    add_ratio_row(w.what, fmt("%.1f ms", median(v)), w.ref_what, fmt("%.1f ms", median(ref)),
                  paired_ratio(v, ref), "<=", w.limit);
  }
  sh_ms(tarnwick, "rm -rf x", false, env, base);
}
