// SPDX-License-Identifier: GPL-2.0-or-later
// The wrapper's command line, the daemon's arguments made from it, and the
// steps of a run, linked and called one by one.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wrapper/run.h"
#include "wrapper/wrapper.h"

namespace {

struct parsed {
  bool ok;
  wrap_options o;
  std::string error;
};

parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwick");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  parsed p;
  p.ok = parse_options(static_cast<int>(args.size()), argv.data(), &p.o, &p.error);
  return p;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// What the options said, in one line to compare.
std::string summary(const wrap_options& o) {
  std::string s;
  if (!o.save_file.empty()) s += "save=" + o.save_file + " ";
  if (!o.load_file.empty()) s += "load=" + o.load_file + " ";
  if (!o.db_file.empty()) s += "db=" + o.db_file + " ";
  if (!o.xattr_file.empty()) s += "xattr=" + o.xattr_file + " ";
  if (!o.ident_file.empty()) s += "ident=" + o.ident_file + " ";
  if (o.unknown_is_real) s += "real ";
  if (o.debug) s += "debug ";
  if (o.syscalls) s += "syscalls ";
  if (o.no_namespace) s += "no-namespace ";
  if (o.help) s += "help ";
  if (o.version) s += "version ";
  return s + "[" + joined(o.command) + "]";
}

TEST(wrapper_options, parse_table) {
  struct row {
    std::vector<std::string> args;
    bool ok;
    std::string want;  // the summary, or the error
  } rows[] = {
      {{}, true, "[]"},
      {{"true"}, true, "[true]"},
      {{"--debug", "--syscalls", "--no-namespace", "--unknown-is-real", "id"}, true,
       "real debug syscalls no-namespace [id]"},
      {{"--save-file", "/s", "--load=/l", "--db", "/d", "--xattr-file=/x", "--ident-file", "/i"}, true,
       "save=/s load=/l db=/d xattr=/x ident=/i []"},
      // Options end at the first word that is none, and at "--".
      {{"sh", "--debug", "-x"}, true, "[sh --debug -x]"},
      {{"--", "--version"}, true, "[--version]"},
      {{"-", "x"}, true, "[- x]"},
      {{"-h"}, true, "help []"},
      {{"--help", "--version"}, true, "help version []"},
      {{"--bogus"}, false, "unknown option '--bogus'"},
      {{"--debugx"}, false, "unknown option '--debugx'"},
      {{"--save-filex"}, false, "unknown option '--save-filex'"},
      {{"--db"}, false, "--db needs a file name"},
      {{"--load="}, false, "--load needs a file name"},
      {{"--save-file", ""}, false, "--save-file needs a file name"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(joined(r.args));
    parsed p = parse(r.args);
    EXPECT_EQ(p.ok, r.ok) << p.error;
    EXPECT_EQ(r.ok ? summary(p.o) : p.error, r.want);
  }
}

TEST(wrapper_options, daemon_arguments_table) {
  auto opts = [](auto set) {
    wrap_options o;
    set(o);
    return o;
  };
  struct row {
    wrap_options o;
    std::string want;
  } rows[] = {
      {wrap_options{}, "D --foreground"},
      {opts([](wrap_options& o) { o.debug = o.unknown_is_real = true; }), "D --foreground --debug --unknown-is-real"},
      // A run that changed nothing leaves the database's files alone.
      {opts([](wrap_options& o) { o.save_file = "/s"; }), "D --foreground --save-file /s --skip-unchanged-save"},
      // A loaded database must load whole, under the name the user gave.
      {opts([](wrap_options& o) { o.load_file = "/l"; }), "D --foreground --strict-load /l"},
      {opts([](wrap_options& o) {
         o.save_file = o.load_file = "/real";
         o.load_named = "/named";
       }),
       "D --foreground --save-file /real --skip-unchanged-save --strict-load /named"},
      // Side files are tied to the database they belong to.
      {opts([](wrap_options& o) {
         o.save_file = "/real";
         o.save_named = "/named";
         o.xattr_file = "/real.xattr";
       }),
       "D --foreground --save-file /real --skip-unchanged-save --xattr-file /real.xattr --strict-set /named"},
      {opts([](wrap_options& o) {
         o.save_file = o.load_file = "/db";
         o.ident_file = "/db.ident";
       }),
       "D --foreground --save-file /db --skip-unchanged-save --strict-load /db --ident-file /db.ident --strict-set /db"},
      // Without a database there is nothing to tie them to.
      {opts([](wrap_options& o) { o.xattr_file = "/x"; }), "D --foreground --xattr-file /x"},
  };
  for (const row& r : rows) EXPECT_EQ(joined(daemon_args("D", r.o)), r.want);
}

TEST(wrapper_steps, exit_status_of_a_wait_status) {
  struct row {
    int how;  // exit status, or -signal
    int want;
  } rows[] = {{0, 0}, {3, 3}, {255, 255}, {-SIGTERM, 128 + SIGTERM}, {-SIGKILL, 128 + SIGKILL}};
  for (const row& r : rows) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      if (r.how < 0) {
        signal(-r.how, SIG_DFL);
        raise(-r.how);
      }
      _exit(r.how);
    }
    int st = 0;
    ASSERT_TRUE(stop_and_wait(p, 0, &st));
    EXPECT_EQ(exit_status_of(st), r.want) << r.how;
  }
}

