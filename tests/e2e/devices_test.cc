// SPDX-License-Identifier: GPL-2.0-or-later
// Device nodes made inside the environment, opened by programs: the live
// ones (null, zero, full, random, urandom, tty, ptmx) are the host's device
// of their number, inside a chroot as outside; every other number is the
// empty file it always was. On disk the placeholder stays the user's empty
// file, and stat still shows the record.
//
// As root the suite runs the same commands as real root on a scratch copy
// of the fixture and compares. By design real root differs only where the
// node is not live: its writes reach the device, where ours fill the empty
// file (the rows with `root_differs` set to "", which are not compared:
// real root's own /dev/mem and disks are nothing a test may touch).
#include <string.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

class devices : public e2e_test {
 protected:
  bool may_unshare() { return exit_code(run("unshare --user true 2>/dev/null")) == 0; }

  // A small root of dynamically linked programs, which the library reaches
  // through the root's /proc: the probe, a shell, stat, cat and install.
  void make_root() {
    user_result r = run(
        "mkdir -p r/bin r/dev/pts r/proc r/tmp && cp \"$P\" r/bin/devices && cp /bin/dash r/bin/sh &&"
        " for p in stat cat install; do cp \"$(command -v $p)\" r/bin/ || exit 1; done &&"
        " for p in r/bin/*; do for l in $(ldd $p | grep -o '/[^ ]*'); do"
        " mkdir -p \"r$(dirname \"$l\")\" && cp -n \"$l\" \"r$l\" || exit 1; done; done",
        {{"P", E2E_DEVICES}});
    ASSERT_EQ(exit_code(r), 0) << describe("make_root", r);
  }

