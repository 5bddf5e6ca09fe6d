// The end of a run, the same in every mode: when the command ends, or at a
// SIGTERM, SIGHUP or SIGINT to the wrapper, every process the run left gets
// that signal (SIGTERM when the command ended) and is still served while it
// handles it, SIGKILL follows for those that ignore it, and the database is
// saved. When the wrapper and the daemon are both killed with SIGKILL, the
// command runs on and none of the run's objects stays behind, nor the
// supervisor's socket. The read
// table's segment holds only the pages the daemon has written.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

class run_end : public e2e_test {
 protected:
  // Processes that hold `path` open: those of the run, which all inherit it.
  int holders(const std::string& path) {
    int n = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent* p = readdir(proc)) {
      if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
      std::string dir = std::string("/proc/") + p->d_name + "/fd";
      DIR* fds = opendir(dir.c_str());
      if (!fds) continue;
      bool holds = false;
      while (dirent* f = readdir(fds)) {
        char target[4096];
        ssize_t len = readlink((dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) holds = true;
      }
      closedir(fds);
      n += holds;
    }
    closedir(proc);
    return n;
  }

  // The names in a directory, but . and .., one a line.
  std::string listing(const std::string& path) {
    std::string names;
    DIR* d = opendir(path.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names += std::string(e->d_name) + "\n";
    if (d) closedir(d);
    return names;
  }

  bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
      if (access(path.c_str(), F_OK) == 0) return true;
      usleep(10000);
    }
    return false;
  }

  // The wrapper's child of that name (the daemon is tarnd).
  pid_t child_named(pid_t parent, const std::string& name) {
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* p = proc ? readdir(proc) : nullptr) {
      if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
      std::string stat = tarn_file_or(std::string("/proc/") + p->d_name + "/stat", "");
      size_t close = stat.rfind(')');
      size_t open = stat.find('(');
      if (close == std::string::npos || open == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found = atoi(p->d_name);
    }
    if (proc) closedir(proc);
    return found;
  }
};

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  std::sort(v.begin(), v.end());
  return v;
}

// Left behind by the command: a static program in a session of its own
// (under the filter in every mode) and a dynamic shell, each of which
// records a file when the run ends and reports what it saw, and a process
// that ignores every signal that ends a run. All hold descriptor 3.
constexpr const char* LEFT_BEHIND =
    "exec 3>>../held; touch f; chown 1:2 f;"
    " setsid busybox sh -c 'end() { busybox chown 3:4 f; echo static $?:$(busybox stat -c %u:%g f)"
    " >> ../log; exit; }; trap end TERM HUP INT; busybox sleep 301 & wait' &"
    " touch g; sh -c 'end() { chown 6 g; echo dynamic $?:$(stat -c %u g) >> ../log; exit; };"
    " trap end TERM HUP INT; sleep 302 & wait' &"
    " (trap '' TERM HUP INT; exec sleep 303) &";

struct end_case {
  const char* name;
  const char* opts;
  int sig;  // to the wrapper; 0: the command exits by itself
};

const end_case END_CASES[] = {
    {"plain_exit", "", 0},
    {"plain_sigterm", "", SIGTERM},
    {"plain_sighup", "", SIGHUP},
    {"plain_sigint", "", SIGINT},
    {"syscalls_exit", "--syscalls", 0},
    {"syscalls_sigterm", "--syscalls", SIGTERM},
    {"syscalls_sighup", "--syscalls", SIGHUP},
    {"syscalls_sigint", "--syscalls", SIGINT},
    {"no_namespace_exit", "--no-namespace", 0},
    {"no_namespace_sigterm", "--no-namespace", SIGTERM},
    {"no_namespace_sighup", "--no-namespace", SIGHUP},
    {"no_namespace_sigint", "--no-namespace", SIGINT},
};

void PrintTo(const end_case& c, std::ostream* os) { *os << c.name; }

class run_end_cases : public run_end, public ::testing::WithParamInterface<end_case> {};

