// SPDX-License-Identifier: GPL-2.0-or-later
// Switching to another user inside the run, by the tools that root uses for
// it: su, runuser, setpriv (which keeps its permitted capabilities over the
// switch with PR_SET_KEEPCAPS and raises CAP_SETGID again to set the
// groups) and start-stop-daemon --chuid (initgroups). Each case runs as the
// unprivileged test user under plain tarnwick, under --syscalls and, where
// the tool is no set-user-ID program, under --no-namespace, and must print
// what real root prints for the same commands; when the suite runs as root,
// real root runs them too and must print that text.
//
// By design not here: su under --no-namespace, which is a real set-user-ID
// program there and keeps its real privileges (it asks for a password);
// and su to a user whose account PAM checks in /etc/shadow, which only real
// root may read (nobody's entry comes from systemd's NSS module instead).
#include <stdlib.h>

#include <string>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

struct switch_case {
  const char* name;
  const char* cmds;  // run with sh -c, inside the run and as real root
  const char* want;
  bool set_user_id;  // the tool is a set-user-ID program: not under --no-namespace
  // Its libraries call open from their constructors (libcap-ng, through
  // PAM), before a preloaded sanitizer runtime is ready for the instrumented
  // library: a sanitizer build leaves it to the plain suite.
  bool early_calls = false;
};

const switch_case CASES[] = {
    {"su", "su -s /bin/sh -c id nobody", "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n", true,
     true},
    {"su_login", "su -s /bin/sh -c 'id -un; echo $USER $HOME' - nobody 2>/dev/null", "nobody\nnobody /nonexistent\n",
     true, true},
    {"runuser", "runuser -u nobody -- id", "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n",
     false, true},
    {"runuser_group", "runuser -u daemon -g daemon -- id", "uid=1(daemon) gid=1(daemon) groups=1(daemon)\n", false,
     true},
    {"setpriv_init_groups", "setpriv --reuid=65534 --regid=65534 --init-groups id",
     "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n", false},
    {"setpriv_clear_groups", "setpriv --reuid=1 --regid=1 --clear-groups id",
     "uid=1(daemon) gid=1(daemon) groups=1(daemon)\n", false},
    {"setpriv_groups", "setpriv --reuid=1 --regid=1 --groups=1,65534 id -G", "1 65534\n", false},
    // The switch takes every capability away: no way back to root.
    {"setpriv_no_way_back",
     "setpriv --reuid=1 --regid=1 --clear-groups sh -c 'setpriv --reuid=0 id 2>/dev/null || echo refused;"
     " setpriv --regid=0 id 2>/dev/null || echo refused'",
     "refused\nrefused\n", false},
    // The kernel's rules under the tools: an effective uid other than 0
    // holds no capability until it comes back; a switch of all three uids
    // keeps the permitted set only with PR_SET_KEEPCAPS, and even then
    // nothing is effective until capset raises it.
    {"capabilities_follow_the_uids",
     "python3 -c '\nimport os, ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\n"
     "def tryit(what, f):\n  try:\n    f(); print(what, \"ok\")\n"
     "  except PermissionError:\n    print(what, \"refused\")\n"
     "os.seteuid(1); print(os.geteuid(), os.getuid())\ntryit(\"setgid\", lambda: os.setgid(5))\n"
     "os.seteuid(0); tryit(\"setgid\", lambda: os.setgid(5))\n"
     "libc.prctl(8, 1, 0, 0, 0)\nos.setresuid(2, 2, 2)\ntryit(\"setgid kept\", lambda: os.setgid(6))\n"
     "tryit(\"setuid\", lambda: os.setuid(0))\n'",
     "1 0\nsetgid refused\nsetgid ok\nsetgid kept refused\nsetuid refused\n", false},
    // A pid file of none: --exec would look for a running id, of any test.
    {"start_stop_daemon", "start-stop-daemon --start --chuid nobody --pidfile none.pid --startas /usr/bin/id",
     "uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n", false},
    {"start_stop_daemon_user_and_group",
     "start-stop-daemon --start --chuid daemon:daemon --pidfile none.pid --startas /usr/bin/id",
     "uid=1(daemon) gid=1(daemon) groups=1(daemon)\n", false},
};

class user_switch : public e2e_test, public ::testing::WithParamInterface<switch_case> {
 protected:
  // Without the run's user namespace (refused inside a chroot, and on some
  // systems outright), a set-user-ID tool is the real one and asks for a
  // password, as it would of any ordinary user.
  bool may_unshare() { return exit_code(run("unshare --user true 2>/dev/null")) == 0; }
};

void PrintTo(const switch_case& c, std::ostream* os) { *os << c.name; }

TEST_P(user_switch, switches_as_real_root_does) {
  const switch_case& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  if (c.early_calls) GTEST_SKIP() << "its libraries' constructors call open before the sanitizer runtime is ready";
#endif
  if (c.set_user_id && !may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
  for (const char* opts : {"", "--syscalls", "--no-namespace"}) {
    if (c.set_user_id && std::string(opts) == "--no-namespace") continue;
    SCOPED_TRACE(*opts ? opts : "plain");
    user_result r = wrapped(opts, c.cmds);
    EXPECT_EQ(r.out, c.want) << describe(c.cmds, r);
    EXPECT_EQ(r.err, "") << describe(c.cmds, r);
    EXPECT_EQ(exit_code(r), 0) << describe(c.cmds, r);
  }
  if (!as_root) {
    printf("real-root reference skipped for %s: the suite does not run as root\n", c.name);
    return;
  }
  setenv("S", c.cmds, 1);
  std::string cmd = "cd '" + work + "' && sh -c \"$S\" </dev/null >root.out 2>root.err";
  (void)system(cmd.c_str());
  unsetenv("S");
  EXPECT_EQ(tarn_file_or(work + "/root.out", ""), c.want)
      << "real root printed something else\nstderr:\n" << tarn_file_or(work + "/root.err", "");
}

INSTANTIATE_TEST_SUITE_P(e2e, user_switch, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<switch_case>& i) { return std::string(i.param.name); });

}  // namespace