  // `script` as real root in a private mount namespace, in a scratch copy
  // of the work directory; its stdout (and its stderr in *err).
  std::string as_real_root(const std::string& script, const env_list& env, std::string* err) {
    std::string ref = tarn_scratch_dir("tarn-devices-ref");
    if (ref.empty()) return "mkdtemp failed";
    for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
    setenv("TARN_REF_SCRIPT", script.c_str(), 1);
    std::string cmd = "cp -a '" + work + "/r' '" + ref + "/r' && cd '" + ref +
                      "' && PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C"
                      " unshare -m --propagation private sh -c \"$TARN_REF_SCRIPT\" >out 2>err";
    (void)system(cmd.c_str());
    unsetenv("TARN_REF_SCRIPT");
    for (const auto& e : env) unsetenv(e.first.c_str());
    std::string out = tarn_file_or(ref + "/out", "");
    *err = tarn_file_or(ref + "/err", "");
    if (system(("umount -R '" + ref + "/r/proc' 2>/dev/null; rm -rf '" + ref + "'").c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << ref;
    return out;
  }
};

struct device_case {
  const char* name;  // the node's name under dev/
  const char* node;  // mknod's type and numbers
  const char* ops;   // with $D the node's directory as the programs see it
  const char* want;
  const char* left;  // the placeholder afterwards: stat -c '%F %s'
  const char* root_differs;  // "": not compared with real root (see above)
};

#define STAT_D "; stat -c '%F %t,%T' $D/"

const device_case DEVICE_CASES[] = {
    {"null", "c 1 3", "devices write $D/null; devices read $D/null; devices fwrite $D/null" STAT_D "null",
     "wrote\neof\nwrote\ncharacter special file 1,3\n", "regular empty file 0", nullptr},
    {"zero", "c 1 5", "devices write $D/zero; devices read $D/zero; devices fwrite $D/zero" STAT_D "zero",
     "wrote\n16 zeros\nwrote\ncharacter special file 1,5\n", "regular empty file 0", nullptr},
    {"full", "c 1 7", "devices write $D/full; devices read $D/full; devices fwrite $D/full" STAT_D "full",
     "write: ENOSPC\n16 zeros\nfwrite: ENOSPC\ncharacter special file 1,7\n", "regular empty file 0",
     nullptr},
    {"random", "c 1 8", "devices write $D/random; devices read $D/random" STAT_D "random",
     "wrote\n16 bytes\ncharacter special file 1,8\n", "regular empty file 0", nullptr},
    {"urandom", "c 1 9", "devices write $D/urandom; devices read $D/urandom" STAT_D "urandom",
     "wrote\n16 bytes\ncharacter special file 1,9\n", "regular empty file 0", nullptr},
    // A session without a terminal: the kernel's own refusal.
    {"tty", "c 5 0", "devices notty $D/tty" STAT_D "tty", "open: ENXIO\ncharacter special file 5,0\n",
     "regular empty file 0", nullptr},
    // Not live: the empty file takes what is written, as before.
    {"mem", "c 1 1", "devices read $D/mem; devices write $D/mem; devices read $D/mem" STAT_D "mem",
     "eof\nwrote\n2 bytes\ncharacter special file 1,1\n", "regular file 2", ""},
    {"sda", "b 8 0", "devices write $D/sda; devices read $D/sda; stat -c '%F %t,%T' $D/sda",
     "wrote\n2 bytes\nblock special file 8,0\n", "regular file 2", ""},
};

void PrintTo(const device_case& c, std::ostream* os) { *os << c.name; }

class device_nodes : public devices, public ::testing::WithParamInterface<device_case> {};

// Where the programs run: inside a chroot with its /proc (as root file
// system builders run maintainer scripts), under the library and under
// --syscalls, and outside it on the tree's own path.
struct place {
  const char* name;
  const char* opts;
  const char* around;  // runs $OPS
};
const place PLACES[] = {
    {"chroot", "", "mount -t proc proc r/proc && D=/dev chroot r /bin/sh -c \"$OPS\""},
    {"chroot_syscalls", "--syscalls", "mount -t proc proc r/proc && D=/dev chroot r /bin/sh -c \"$OPS\""},
    {"tree", "", "D=r/dev PATH=$PWD/r/bin:$PATH sh -c \"$OPS\""},
};

TEST_P(device_nodes, open_as_the_host_device_or_stay_empty) {
  const device_case& c = GetParam();
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
#ifdef TARN_SANITIZER_PRELOAD
  GTEST_SKIP() << "a sanitizer build: the chroot has no sanitizer runtime";
#endif
  make_root();
  const env_list env = {{"N", c.name}, {"NODE", c.node}, {"OPS", c.ops}};
  for (const place& p : PLACES) {
    SCOPED_TRACE(p.name);
    const std::string snippet = std::string("rm -f r/dev/$N && mknod r/dev/$N $NODE && ") + p.around;
    user_result r = wrapped(p.opts, snippet, env);
    EXPECT_EQ(r.out, c.want) << describe(snippet, r);
    EXPECT_EQ(r.err, "") << describe(snippet, r);
    // The placeholder is the user's plain file, as mknod made it.
    user_result left = run("stat -c '%F %s %u' r/dev/$N; rm -f r/dev/$N", env);
    EXPECT_EQ(left.out, fill(std::string(c.left) + " @UID@\n")) << describe("left", left);
  }
  if (c.root_differs && !*c.root_differs) return;
  if (!as_root) {
    printf("real-root reference skipped for %s: the suite does not run as root\n", c.name);
    return;
  }
  std::string err;
  std::string ref = as_real_root(std::string("mknod r/dev/$N $NODE && ") + PLACES[0].around, env, &err);
  EXPECT_EQ(ref, c.want) << "real root printed something else\nstderr:\n" << err;
}

INSTANTIATE_TEST_SUITE_P(e2e, device_nodes, ::testing::ValuesIn(DEVICE_CASES),
                         [](const ::testing::TestParamInfo<device_case>& i) {
                           return std::string(i.param.name);
                         });

// Terminal pairs in a chroot whose /dev/ptmx was made with mknod: the
// multiplexer is the devpts instance at /dev/pts beside it, as the kernel
// finds it for root, so that the secondary ptsname names opens there: one
// the run mounted, the host's bound there, or none (root's ENODEV).
struct pty_case {
  const char* name;
  const char* mount;
  const char* want;
};

const pty_case PTY_CASES[] = {
    {"own_devpts", "mount -t devpts -o ptmxmode=666,mode=620 none r/dev/pts &&",
     "passed in_root\npassed in_root\npassed\n"},
    {"host_devpts_bound", "mount --bind /dev/pts r/dev/pts &&", "passed in_root\npassed in_root\npassed\n"},
    {"no_devpts", "", "posix_openpt: ENODEV\nopenpty: ENODEV\nforkpty: ENODEV\n"},
};

void PrintTo(const pty_case& c, std::ostream* os) { *os << c.name; }

class terminal_pairs : public devices, public ::testing::WithParamInterface<pty_case> {};

TEST_P(terminal_pairs, open_in_the_chroot_as_for_root) {
  const pty_case& c = GetParam();
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
#ifdef TARN_SANITIZER_PRELOAD
  GTEST_SKIP() << "a sanitizer build: the chroot has no sanitizer runtime";
#endif
  make_root();
  const std::string snippet =
      std::string("rm -f r/dev/ptmx && mknod r/dev/ptmx c 5 2 && mount -t proc proc r/proc && ") + c.mount +
      " chroot r /bin/sh -c 'devices pty; devices openpty; devices forkpty; stat -c \"%F %t,%T\" /dev/ptmx'";
  for (const char* opts : {"", "--syscalls"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    user_result r = wrapped(opts, snippet);
    EXPECT_EQ(r.out, std::string(c.want) + "character special file 5,2\n") << describe(snippet, r);
    EXPECT_EQ(r.err, "") << describe(snippet, r);
    user_result left = run("stat -c '%F %s' r/dev/ptmx");
    EXPECT_EQ(left.out, "regular empty file 0\n") << describe("left", left);
  }
  if (!as_root) {
    printf("real-root reference skipped for %s: the suite does not run as root\n", c.name);
    return;
  }
  std::string err;
  std::string ref = as_real_root(snippet, {}, &err);
  EXPECT_EQ(ref, std::string(c.want) + "character special file 5,2\n")
      << "real root printed something else\nstderr:\n" << err;
}

INSTANTIATE_TEST_SUITE_P(e2e, terminal_pairs, ::testing::ValuesIn(PTY_CASES),
                         [](const ::testing::TestParamInfo<pty_case>& i) {
                           return std::string(i.param.name);
                         });

// What the tools that build a root file system did to /dev/null there: a
// shell's redirection, install copying it, a shell reading it as a script
// (as BASH_ENV=/dev/null has it read), daemon(3), which refuses a /dev/null
// that is no null device; and a program that closed
// every descriptor it inherited still finds the host's nodes (through the
// run's first process's root).
TEST_F(devices, the_tools_uses_of_dev_null_leave_it_empty) {
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
#ifdef TARN_SANITIZER_PRELOAD
  GTEST_SKIP() << "a sanitizer build: the chroot has no sanitizer runtime";
#endif
  make_root();
  const std::string snippet =
      "mknod r/dev/null c 1 3 && mknod r/dev/zero c 1 5 && mount -t proc proc r/proc &&"
      " chroot r /bin/sh -c 'echo x > /dev/null; echo y >> /dev/null; install /dev/null /tmp/f;"
      " stat -c %s /tmp/f; cat /dev/null; . /dev/null; echo sourced;"
      " devices -c write /dev/null; devices -c read /dev/zero; devices daemon /tmp/d'";
  for (const char* opts : {"", "--syscalls"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    ASSERT_EQ(exit_code(run("rm -f r/dev/null r/dev/zero r/tmp/f r/tmp/d")), 0);
    user_result r = wrapped(opts, snippet);
    EXPECT_EQ(r.out, "0\nsourced\nwrote\n16 zeros\ndaemon on null\n") << describe(snippet, r);
    EXPECT_EQ(r.err, "") << describe(snippet, r);
    user_result left = run("stat -c %s r/dev/null");
    EXPECT_EQ(left.out, "0\n") << describe("left", left);
  }
}

}  // namespace
