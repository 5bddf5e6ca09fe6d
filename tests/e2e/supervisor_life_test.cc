// SPDX-License-Identifier: GPL-2.0-or-later
// The supervisor serves every process under its filter while the run lasts:
// a program left in the background ends with the run, as every other does,
// the supervisor's standby takes over when the supervisor is killed,
// and after a SIGKILL of the wrapper the ids stay invented while file calls
// fail as the library's do once the daemon is gone, never with ENOSYS.
#include <unistd.h>

#include <string>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

class supervisor_life : public e2e_test {};

// Runs in the background, after a pause: what a static program sees.
constexpr const char* LATE =
    "busybox sh -c 'busybox sleep 0.5; busybox id -u; busybox chown 3:4 f; echo chown=$?;"
    " busybox stat -c %u:%g f' > out 2>&1";

TEST_F(supervisor_life, background_program_ends_with_the_run) {
  for (const char* opts : {"--syscalls", ""}) {
    SCOPED_TRACE(*opts ? opts : "without asking");
    ASSERT_EQ(exit_code(run("rm -f out held; touch f")), 0);
    // Under the filter as everywhere: what the command leaves running gets
    // SIGTERM when it ends, and the wrapper does not wait for it. Whether it
    // did anything is looked at once it is gone.
    user_result r = wrapped(opts, std::string("(exec 3>>held; ") + LATE + " &); busybox sleep 0.2");
    EXPECT_EQ(exit_code(r), 0) << describe("late", r);
    EXPECT_TRUE(holders_gone(work + "/held", 10000)) << "the late program runs on";
    user_result a = run("cat out");
    EXPECT_EQ(a.out, "") << describe("cat out", a);
  }
}

TEST_F(supervisor_life, standby_serves_when_the_supervisor_is_killed) {
  ASSERT_EQ(exit_code(run("touch f")), 0);
  // The supervisor is the wrapper's child of that name (the daemon is
  // tarnd); the standby is its own child. Found with the shell alone: no
  // program that a sanitizer build could stall in its locale set-up.
  std::string snippet =
      std::string(LATE) +
      " & busybox sleep 0.2; kid() { p=$1; for d in /proc/[0-9]*; do"
      " read -r l < \"$d/stat\" 2>/dev/null || continue; case \"$l\" in *'(tarnwick) '*)"
      " r=${l##*) }; set -- $r; [ \"$2\" = \"$p\" ] && echo ${d#/proc/};; esac; done; };"
      " sup=$(kid $PPID); [ -n \"$sup\" ] && [ -n \"$(kid $sup)\" ] && kill -KILL $sup;"
      " echo killed=$?; wait; cat out";
  // The command reaches the wrapper's other processes, which the run's own
  // PID namespace would hide from it.
  user_result r = wrapped("--syscalls --no-namespace", snippet);
  EXPECT_EQ(r.out, "killed=0\n0\nchown=0\n3:4\n") << describe(snippet, r);
  EXPECT_NE(r.err.find("its standby serves now"), std::string::npos) << r.err;
}

TEST_F(supervisor_life, wrapper_killed_leaves_ids_invented_and_no_enosys) {
  ASSERT_EQ(exit_code(run("rm -f out held; touch f")), 0);
  std::string snippet =
      std::string("(exec 3>>held; ") + LATE + " &); busybox sleep 0.2; kill -KILL $PPID; busybox sleep 2";
  // The command reaches the wrapper's other processes, which the run's own
  // PID namespace would hide from it.
  user_result r = wrapped("--syscalls --no-namespace", snippet);
  EXPECT_EQ(WIFSIGNALED(r.status) || exit_code(r) != 0, true) << describe(snippet, r);
  // The daemon went with the wrapper; the late program runs on to its end.
  EXPECT_TRUE(holders_gone(work + "/held", 30000)) << "the late program never ended";
  user_result a = run("cat out");
  EXPECT_EQ(a.out.substr(0, 2), "0\n") << a.out;
  EXPECT_EQ(a.out.find("Function not implemented"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("chown=1"), std::string::npos) << a.out;
}

}  // namespace
