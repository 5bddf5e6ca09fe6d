// SPDX-License-Identifier: GPL-2.0-or-later
// The wrapper's own behaviour: statuses, options, environment, signals and
// the daemon's life. The commands run with a stand-in library (TARNWICK_LIB)
// unless a case is about finding the real one, so a fault shown here is the
// wrapper's.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "e2e_support.h"

namespace {

class wrapper : public e2e_test {
 protected:
  env_list stub() const { return {{"TARNWICK_LIB", stub_lib}}; }
  user_result tw(const std::string& args, const env_list& extra = {}) {
    env_list e = stub();
    for (const auto& x : extra) e.push_back(x);
    return run("\"$TARNWICK\" " + args, e);
  }
};

struct status_case {
  const char* name;
  const char* command;  // after `tarnwick`
  int status;
};

const status_case STATUS_CASES[] = {
    {"zero", "\"$KEYLOG\" true", 0},
    {"three", "\"$KEYLOG\" sh -c 'exit 3'", 3},
    {"two_five_five", "\"$KEYLOG\" sh -c 'exit 255'", 255},
    {"sigterm_is_143", "\"$KEYLOG\" sh -c 'kill -TERM $$'", 143},
    {"sigkill_is_137", "\"$KEYLOG\" sh -c 'kill -KILL $$'", 137},
    {"sigsegv_is_139", "\"$KEYLOG\" sh -c 'kill -SEGV $$'", 139},
    {"not_found_is_127", "no-such-command-here", 127},
    {"not_executable_is_126", "\"$E2E_ROOT\"/keys", 126},
};

void PrintTo(const status_case& c, std::ostream* os) { *os << c.name; }

class wrapper_status : public wrapper, public ::testing::WithParamInterface<status_case> {};

TEST_P(wrapper_status, passes_the_commands_status_on) {
  const status_case& c = GetParam();
  user_result r = tw(std::string("--save-file ../save ") + c.command);
  EXPECT_EQ(exit_code(r), c.status) << describe(c.command, r);
  // The daemon was stopped normally in every case: it saved.
  struct stat st;
  EXPECT_EQ(stat((root + "/save").c_str(), &st), 0) << "no save file: the daemon was not stopped properly";
}

INSTANTIATE_TEST_SUITE_P(cases, wrapper_status, ::testing::ValuesIn(STATUS_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// A command that dies by a signal: the wrapper saves, stops its daemon and
// dies by the same signal, with no core of its own, so that its caller (a
// shell's loop, a build tool) sees the death and not a status.
struct death_case {
  const char* name;
  const char* opts;
  int sig;
};

const death_case DEATH_CASES[] = {
    {"plain_sigint", "", SIGINT},
    {"plain_sigterm", "", SIGTERM},
    {"plain_sigkill", "", SIGKILL},
    {"plain_sigsegv", "", SIGSEGV},
    {"plain_sigabrt", "", SIGABRT},
    {"no_namespace_sigint", "--no-namespace", SIGINT},
    {"no_namespace_sigquit", "--no-namespace", SIGQUIT},
    {"syscalls_sigint", "--syscalls", SIGINT},
    {"syscalls_sigsegv", "--syscalls", SIGSEGV},
};

void PrintTo(const death_case& c, std::ostream* os) { *os << c.name; }

class wrapper_death : public wrapper, public ::testing::WithParamInterface<death_case> {};

TEST_P(wrapper_death, dies_by_the_commands_signal_after_the_save) {
  const death_case& c = GetParam();
  // Cores allowed: only the command's may be dumped, never the wrapper's.
  std::string script = std::string("ulimit -c unlimited 2>/dev/null; exec \"$TARNWICK\" ") + c.opts +
                       " --save-file ../save \"$KEYLOG\" sh -c '\"$E2E_TOOL\" sync-chown 8 80 90 >/dev/null; "
                       "ulimit -c 0; kill -" + std::to_string(c.sig) + " $$'";
  user_proc p;
  ASSERT_TRUE(start(&p, script, stub()));
  finish(&p);
  ASSERT_FALSE(p.r.timed_out) << describe(script, p.r);
  ASSERT_TRUE(WIFSIGNALED(p.r.status)) << describe(script, p.r);
  EXPECT_EQ(WTERMSIG(p.r.status), c.sig) << describe(script, p.r);
  EXPECT_FALSE(WCOREDUMP(p.r.status)) << "the wrapper dumped a core of its own";
  EXPECT_NE(access((work + "/core").c_str(), F_OK), 0) << "a core file was left";
  EXPECT_EQ(tarn_file_or(root + "/save", ""), "dev=e2e,ino=8,mode=100644,uid=80,gid=90,nlink=1,rdev=0\n")
      << describe(script, p.r);
  EXPECT_EQ(p.r.err.find("tarnwick:"), std::string::npos) << p.r.err;
}

INSTANTIATE_TEST_SUITE_P(cases, wrapper_death, ::testing::ValuesIn(DEATH_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// Shell words that wait until the command has made ../ready (at most 30 s),
// for a terminal's key to come while it runs.
const std::string ready_then =
    "i=0; while [ ! -e ../ready ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; ";

TEST_F(wrapper, terminal_interrupt_that_kills_the_command_ends_the_callers_loop) {
  // A real terminal's Ctrl-C through script(1) while the first of three runs
  // sleeps: the kernel interrupts the whole foreground group, and bash,
  // which waits for its child, ends its loop only when that child died by
  // SIGINT (a status of 130 means "the child handled it": the loop goes on).
  for (const char* opts : {"", "--no-namespace"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    env_list e = stub();
    e.emplace_back("E2E_OPTS", opts);
    e.emplace_back("E2E_LOOP",
                   "for i in 1 2 3; do echo run$i; \"$TARNWICK\" $E2E_OPTS --save-file ../save$i \"$KEYLOG\" "
                   "sh -c '\"$E2E_TOOL\" sync-chown 8 80 90 >/dev/null; touch ../ready; sleep 30'; done; "
                   "echo loop-went-on");
    user_result r = run(
        "rm -f ../save1 ../save2 ../ready; (" + ready_then + "printf '\\003'; sleep 3) | "
        "script -qec 'exec bash -c \"$E2E_LOOP\"' /dev/null; echo status=$?",
        e);
    std::string out = std::regex_replace(r.out, std::regex("[\\r]|\\^C"), "");
    EXPECT_EQ(out, "run1\nstatus=130\n") << describe("", r);
    EXPECT_EQ(tarn_file_or(root + "/save1", ""), "dev=e2e,ino=8,mode=100644,uid=80,gid=90,nlink=1,rdev=0\n");
    EXPECT_NE(access((root + "/save2").c_str(), F_OK), 0) << "the loop went on";
  }
}

TEST_F(wrapper, help_and_version_go_to_stdout_and_succeed) {
  user_result r = tw("--help");
  EXPECT_EQ(exit_code(r), 0) << describe("--help", r);
  EXPECT_NE(r.out.find("usage: tarnwick"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--db FILE"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  r = tw("--version");
  EXPECT_EQ(exit_code(r), 0) << describe("--version", r);
  EXPECT_EQ(r.out, "tarnwick version 1.29\n");
  EXPECT_EQ(r.err, "");
}

struct bad_case {
  const char* name;
  const char* args;
  const char* message;
};

const bad_case BAD_CASES[] = {
    {"unknown_option", "--bogus touch ran", "unknown option '--bogus'"},
    {"single_dash_option", "-x touch ran", "unknown option '-x'"},
    {"save_file_without_name", "--save-file", "--save-file needs a file name"},
    {"load_without_name", "--load", "--load needs a file name"},
    {"db_with_empty_name", "--db= touch ran", "--db needs a file name"},
    {"load_of_missing_file", "--load ../missing touch ran", "cannot read"},
    {"save_into_missing_directory", "--save-file ../nodir/save touch ran", "cannot create"},
    {"save_into_a_directory", "--save-file .. touch ran", "is a directory"},
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class wrapper_bad : public wrapper, public ::testing::WithParamInterface<bad_case> {};

TEST_P(wrapper_bad, refuses_with_a_message_and_runs_nothing) {
  const bad_case& c = GetParam();
  user_result r = tw(c.args);
  EXPECT_EQ(exit_code(r), 125) << describe(c.args, r);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(c.args, r);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0) << "the command ran anyway";
}

INSTANTIATE_TEST_SUITE_P(cases, wrapper_bad, ::testing::ValuesIn(BAD_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(wrapper, bad_option_prints_usage_on_stderr) {
  user_result r = tw("--bogus");
  EXPECT_EQ(exit_code(r), 125);
  EXPECT_NE(r.err.find("usage: tarnwick"), std::string::npos) << r.err;
}

TEST_F(wrapper, options_end_at_the_first_command_word) {
  // --version after the command belongs to the command; "--" ends options too.
  user_result r = tw("\"$KEYLOG\" sh -c 'printf \"%s|\" \"$@\"' sh --version --debug -x");
  EXPECT_EQ(exit_code(r), 0) << describe("", r);
  EXPECT_EQ(r.out, "--version|--debug|-x|");
  r = tw("-- \"$KEYLOG\" sh -c 'echo after-dashes'");
  EXPECT_EQ(r.out, "after-dashes\n") << describe("", r);
  r = tw("-- --version");
  EXPECT_EQ(exit_code(r), 127) << "\"--version\" after \"--\" is a command name\n" << describe("", r);
}

TEST_F(wrapper, command_gets_key_library_and_flags) {
  env_list e = {{"LD_PRELOAD", "/lib/x86_64-linux-gnu/libm.so.6"}, {"TARNWICK_UNKNOWN_IS_REAL", "1"}};
  user_result r = tw(
      "\"$KEYLOG\" sh -c 'echo \"key=$TARNWICKKEY\"; echo \"preload=$LD_PRELOAD\"; "
      "echo \"real=${TARNWICK_UNKNOWN_IS_REAL-unset}\"'",
      e);
  ASSERT_EQ(exit_code(r), 0) << describe("", r);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("key=(-?[0-9]+)\n"))) << r.out;
  // Our library in front, the caller's list kept behind it; a stale flag
  // from outside does not leak in when the daemon was not told.
  EXPECT_NE(r.out.find("preload=" + PRELOAD_PREFIX + stub_lib + ":/lib/x86_64-linux-gnu/libm.so.6\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("real=unset\n"), std::string::npos) << r.out;

  r = tw("--unknown-is-real \"$KEYLOG\" sh -c 'echo \"real=$TARNWICK_UNKNOWN_IS_REAL\"; echo \"preload=$LD_PRELOAD\"'");
  EXPECT_EQ(r.out, "real=1\npreload=" + PRELOAD_PREFIX + stub_lib + "\n") << describe("", r);
}

TEST_F(wrapper, daemon_serves_the_announced_key) {
  // The tool speaks to the daemon of TARNWICKKEY without the library.
  user_result r = tw("\"$KEYLOG\" sh -c '\"$E2E_TOOL\" sync-chown 5 1234 5678 && \"$E2E_TOOL\" stat 6'");
  EXPECT_EQ(exit_code(r), 0) << describe("", r);
  EXPECT_EQ(r.out, "1234:5678\n0:0\n") << describe("", r);
  // --unknown-is-real reached the daemon: an unrecorded file is no longer root's.
  r = tw("--unknown-is-real \"$KEYLOG\" \"$E2E_TOOL\" stat 6");
  EXPECT_EQ(r.out, "3333:4444\n") << describe("", r);
}

TEST_F(wrapper, debug_lets_the_daemons_trace_through) {
  user_result r = tw("--debug \"$KEYLOG\" \"$E2E_TOOL\" stat 6");
  EXPECT_EQ(exit_code(r), 0) << describe("", r);
  EXPECT_NE(r.err.find("as msg key"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("process stat"), std::string::npos) << r.err;
  // Without it the daemon is silent.
  r = tw("\"$KEYLOG\" \"$E2E_TOOL\" stat 6");
  EXPECT_EQ(r.err, "");
}

TEST_F(wrapper, default_command_is_shell_then_bin_sh) {
  {
    std::ofstream f(root + "/myshell");
    f << "#!/bin/sh\necho \"myshell key=${TARNWICKKEY:+set} args=$#\"\n";
  }
  ASSERT_EQ(chmod((root + "/myshell").c_str(), 0755), 0);
  user_result r = tw("", {{"SHELL", root + "/myshell"}});
  EXPECT_EQ(r.out, "myshell key=set args=0\n") << describe("", r);
  // Without SHELL, /bin/sh reads the commands from standard input.
  r = run("echo 'echo \"sh key=${TARNWICKKEY:+set}\"' | env -u SHELL \"$TARNWICK\"", stub());
  EXPECT_EQ(r.out, "sh key=set\n") << describe("", r);
}

TEST_F(wrapper, inside_an_environment_runs_the_command_there) {
  user_result r = tw(
      "\"$KEYLOG\" sh -c 'echo \"outer=$TARNWICKKEY\"; \"$E2E_TOOL\" sync-chown 9 11 22 >/dev/null; "
      "\"$TARNWICK\" sh -c \"echo inner=\\$TARNWICKKEY; \\\"\\$E2E_TOOL\\\" stat 9\"; "
      "\"$TARNWICK\" --unknown-is-real true'");
  ASSERT_EQ(exit_code(r), 0) << describe("", r);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("outer=([0-9-]+)\n"))) << r.out;
  std::string key = m[1];
  // Same key, same daemon: the inner command sees what the outer one set.
  EXPECT_EQ(r.out, "outer=" + key + "\ninner=" + key + "\n11:22\n") << describe("", r);
  EXPECT_NE(r.err.find("already inside an environment"), std::string::npos) << r.err;
}

TEST_F(wrapper, database_asked_for_inside_an_environment_is_refused_not_lost) {
  // The running daemon keeps only its own database: one named inside would
  // never be saved, and the command must not run as if it were.
  for (const char* option : {"--db", "--save-file", "--load", "--xattr-file", "--ident-file"}) {
    SCOPED_TRACE(option);
    user_result r = tw(std::string("\"$KEYLOG\" sh -c '\"$TARNWICK\" ") + option +
                       " ../inner.db touch ran; echo rc=$?'");
    EXPECT_EQ(r.out, "rc=125\n") << describe("", r);
    EXPECT_NE(r.err.find(std::string("tarnwick: ") + option + " cannot be kept inside a running environment"),
              std::string::npos)
        << r.err;
    EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0) << "the command ran";
    EXPECT_NE(access((root + "/inner.db").c_str(), F_OK), 0) << "an inner database was made";
  }
}

TEST_F(wrapper, daemon_and_library_are_found_and_can_be_overridden) {
  // A daemon named by TARND is used...
  {
    std::ofstream f(root + "/mytarnd");
    f << "#!/bin/sh\necho used > \"$E2E_ROOT/mytarnd.used\"\nexec \"" << TARND_BIN << "\" \"$@\"\n";
  }
  ASSERT_EQ(chmod((root + "/mytarnd").c_str(), 0755), 0);
  user_result r = tw("\"$KEYLOG\" true", {{"TARND", root + "/mytarnd"}});
  EXPECT_EQ(exit_code(r), 0) << describe("", r);
  EXPECT_EQ(tarn_file_or(root + "/mytarnd.used", ""), "used\n");
  // ...and missing ones are reported before anything runs.
  r = tw("touch ran", {{"TARND", root + "/none"}});
  EXPECT_EQ(exit_code(r), 125);
  EXPECT_NE(r.err.find("cannot find the daemon"), std::string::npos) << r.err;
  r = run("TARNWICK_LIB=\"$E2E_ROOT\"/none.so \"$TARNWICK\" touch ran");
  EXPECT_EQ(exit_code(r), 125);
  EXPECT_NE(r.err.find("cannot find libtarnwick.so"), std::string::npos) << r.err;
  EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0);
}

TEST_F(wrapper, the_daemon_runs_in_the_wrappers_own_process) {
  // A wrapper with no tarnd beside it: the run's daemon is a forked process
  // of the wrapper, named tarnd, that announces, serves, saves and loads as
  // tarnd does. (Without the preloaded runtimes of a sanitizer build, which
  // send the daemon through tarnd.)
  const std::string alone = root + "/alone";
  ASSERT_EQ(exit_code(run("mkdir ../alone && cp \"$TARNWICK\" ../alone/tarnwick")), 0);
  const std::string solo = "env -u LD_PRELOAD \"$E2E_ROOT\"/alone/tarnwick ";
  user_result r = run(solo +
                          "--no-namespace --db ../solo.db \"$KEYLOG\" sh -c '"
                          "d=$(env -u LD_PRELOAD pgrep -P $PPID -x tarnd) && readlink /proc/$d/exe; "
                          "\"$E2E_TOOL\" sync-chown 3 100 200'",
                      stub());
  ASSERT_EQ(exit_code(r), 0) << describe("", r);
  EXPECT_EQ(r.out, alone + "/tarnwick\n100:200\n") << describe("", r);
  EXPECT_EQ(tarn_file_or(root + "/solo.db", ""), "dev=e2e,ino=3,mode=100644,uid=100,gid=200,nlink=1,rdev=0\n");
  r = run(solo + "--db ../solo.db \"$KEYLOG\" \"$E2E_TOOL\" stat 3", stub());
  EXPECT_EQ(r.out, "100:200\n") << describe("", r);
  // Its refusals reach the user as tarnd's do, and the command never runs.
  {
    std::ofstream f(root + "/bad.db");
    f << "dev=803,ino=5,mode=100644,uid=0\n";
  }
  r = run(solo + "--load ../bad.db touch ran", stub());
  EXPECT_EQ(exit_code(r), 125) << describe("", r);
  EXPECT_EQ(r.err, "tarnwick: damaged database " + work + "/../bad.db, line 1: the line ends before field gid\n");
  EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0);
  // A wrapper that runs with a preloaded library executes tarnd, which gets
  // the library afresh rather than in the wrapper's state: here there is
  // none to execute.
  r = run("LD_PRELOAD=libm.so.6 \"$E2E_ROOT\"/alone/tarnwick touch ran", stub());
  EXPECT_EQ(exit_code(r), 125) << describe("", r);
  EXPECT_NE(r.err.find("cannot find the daemon tarnd at " + alone + "/tarnd"), std::string::npos) << r.err;
  EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0);
}

TEST_F(wrapper, the_daemon_in_process_has_the_signals_and_descriptors_of_an_executed_one) {
  // The forked daemon inherits nothing of the wrapper that tarnd started by
  // an exec would not have: the same handled, ignored and blocked signals,
  // and the same descriptors open (not the caller's descriptor 3).
  const std::string look =
      "--no-namespace \"$KEYLOG\" sh -c 'd=$(env -u LD_PRELOAD pgrep -P $PPID -x tarnd) && "
      "grep -E \"^Sig(Blk|Ign|Cgt)\" /proc/$d/status && ls /proc/$d/fd | sort -n | tr \"\\n\" \" \"' 3</dev/null";
  user_result here = tw(look);
  user_result executed = tw(look, {{"TARND", TARND_BIN}});
  ASSERT_EQ(exit_code(here), 0) << describe("", here);
  ASSERT_EQ(exit_code(executed), 0) << describe("", executed);
  EXPECT_EQ(here.out, executed.out);
  EXPECT_NE(here.out.find("SigCgt"), std::string::npos) << here.out;
}

TEST_F(wrapper, daemon_that_fails_to_start_is_reported) {
  // A damaged save file: the daemon's load fails and the command never runs.
  // The fault is the file's, and the one message says so.
  {
    std::ofstream f(root + "/bad.db");
    f << "dev=803,ino=5,mode=100644,uid=0\n";
  }
  user_result r = tw("--load ../bad.db touch ran");
  EXPECT_EQ(exit_code(r), 125) << describe("", r);
  EXPECT_EQ(r.err, "tarnwick: damaged database " + work +
                       "/../bad.db, line 1: the line ends before field gid\n");
  EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0);
  // A daemon that ends by itself before its start-up line is the daemon's fault.
  {
    std::ofstream f(root + "/failing-tarnd");
    f << "#!/bin/sh\nexit 1\n";
  }
  chmod((root + "/failing-tarnd").c_str(), 0755);
  r = tw("touch ran", {{"TARND", root + "/failing-tarnd"}});
  EXPECT_EQ(exit_code(r), 125) << describe("", r);
  EXPECT_NE(r.err.find("did not start (it exited with status 1)"), std::string::npos) << r.err;
  EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0);
}

TEST_F(wrapper, save_load_and_db_carry_the_database) {
  user_result r = tw("--save-file ../one.save \"$KEYLOG\" \"$E2E_TOOL\" sync-chown 3 100 200");
  ASSERT_EQ(exit_code(r), 0) << describe("", r);
  EXPECT_EQ(tarn_file_or(root + "/one.save", ""), "dev=e2e,ino=3,mode=100644,uid=100,gid=200,nlink=1,rdev=0\n");
  r = tw("--load ../one.save \"$KEYLOG\" \"$E2E_TOOL\" stat 3");
  EXPECT_EQ(r.out, "100:200\n") << describe("", r);

  // --db: absent at first, then carried from run to run; a relative name is
  // taken from where the wrapper started.
  r = tw("--db ../state.db \"$KEYLOG\" \"$E2E_TOOL\" stat 3");
  EXPECT_EQ(r.out, "0:0\n") << describe("", r);
  r = tw("--db ../state.db \"$KEYLOG\" sh -c 'cd /; \"$E2E_TOOL\" sync-chown 4 41 42'");
  EXPECT_EQ(r.out, "41:42\n") << describe("", r);
  r = tw("--db ../state.db \"$KEYLOG\" sh -c '\"$E2E_TOOL\" stat 4; \"$E2E_TOOL\" sync-chown 5 51 52'");
  EXPECT_EQ(r.out, "41:42\n51:52\n") << describe("", r);
  r = tw("--db=../state.db \"$KEYLOG\" sh -c '\"$E2E_TOOL\" stat 4; \"$E2E_TOOL\" stat 5'");
  EXPECT_EQ(r.out, "41:42\n51:52\n") << describe("", r);
  // Without it, nothing is remembered.
  r = tw("\"$KEYLOG\" \"$E2E_TOOL\" stat 4");
  EXPECT_EQ(r.out, "0:0\n") << describe("", r);
}

TEST_F(wrapper, save_file_is_complete_when_the_wrapper_returns) {
  // One-way requests only: the command ends with the last ones still queued.
  const int n = 3000;
  user_result r = tw("--save-file ../save \"$KEYLOG\" \"$E2E_TOOL\" chowns " + std::to_string(n));
  ASSERT_EQ(exit_code(r), 0) << describe("", r);
  std::string save = tarn_file_or(root + "/save", "");
  size_t lines = 0;
  for (char c : save) lines += c == '\n';
  EXPECT_EQ(lines, static_cast<size_t>(n)) << "requests lost at the end";
  EXPECT_NE(save.find("dev=e2e,ino=" + std::to_string(n) + ",mode=100644,uid=" + std::to_string(n) + ",gid=7,"),
            std::string::npos)
      << "the last request is missing";
}

TEST_F(wrapper, save_file_is_complete_when_the_daemon_lags_behind) {
  // The daemon is held stopped while the command fills its queue (14 records
  // fit the default queue size) and is let go only after the command has
  // ended and the wrapper has reaped it, from outside the run (what the
  // command leaves behind ends with it): the wrapper must wait for it to
  // take them all before stopping it. The command reaches the wrapper's
  // other processes, which the run's own PID namespace would hide from it.
  user_result r = tw(
      "--no-namespace --save-file ../save \"$KEYLOG\" sh -c '"
      "d=$(env -u LD_PRELOAD pgrep -P $PPID -x tarnd); test -n \"$d\" || exit 9;"
      "kill -STOP $d; \"$E2E_TOOL\" chowns 14; echo $d $$ > ../stopped' & w=$!;"
      " while [ ! -s ../stopped ] && kill -0 $w 2>/dev/null; do sleep 0.05; done;"
      " read d c < ../stopped; i=0; while kill -0 $c 2>/dev/null && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done;"
      " kill -CONT $d; wait $w");
  ASSERT_EQ(exit_code(r), 0) << describe("", r);
  std::string save = tarn_file_or(root + "/save", "");
  size_t lines = 0;
  for (char c : save) lines += c == '\n';
  EXPECT_EQ(lines, 14u) << "requests lost at the end:\n" << save;
}

struct forward_case {
  const char* name;
  int sig;
  bool to_group;  // sent to the whole group, as `kill -INT %1` does (a real
                  // terminal's key is a case below)
};

const forward_case FORWARD_CASES[] = {
    {"sigterm", SIGTERM, false},
    {"sighup", SIGHUP, false},
    {"sigint_to_the_group", SIGINT, true},
    {"sigquit_to_the_group", SIGQUIT, true},
};

void PrintTo(const forward_case& c, std::ostream* os) { *os << c.name; }

class wrapper_signal : public wrapper, public ::testing::WithParamInterface<forward_case> {};

TEST_P(wrapper_signal, reaches_the_command_and_the_daemon_is_stopped_normally) {
  const forward_case& c = GetParam();
  user_proc p;
  // The wrapper is the process we started (exec), so its pid is the group.
  std::string snippet =
      "trap 'echo caught; exit 7' " + std::to_string(c.sig) +
      "; \"$E2E_TOOL\" sync-chown 8 80 90 >/dev/null; touch ../ready; "
      "while :; do sleep 0.05; done";
  env_list e = stub();
  e.emplace_back("E2E_SNIPPET", snippet);
  ASSERT_TRUE(start(&p, "exec \"$TARNWICK\" --save-file ../save \"$KEYLOG\" sh -c \"$E2E_SNIPPET\"", e));
  for (int i = 0; i < 6000 && access((root + "/ready").c_str(), F_OK) != 0; ++i) usleep(10000);
  ASSERT_EQ(access((root + "/ready").c_str(), F_OK), 0) << "the command did not start";
  if (c.to_group)
    kill(-p.pid, c.sig);
  else
    kill(p.pid, c.sig);
  finish(&p);
  EXPECT_EQ(exit_code(p.r), 7) << describe(snippet, p.r);
  EXPECT_EQ(p.r.out, "caught\n");
  // The daemon got no signal of its own and saved at the normal stop.
  EXPECT_EQ(tarn_file_or(root + "/save", ""), "dev=e2e,ino=8,mode=100644,uid=80,gid=90,nlink=1,rdev=0\n");
  EXPECT_EQ(p.r.err.find("tarnwick:"), std::string::npos) << p.r.err;
}

INSTANTIATE_TEST_SUITE_P(cases, wrapper_signal, ::testing::ValuesIn(FORWARD_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(wrapper, terminal_interrupt_is_the_commands_and_the_run_goes_on) {
  // A real terminal's Ctrl-C, through script(1): the kernel sends SIGINT to
  // the foreground group, wrapper included. The command decides; the run
  // does not end with it, as it would at a SIGINT sent to the wrapper.
  for (const char* opts : {"", "--no-namespace"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    env_list e = stub();
    // The second sleep outlasts the grace that a run's end gives.
    e.emplace_back("E2E_SNIPPET", "trap 'echo int' INT; touch ../ready; sleep 1; sleep 1; echo end");
    e.emplace_back("E2E_OPTS", opts);
    user_result r = run(
        "rm -f ../ready; (" + ready_then + "printf '\\003'; sleep 2) | script -qec 'exec \"$TARNWICK\" $E2E_OPTS \"$KEYLOG\" sh -c "
        "\"$E2E_SNIPPET\"' /dev/null",
        e);
    EXPECT_EQ(exit_code(r), 0) << describe("", r);
    // Once: the wrapper passed nothing on.
    EXPECT_EQ(std::regex_replace(r.out, std::regex("[\\r^C]"), ""), "int\nend\n") << describe("", r);
  }
}

TEST_F(wrapper, daemon_killed_under_the_command_fails_its_calls_at_once) {
  // The command kills the daemon (the wrapper's other child), then calls.
  // The command reaches the wrapper's other processes, which the run's own
  // PID namespace would hide from it.
  user_result r = tw(
      "--no-namespace \"$KEYLOG\" sh -c '"
      "d=$(env -u LD_PRELOAD pgrep -P $PPID -x tarnd); "
      "test -n \"$d\" || { echo no daemon; exit 9; }; "
      "(sleep 0.2; kill -KILL $d) & \"$E2E_TOOL\" after-gone; echo rc=$?'");
  // The command itself ended well, but what it did is lost: no success.
  EXPECT_EQ(exit_code(r), 125) << describe("", r);
  EXPECT_EQ(r.out, "send: removed\nrc=1\n") << describe("", r);
  EXPECT_NE(r.err.find("was killed by signal 9"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("queues are removed"), std::string::npos) << r.err;
}

TEST_F(wrapper, killed_wrapper_takes_the_daemon_along_and_it_saves) {
  // SIGKILL cannot be caught: the daemon learns of it from the kernel.
  // The command reaches the wrapper's other processes, which the run's own
  // PID namespace would hide from it.
  user_result r = tw(
      "--no-namespace --save-file ../save \"$KEYLOG\" sh -c '"
      "\"$E2E_TOOL\" sync-chown 12 120 121 >/dev/null; kill -KILL $PPID; sleep 0.5'; echo rc=$?");
  EXPECT_EQ(r.out, "rc=137\n") << describe("", r);
  std::string want = "dev=e2e,ino=12,mode=100644,uid=120,gid=121,nlink=1,rdev=0\n";
  std::string save;
  for (int i = 0; i < 3000 && (save = tarn_file_or(root + "/save", "")) != want; ++i) usleep(10000);
  EXPECT_EQ(save, want);
  // TearDown checks that its IPC objects are gone.
}

}  // namespace