// Stop and wait: the signal reaches the child, which is reaped, even when
// signals interrupt the wait (a child that ends by itself a while later, for
// none); a process that is no child is refused.
TEST(wrapper_steps, stop_and_wait_sends_and_reaps) {
  struct sigaction on{};
  on.sa_handler = [](int) {};
  sigaction(SIGALRM, &on, nullptr);  // no SA_RESTART: the wait sees EINTR
  for (int sig : {SIGTERM, SIGKILL, SIGHUP, 0}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      close(ready[0]);
      close(ready[1]);
      if (sig == 0) {
        usleep(50000);
        _exit(3);
      }
      for (;;) pause();
    }
    close(ready[1]);
    char b;
    // Its end of the pipe is gone once it runs its own code.
    ASSERT_EQ(read(ready[0], &b, 1), 0);
    close(ready[0]);
    itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    int st = 0;
    EXPECT_TRUE(stop_and_wait(p, sig, &st));
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (sig)
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    else
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
    EXPECT_EQ(waitpid(p, nullptr, WNOHANG), -1) << "left a zombie";
  }
  EXPECT_FALSE(stop_and_wait(getppid(), 0, nullptr));
}

struct scratch {
  std::string dir;
  scratch() {
    char t[] = "/tmp/tarn-wrapper-steps.XXXXXX";
    dir = mkdtemp(t) ? t : "";
  }
  ~scratch() { system(("rm -rf '" + dir + "'").c_str()); }
  std::string file(const std::string& name, mode_t mode) const {
    std::string p = dir + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd >= 0) close(fd);
    chmod(p.c_str(), mode);
    return p;
  }
};

// The resolve step refuses before anything starts, and opens what it loads.
TEST(wrapper_steps, resolve_table) {
  scratch s;
  ASSERT_FALSE(s.dir.empty());
  std::string tarnd = s.file("tarnd", 0755), lib = s.file("libtarnwick.so", 0644);
  std::string colon = s.file("lib:tarnwick.so", 0644), db = s.file("db", 0600);
  struct row {
    std::string tarnd, lib, load;
    bool ok;
  } rows[] = {
      {tarnd, lib, "", true},
      {tarnd, lib, db, true},
      {s.dir + "/none", lib, "", false},
      {lib, lib, "", false},  // not executable
      {tarnd, s.dir + "/none.so", "", false},
      {tarnd, colon, "", false},  // LD_PRELOAD could not carry it
      {tarnd, lib, s.dir + "/none.db", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.tarnd + " " + r.lib + " " + r.load);
    setenv("TARND", r.tarnd.c_str(), 1);
    setenv("TARNWICK_LIB", r.lib.c_str(), 1);
    wrap_options o;
    o.load_file = r.load;
    run_files f;
    EXPECT_EQ(run_resolve(o, &f), r.ok);
    if (r.ok) {
      EXPECT_EQ(f.tarnd, r.tarnd);
      EXPECT_EQ(f.lib, r.lib);
      EXPECT_EQ(f.in_fd >= 0, !r.load.empty());
    } else {
      EXPECT_EQ(f.in_fd, -1);
    }
    if (f.in_fd >= 0) close(f.in_fd);
  }
  unsetenv("TARND");
  unsetenv("TARNWICK_LIB");
}

// The steps in their order with the real daemon: the command runs with the
// key, its status comes back, and the daemon is stopped and reaped.
TEST(wrapper_steps, a_whole_run_step_by_step) {
  setenv("TARND", TARND_PATH, 1);
  setenv("TARNWICK_LIB", LIB_PATH, 1);
  struct row {
    std::string script;
    int want;
  } rows[] = {{"test -n \"$TARNWICKKEY\"", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const row& w : rows) {
    SCOPED_TRACE(w.script);
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      // Steps change the process's signals: in a child of its own.
      wrap_options o;
      o.no_namespace = true;
      o.command = {"/bin/sh", "-c", w.script};
      db_lock lock;
      wrap_run r;
      r.o = &o;
      r.lock = &lock;
      if (!run_resolve(o, &r.files)) _exit(201);
      run_take_signals(&r);
      if (!run_start_daemon(&r)) _exit(202);
      if (!run_namespace(&r)) _exit(203);
      if (!run_connect(&r)) _exit(204);
      pid_t daemon = r.daemon;
      run_begin_command(&r);
      run_wait(&r);
      int killed_by = 0;
      int status = run_stop(&r, &killed_by);
      if (kill(daemon, 0) == 0 || errno != ESRCH) _exit(205);  // not reaped
      if (killed_by != (WIFSIGNALED(r.command_status) ? WTERMSIG(r.command_status) : 0)) _exit(206);
      _exit(status);
    }
    int st = 0;
    ASSERT_TRUE(stop_and_wait(p, 0, &st));
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), w.want);
  }
}

}  // namespace