TEST_P(run_end_cases, what_is_left_gets_the_signal_and_is_served_then_ends) {
  const end_case& c = GetParam();
  // Ready once its trap is set: a signal before it would end the command
  // by the signal itself.
  std::string snippet = std::string(LEFT_BEHIND) + " busybox sleep 0.3;" +
                        (c.sig ? " trap 'echo command >> ../log; exit 7' TERM HUP INT;"
                                 " touch ../ready; while :; do sleep 0.05; done"
                               : " touch ../ready; exit 5");
  env_list e = {{"E2E_SNIPPET", snippet}};
  user_proc p;
  ASSERT_TRUE(start(&p,
                    std::string("exec \"$TARNWICK\" ") + c.opts +
                        " --save-file ../save \"$KEYLOG\" sh -c \"$E2E_SNIPPET\"",
                    e));
  if (c.sig) {
    ASSERT_TRUE(wait_for_file(root + "/ready")) << "the command did not start";
    kill(p.pid, c.sig);
  }
  // A hang guard: the sleeps left behind would keep a waiting wrapper for
  // minutes.
  finish(&p, 30000);
  ASSERT_FALSE(p.r.timed_out) << "the run waited for what the command left behind";
  EXPECT_EQ(exit_code(p.r), c.sig ? 7 : 5) << describe(snippet, p.r);
  // Background jobs of a script start with SIGINT ignored, and keep it so:
  // at a SIGINT only the command itself takes it, and SIGKILL ends the rest.
  std::vector<std::string> want;
  if (c.sig) want.push_back("command");
  if (c.sig != SIGINT) {
    want.push_back("dynamic 0:6");
    want.push_back("static 0:3:4");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted_lines(tarn_file_or(root + "/log", "")), want) << describe(snippet, p.r);
  EXPECT_EQ(holders(root + "/held"), 0) << "processes of the run are left";
  // The daemon was stopped as usual, after the last of them, and saved.
  std::string save = tarn_file_or(root + "/save", "");
  EXPECT_NE(save.find(c.sig == SIGINT ? "uid=1,gid=2," : "uid=3,gid=4,"), std::string::npos) << save;
  if (c.sig != SIGINT) {
    EXPECT_NE(save.find("uid=6,"), std::string::npos) << save;
  }
  EXPECT_EQ(p.r.err.find("tarnwick:"), std::string::npos) << p.r.err;
}

INSTANTIATE_TEST_SUITE_P(cases, run_end_cases, ::testing::ValuesIn(END_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(run_end, killed_wrapper_and_daemon_leave_no_object) {
  for (const char* opts : {"", "--syscalls", "--no-namespace"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    ASSERT_EQ(exit_code(run("rm -f ../key && mkdir -p ../sockets")), 0);
    // Once the daemon is gone, files can no longer be made: they write to
    // the caller's pipe.
    std::string snippet =
        "exec 3>>../held; echo $TARNWICKKEY > ../key.new && mv ../key.new ../key;"
        " (busybox sleep 1; echo background) & busybox sleep 1.2; echo command";
    // The supervisor's socket and its directory go there.
    env_list e = {{"E2E_SNIPPET", snippet}, {"TMPDIR", root + "/sockets"}};
    user_proc p;
    ASSERT_TRUE(start(&p, std::string("exec \"$TARNWICK\" ") + opts + " \"$KEYLOG\" sh -c \"$E2E_SNIPPET\"", e));
    ASSERT_TRUE(wait_for_file(root + "/key"));
    int32_t key = atoi(tarn_file_or(root + "/key", "0").c_str());
    pid_t daemon = child_named(p.pid, "tarnd");
    ASSERT_GT(daemon, 0) << "no daemon under the wrapper " << p.pid;
    ASSERT_EQ(ipc_objects_of(key), IPC_ALL);
    kill(p.pid, SIGKILL);
    kill(daemon, SIGKILL);
    finish(&p, 20000);
    // The command and what it left run on to their end.
    for (int i = 0; i < 1000 && holders(root + "/held") > 0; ++i) usleep(10000);
    EXPECT_EQ(holders(root + "/held"), 0);
    EXPECT_EQ(sorted_lines(p.r.out), (std::vector<std::string>{"background", "command"})) << p.r.err;
    int left = ipc_objects_of(key);
    for (int i = 0; i < 200 && left; ++i) {
      usleep(10000);
      left = ipc_objects_of(key);
    }
    EXPECT_EQ(left, 0) << "objects of key " << key << " are left";
    std::string sockets;
    for (int i = 0; i < 200 && !(sockets = listing(root + "/sockets")).empty(); ++i) usleep(10000);
    EXPECT_EQ(sockets, "") << "the supervisor's socket is left";
  }
}

TEST_F(run_end, read_table_holds_only_the_pages_it_uses) {
  // /proc/sysvipc/shm: key, ..., size (4th), ..., rss (15th), in bytes.
  std::string snippet =
      "\"$E2E_TOOL\" chowns 5000 && \"$E2E_TOOL\" stat 4 >/dev/null &&"
      " awk -v k=$((TARNWICKKEY + 3)) '$1 == k { print $4, $15 }' /proc/sysvipc/shm";
  user_result r = wrapped("--no-namespace", snippet);
  ASSERT_EQ(exit_code(r), 0) << describe(snippet, r);
  std::istringstream in(r.out);
  unsigned long long size = 0, rss = ~0ULL;
  in >> size >> rss;
  EXPECT_GE(size, 512ULL << 20) << r.out;
  // 5,000 records take a few hundred KiB of it.
  EXPECT_LE(rss, 8ULL << 20) << r.out;
}

}  // namespace
