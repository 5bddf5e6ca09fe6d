// SPDX-License-Identifier: GPL-2.0-or-later
// A new network namespace inside the run (unshare -n, as a build tool's
// isolation makes one) keeps the environment: the daemon's queues and read
// table, and the supervisor, which static programs, programs inside a chroot
// and their set-id calls need. Each snippet runs as it is and under
// `unshare -n` in one run, and both must print root's view.
#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

class network_namespace : public e2e_test {
 protected:
  bool may_unshare() { return exit_code(run("unshare --user --net true 2>/dev/null")) == 0; }
};

struct netns_case {
  const char* name;
  const char* snippet;  // run in the work directory, inside the run
  const char* seen;     // what root's view prints
};

// r is a small root with static programs only: nothing of the library
// reaches inside, so it is the supervisor's, handed over at the chroot.
const netns_case CASES[] = {
    {"static_program", "busybox chown 1234:5678 s; busybox stat -c %u:%g s; \"$PROBE\" f node",
     "1234:5678\n1234:5678 81a0 0,0\n0:0 21a4 1,3\n0\n"},
    {"dynamic_program", "chown 12:34 d; stat -c %u:%g d; chroot --userspec=7:8 --groups=8 / sh -c \"id -u; id -G\"",
     "12:34\n7\n8\n"},
    // initgroups, whose own setgroups call the C library makes inside.
    {"dynamic_start_stop_daemon",
     "for o in -u -g -G; do start-stop-daemon --start --chuid daemon:daemon --exec /usr/bin/id -- $o; done",
     "1\n1\n1\n"},
    {"static_set_id", "\"$PROBE\" ids 2>&1; stat -c %u made", "1234\n1234\n1234\nrefused\n1234\n"},
    {"chroot_static",
     "busybox chown 21:22 r/f; chroot r /bin/busybox stat -c %u:%g /f;"
     " chroot r /probe ids 2>/dev/null; stat -c %u r/made",
     "21:22\n1234\n1234\nrefused\n1234\n"},
};

TEST_F(network_namespace, keeps_the_daemon_and_the_supervisor) {
  if (!may_unshare()) GTEST_SKIP() << "user or network namespaces are refused here";
  for (const char* opts : {"", "--syscalls"}) {
    for (const netns_case& c : CASES) {
      for (const char* around : {"", "unshare -n "}) {
        SCOPED_TRACE(std::string(*opts ? opts : "plain") + " " + c.name + " " + around);
        ASSERT_EQ(exit_code(run("rm -rf s d f node made r && touch s d f && mkdir -p r/bin &&"
                                " cp \"$BB\" r/bin/busybox && cp \"$PROBE\" r/probe && touch r/f",
                                {{"BB", BUSYBOX_BIN}, {"PROBE", E2E_PROBE_MUSL}})),
                  0);
        std::string snippet = std::string(around) + "sh -c '" + c.snippet + "'";
        user_result r = wrapped(opts, snippet, {{"PROBE", E2E_PROBE_MUSL}});
        EXPECT_EQ(r.out, c.seen) << describe(snippet, r);
        EXPECT_EQ(r.err, "") << describe(snippet, r);
      }
    }
  }
}

// The supervisor's socket lives in a directory of the run's own, in
// $TMPDIR, which the run's end removes.
TEST_F(network_namespace, socket_directory_goes_with_the_run) {
  ASSERT_EQ(exit_code(run("mkdir tmp")), 0);
  for (const char* opts : {"", "--syscalls", "--no-namespace"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    std::string snippet = "echo \"$TARNWICK_SUPERVISOR\"; stat -c %a \"${TARNWICK_SUPERVISOR%/*}\"";
    user_result r = wrapped(opts, snippet, {{"TMPDIR", work + "/tmp"}});
    EXPECT_EQ(r.out.rfind(work + "/tmp/tarnwick-", 0), 0u) << describe(snippet, r);
    EXPECT_NE(r.out.find("/socket\n700\n"), std::string::npos) << describe(snippet, r);
    DIR* d = opendir((work + "/tmp").c_str());
    ASSERT_NE(d, nullptr);
    int left = 0;
    while (dirent* e = readdir(d)) left += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(left, 0) << "the socket's directory is left in " << work << "/tmp";
  }
}

// Where a program's own mounts hide the socket's directory, it is reached
// through the run's init's root.
TEST_F(network_namespace, hidden_socket_directory_is_reached_through_the_runs_init) {
  if (!may_unshare()) GTEST_SKIP() << "user or network namespaces are refused here";
  ASSERT_EQ(exit_code(run("mkdir tmp && touch s")), 0);
  for (const char* around : {"unshare -m", "unshare -m -n"}) {
    SCOPED_TRACE(around);
    std::string snippet = std::string(around) +
                          " sh -c 'mount -t tmpfs none \"$TMPDIR\" && ls \"$TMPDIR\" &&"
                          " busybox chown 3:4 s && busybox stat -c %u:%g s'";
    user_result r = wrapped("", snippet, {{"TMPDIR", work + "/tmp"}});
    EXPECT_EQ(r.out, "3:4\n") << describe(snippet, r);
    EXPECT_EQ(r.err, "") << describe(snippet, r);
  }
}

}  // namespace
