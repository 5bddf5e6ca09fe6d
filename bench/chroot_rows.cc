// SPDX-License-Identifier: GPL-2.0-or-later
// The rows of programs started inside a chroot: an ordinary user's run of
// the wrapper, in its own namespaces, against real root outside any run,
// the same commands in the same tree. Each figure is timed inside its
// shell, so that neither the wrapper's start nor the shell's counts:
//   - `chroot DIR id -u`, 100 times, with a /proc mounted in the tree as the
//     root file system builders mount it, and without one;
//   - a loop of 100 `chroot DIR true`.
// Two trees: a small one of copied programs and libraries, made here, and
// a Debian tree (debootstrap, mmdebstrap --variant=minbase) named by
// TARN_BENCH_CHROOT, where given. Real root's figure needs root: started
// by an ordinary user, the rows say so and are skipped.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using namespace bench;

// Runs `args` with `env`, as `uid`:`gid` where uid is not -1, and returns
// what it printed on standard output; `ok` is false where it failed.
std::string run_output(const std::vector<std::string>& args, const std::vector<std::string>& env, uid_t uid,
                       gid_t gid, bool* ok) {
  int p[2];
  if (pipe(p) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    if (uid != static_cast<uid_t>(-1) &&
        (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(126);
    if (chdir("/") != 0) _exit(126);
    std::vector<char*> a, e;
    for (const std::string& s : args) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  *ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return out;
}

// A shell script that runs `command` `times` times in the tree and prints
// the nanoseconds the loop took; with `proc`, the tree gets a /proc first.
std::string loop_script(const std::string& tree, const std::string& command, int times, bool proc) {
  std::string s = "D='" + tree + "'; ";
  if (proc) s += "mount -t proc proc \"$D/proc\" || exit 3; ";
  s += "s=$(date +%s%N); i=0; while [ $i -lt " + std::to_string(times) + " ]; do chroot \"$D\" " + command +
       " >/dev/null || exit 4; i=$((i+1)); done; e=$(date +%s%N); echo $((e - s))";
  return s;
}

// The small tree: id and true with their libraries and the loader, and the
// directories a chroot mounts into.
bool make_copied_tree(const std::string& dir) {
  std::string script =
      "set -e; D='" + dir + "'; mkdir -p \"$D/proc\" \"$D/tmp\" \"$D/usr/bin\"; ln -s usr/bin \"$D/bin\"; "
      "for p in /usr/bin/id /usr/bin/true; do cp \"$p\" \"$D/usr/bin/\"; "
      "for l in $(ldd \"$p\" | grep -o '/[^ ]*'); do mkdir -p \"$D$(dirname \"$l\")\"; cp -L \"$l\" \"$D$l\"; done; done; "
      "chmod -R a+rX \"$D\"";
  bool ok = false;
  run_output({"/bin/sh", "-c", script}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, static_cast<uid_t>(-1), 0, &ok);
  return ok;
}

struct tree_case {
  std::string name;  // in the rows
  std::string dir;
};

}  // namespace

void chroot_rows(const std::string& tarnwick, const std::vector<std::string>& env, int rounds) {
  std::vector<tree_case> trees;
  const char* debian = getenv("TARN_BENCH_CHROOT");
  if (getuid() != 0) {
    rows_add_plain("chroot DIR id -u in the run", "skipped", "real root's reference needs the benchmark run as root",
                   "", "", "≤ 1.50", "");
    return;
  }
  struct passwd* pw = getpwnam("tarntest");
  if (!pw) pw = getpwnam("nobody");
  if (!pw) {
    rows_add_plain("chroot DIR id -u in the run", "skipped", "no ordinary user (tarntest, nobody) to run it", "", "",
                   "≤ 1.50", "");
    return;
  }
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  std::string user = pw->pw_name;
  char templ[] = "/tmp/tarn_bench_chroot.XXXXXX";
  if (!mkdtemp(templ)) die("mkdtemp");
  std::string copied = std::string(templ) + "/tree";
  chmod(templ, 0755);
  if (make_copied_tree(copied))
    trees.push_back({"copied libraries", copied});
  else
    rows_add_plain("chroot DIR id -u in the run (copied libraries)", "skipped", "the tree could not be made", "", "",
                   "", "");
  if (debian && *debian) {
    trees.push_back({"Debian tree", debian});
  } else {
    rows_add_plain("chroot DIR id -u in the run (Debian tree)", "skipped",
                   "set TARN_BENCH_CHROOT to a tree of mmdebstrap --variant=minbase", "", "", "", "");
  }
  printf("chroot rounds (the run as %s, against real root)...\n", user.c_str());
  const int times = 100;
  for (const tree_case& t : trees) {
    struct shape {
      std::string what, command;
      bool proc;
      bool per_start;  // per program start, else the loop's whole time
      double limit;    // 0: for information
    } shapes[] = {
        {"chroot DIR id -u in the run, a /proc in DIR (" + t.name + "), per start", "id -u", true, true, 1.5},
        {"a loop of 100 chroot DIR true in the run, a /proc in DIR (" + t.name + ")", "true", true, false, 1.5},
        {"chroot DIR id -u in the run, no /proc in DIR (" + t.name + "), per start", "id -u", false, true, 0},
    };
    for (const shape& s : shapes) {
      std::string script = loop_script(t.dir, s.command, times, s.proc);
      std::vector<std::string> ours = {tarnwick, "/bin/sh", "-c", script};
      std::vector<std::string> root = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script};
      std::vector<double> v, ref;
      bool failed = false;
      auto take = [&](bool wrapped) {
        bool ok = false;
        std::string out = wrapped ? run_output(ours, env, uid, gid, &ok)
                                  : run_output(root, env, static_cast<uid_t>(-1), 0, &ok);
        double ms = atof(out.c_str()) / 1e6;
        if (!ok || ms <= 0) {
          failed = true;
          return;
        }
        if (s.per_start) ms /= times;
        (wrapped ? v : ref).push_back(ms);
      };
      take(true);  // warm up
      take(false);
      v.clear();
      ref.clear();
      for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) take(true), take(false);
        else take(false), take(true);
      }
      std::string what = s.what + (failed ? " (a run FAILED)" : "");
      const char* unit = s.per_start ? "%.3f ms" : "%.1f ms";
      if (v.empty() || ref.empty()) {
        rows_add_plain(what, "failed", "real root, outside any run", "", "", "", "");
      } else if (s.limit > 0) {
        add_ratio_row(what, fmt(unit, median(v)), "real root, outside any run", fmt(unit, median(ref)),
                      paired_ratio(v, ref), "<=", s.limit);
      } else {
        rows_add_plain(what, fmt(unit, median(v)), "real root, outside any run", fmt(unit, median(ref)),
                       fmt("%.3f", paired_ratio(v, ref)), "", "(info: the filter from the chroot on)");
      }
    }
  }
  std::string rm = std::string("rm -rf '") + templ + "'";
  bool ok = false;
  run_output({"/bin/sh", "-c", rm}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, static_cast<uid_t>(-1), 0, &ok);
}
