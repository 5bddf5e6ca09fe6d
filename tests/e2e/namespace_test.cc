// SPDX-License-Identifier: GPL-2.0-or-later
// The run's own user, mount and PID namespace: chroot and mounts are the
// kernel's, programs inside a chroot get root's view (through the kept
// descriptor where the chroot has a /proc, else under the filter), what
// they record crosses the chroot and a database keeps it; mounts and the
// processes left behind end with the run; where no namespace can be had,
// chroot fails as for an ordinary user with one line saying why.
#include <string.h>

#include <string>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

class namespaces : public e2e_test {
 protected:
  // Whether the test user may make a user namespace here: the kernel
  // refuses them inside a chroot, and some systems refuse them outright.
  bool may_unshare() { return exit_code(run("unshare --user true 2>/dev/null")) == 0; }

  // A small root: static busybox, and a dynamically linked stat with the
  // libraries it needs.
  void make_root() {
    user_result r = run(
        "mkdir -p r/bin r/etc r/dev/pts r/mnt r/proc r/usr/bin r/tmp && cp \"$BB\" r/bin/busybox &&"
        " cp /usr/bin/stat r/usr/bin/stat && for l in $(ldd /usr/bin/stat | grep -o '/[^ ]*'); do"
        " mkdir -p \"r$(dirname \"$l\")\" && cp \"$l\" \"r$l\" || exit 1; done",
        {{"BB", BUSYBOX_BIN}});
    ASSERT_EQ(exit_code(r), 0) << describe("make_root", r);
  }
};

TEST_F(namespaces, chroot_runs_as_root_and_records_cross_it) {
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
  make_root();
  const std::string snippet =
      "chroot r /bin/busybox sh -c 'busybox id -u; busybox mknod -m 666 /dev/null c 1 3;"
      " busybox chown 42:43 /etc; busybox chmod 4755 /bin/busybox;"
      " busybox stat -c \"%u %g %a %F %t,%T\" /dev/null; /usr/bin/stat -c \"%u:%g %a\" /etc /bin/busybox';"
      " stat -c '%u:%g %a %F' r/dev/null r/etc r/bin/busybox";
  for (const char* opts : {"", "--syscalls"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    ASSERT_EQ(exit_code(run("rm -f r/dev/null && chmod 755 r/bin/busybox")), 0);
    user_result r = wrapped(opts, snippet);
    EXPECT_EQ(r.out,
              "0\n0 0 666 character special file 1,3\n42:43 755\n0:0 4755\n"
              "0:0 666 character special file\n42:43 755 directory\n0:0 4755 regular file\n")
        << describe(snippet, r);
    // The library is left behind without a word from the loader.
    EXPECT_EQ(r.err, "") << describe(snippet, r);
  }
}

TEST_F(namespaces, database_keeps_what_programs_inside_chroots_made) {
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
  make_root();
  user_result a = wrapped("--db ../db",
                          "chroot r /bin/busybox sh -c 'busybox touch /etc/made;"
                          " busybox chown 5:6 /etc/made; busybox mknod /dev/tty0 c 4 0'");
  ASSERT_EQ(exit_code(a), 0) << describe("inside", a);
  user_result b = wrapped("--db ../db", "stat -c '%u:%g' r/etc/made; stat -c '%F %t,%T' r/dev/tty0");
  EXPECT_EQ(b.out, "5:6\ncharacter special file 4,0\n") << describe("outside", b);
}

TEST_F(namespaces, mounts_are_the_kernels_and_end_with_the_run) {
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
  make_root();
  const std::string snippet =
      "mount -t tmpfs -o uid=7,mode=755 none r/mnt; echo tmpfs=$?;"
      " mount -t devpts -o noexec,nosuid,uid=5,mode=620,ptmxmode=666 none r/dev/pts; echo devpts=$?;"
      " mount -t proc proc r/proc; echo proc=$?;"
      " chroot r /bin/busybox sh -c 'busybox test -e /proc/1/stat && echo proc_has_1;"
      " busybox touch /mnt/x && echo tmpfs_writable';"
      " unshare -m true; echo unshare=$?; grep -c \" $PWD/r/\" /proc/self/mounts";
  for (const char* opts : {"", "--syscalls"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    user_result r = wrapped(opts, snippet);
    EXPECT_EQ(r.out, "tmpfs=0\ndevpts=0\nproc=0\nproc_has_1\ntmpfs_writable\nunshare=0\n3\n")
        << describe(snippet, r);
    user_result after = run("grep -c \" $PWD/r/\" /proc/self/mounts; ls r/mnt | wc -l");
    EXPECT_EQ(after.out, "0\n0\n") << "a mount outlived the run";
  }
}

// mount(8) as a tool that builds a root uses it, outside the root and inside
// it: a sysfs shows the host's (read-only: the host's files are not the
// run's to change) and its umount undoes it; mounts with userspace options
// (x-*) succeed and are listed with them, recorded in a utab of the run's
// own while the host's stays as it was. Inside the root, mount(8) keeps its
// own utab there, and a bind's options are not listed, as for real root.
struct mount_case {
  const char* name;
  const char* around;  // runs $S with $D the root as the mounting program sees it
  const char* bind_listed;
};

const mount_case MOUNT_CASES[] = {
    {"outside_the_root", "D=$PWD/r B=$PWD/r/bin sh -c \"$S\"", "x-gvfs-hide\n"},
    {"inside_the_root", "mount -t proc proc r/proc && D= B=/bin chroot r /bin/busybox sh -c \"$S\"", ""},
};

class namespace_mounts : public namespaces, public ::testing::WithParamInterface<mount_case> {};

TEST_P(namespace_mounts, sysfs_and_userspace_options_mount_as_for_root) {
  const mount_case& c = GetParam();
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
#ifdef TARN_SANITIZER_PRELOAD
  // The instrumented library needs the sanitizer runtimes, which the
  // chroot's copied libraries lack: mount(8) there runs without it.
  if (strncmp(c.name, "inside", 6) == 0) GTEST_SKIP() << "a sanitizer build: the chroot has no sanitizer runtime";
#endif
  make_root();
  // util-linux's mount, umount and findmnt, dynamically linked, beside busybox.
  user_result tools = run(
      "mkdir -p r/sys r/p r/run/mount r/etc/x && for p in mount umount findmnt; do"
      " p=$(command -v $p) && cp $p r/bin/ || exit 1; for l in $(ldd $p | grep -o '/[^ ]*'); do"
      " mkdir -p \"r$(dirname \"$l\")\" && cp -n \"$l\" \"r$l\" || exit 1; done; done;"
      " busybox ls /sys");
  ASSERT_EQ(exit_code(tools), 0) << describe("tools", tools);
  const std::string host_sys = tools.out;
  const std::string snippet =
      // busybox's sh would take its own applets for these names.
      "M=$B/mount U=$B/umount F=$B/findmnt;"
      " $M -t sysfs sysfs $D/sys; echo sysfs=$?; busybox ls $D/sys > $D/etc/x/sys;"
      " $F -n -o OPTIONS $D/sys | busybox cut -d, -f1; $U $D/sys; echo umount=$?;"
      " $F $D/sys >/dev/null || echo unmounted; busybox ls $D/sys | busybox wc -l;"
      " $M -t sysfs sysfs $D/sys && $U -R $D/sys; echo umount_r=$?; $F $D/sys >/dev/null || echo unmounted;"
      " $M -o bind,x-gvfs-hide $D/etc $D/mnt; echo bind=$?;"
      " $M -t tmpfs -o x-tarn-test,mode=755 none $D/tmp; echo tmpfs=$?;"
      " $M -t proc -o x-gvfs-hide proc $D/p; echo proc=$?;"
      " for t in mnt tmp p; do $M | busybox grep \" on $D/$t type\" | busybox grep -o 'x-[a-z-]*'; done";
  const std::string want = std::string("sysfs=0\nro\numount=0\nunmounted\n0\numount_r=0\nunmounted\nbind=0\ntmpfs=0\nproc=0\n") +
                           c.bind_listed + "x-tarn-test\nx-gvfs-hide\n";
  for (const char* opts : {"", "--syscalls"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    user_result r = wrapped(opts, c.around, {{"S", snippet}});
    EXPECT_EQ(r.out, want) << describe(snippet, r);
    EXPECT_EQ(r.err, "") << describe(snippet, r);
    user_result seen = run("cat r/etc/x/sys; cat /run/mount/utab 2>/dev/null | grep -c \"=$PWD/\"");
    EXPECT_EQ(seen.out, host_sys + "0\n") << "the sysfs was not the host's, or the host's utab changed";
  }
  // Real root gets the same from the same commands, but a sysfs of its own
  // that it may write; its mounts in a namespace of its own, and its utab
  // too.
  if (!as_root) {
    printf("real-root reference skipped for %s: the suite does not run as root\n", c.name);
    return;
  }
  setenv("S", snippet.c_str(), 1);
  std::string cmd = "cd '" + work + "' && rm -f r/run/mount/* && unshare -m --propagation private sh -c '" +
                    "mount -t tmpfs none /run/mount && " + c.around + "' >root.out 2>root.err";
  (void)system(cmd.c_str());
  unsetenv("S");
  std::string root_want = want;
  root_want.replace(root_want.find("\nro\n"), 4, "\nrw\n");
  EXPECT_EQ(tarn_file_or(work + "/root.out", ""), root_want)
      << "real root printed something else\nstderr:\n" << tarn_file_or(work + "/root.err", "");
}

INSTANTIATE_TEST_SUITE_P(e2e, namespace_mounts, ::testing::ValuesIn(MOUNT_CASES),
                         [](const ::testing::TestParamInfo<mount_case>& i) {
                           return std::string(i.param.name);
                         });

// A program under the filter names itself through /proc/self: the name is
// resolved for it, not for the supervisor (which has no descriptor 9, and
// is no process of the run's PID namespace).
TEST_F(namespaces, proc_self_under_the_filter_is_the_caller) {
  const std::string snippet =
      "busybox sh -c 'exec 9</dev/null; busybox test -e /proc/self/fd/9 && echo self;"
      " busybox test -e /proc/thread-self/fd/9 && echo thread-self;"
      " busybox stat -c %N /proc/self/exe'";
  for (const char* opts : {"", "--syscalls", "--no-namespace"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    user_result r = wrapped(opts, snippet);
    EXPECT_EQ(r.out, std::string("self\nthread-self\n'/proc/self/exe' -> '") + BUSYBOX_BIN + "'\n")
        << describe(snippet, r);
  }
}

// Inside a chroot the name is the caller's only where its root has a /proc.
TEST_F(namespaces, proc_self_in_a_chroot_needs_its_proc) {
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
  make_root();
  const std::string snippet =
      "chroot r /bin/busybox sh -c 'busybox test -e /proc/self/fd/0 && echo wrong || echo no_proc';"
      " mount -t proc proc r/proc && chroot r /bin/busybox sh -c"
      " 'busybox test -e /proc/self/fd/0 && echo with_proc'";
  for (const char* opts : {"", "--syscalls"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    user_result r = wrapped(opts, snippet);
    EXPECT_EQ(r.out, "no_proc\nwith_proc\n") << describe(snippet, r);
  }
}

// Where the new root has a /proc, a dynamically linked program inside loads
// the library through the kept descriptor and runs without the filter (whose
// installation costs more than the start of a small program); a static
// program started by one of them, in the chroot, goes under the filter as
// it starts, also from a vforked child, which leaves its parent as it was
// for the next. All see root's view and what was recorded outside; and so
// does a program in a tree whose /proc is a link to the host's (as a tree
// being built may have it), which the library cannot reach there.
TEST_F(namespaces, chroot_with_proc_gives_the_filter_only_to_what_needs_it) {
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
#ifdef TARN_SANITIZER_PRELOAD
  // The instrumented library needs the sanitizer runtimes, which the
  // chroot's copied libraries lack: there is no kept descriptor.
  GTEST_SKIP() << "a sanitizer build: the chroot has no sanitizer runtime";
#endif
  make_root();
  user_result m = run(
      "for p in /usr/bin/cat /usr/bin/env \"$VFORK\"; do cp \"$p\" r/usr/bin/ && for l in $(ldd \"$p\" | grep -o '/[^ ]*');"
      " do mkdir -p \"r$(dirname \"$l\")\" && cp \"$l\" \"r$l\" || exit 1; done; done",
      {{"VFORK", E2E_VFORK_EXEC}});
  ASSERT_EQ(exit_code(m), 0) << describe("copy", m);
  const std::string snippet =
      "chown 42:43 r/etc && mv r/proc r/proc.d && ln -s /proc r/proc && chroot r /usr/bin/stat -c %u:%g /etc &&"
      " rm r/proc && mv r/proc.d r/proc && mount -t proc proc r/proc &&"
      " chroot r /usr/bin/cat /proc/self/status | awk '/^Seccomp:/ { print \"dynamic\", $2 }' &&"
      " chroot r /usr/bin/stat -c %u:%g /etc &&"
      " chroot r /usr/bin/env /bin/busybox sh -c 'busybox awk \"/^Seccomp:/ { print \\\"static\\\", \\$2 }\""
      " /proc/self/status; busybox stat -c %u:%g /etc; /usr/bin/stat -c %u:%g /etc; busybox id -u' &&"
      " chroot r /usr/bin/e2e_vfork_exec /bin/busybox stat -c %u:%g /etc";
  user_result r = wrapped("", snippet);
  EXPECT_EQ(r.out, "42:43\ndynamic 0\n42:43\nstatic 2\n42:43\n42:43\n0\n42:43\n42:43\n") << describe(snippet, r);
  EXPECT_EQ(r.err, "") << describe(snippet, r);
}

TEST_F(namespaces, processes_left_behind_end_with_the_run) {
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
  ASSERT_EQ(exit_code(run("rm -f held late")), 0);
  user_result r = wrapped("", "(exec 3>>held; sleep 1; touch late) & echo started");
  EXPECT_EQ(r.out, "started\n") << describe("", r);
  // Looked at once nothing of the run holds the file any more.
  EXPECT_TRUE(holders_gone(work + "/held", 10000)) << "what the run left runs on";
  user_result after = run("test -e late && echo late || echo gone");
  EXPECT_EQ(after.out, "gone\n");
}

struct refusal_case {
  const char* name;
  const char* prefix;  // before tarnwick
  const char* opts;
  const char* reason;
};

const refusal_case REFUSALS[] = {
    {"refused_by_the_system", "\"$NO_USERNS\" ", "", "unprivileged user namespaces are refused here"},
    {"no_namespace_asked", "", "--no-namespace", "the run was started with --no-namespace"},
    {"unknown_is_real", "", "--unknown-is-real", "a user namespace would hide the real owners"},
};

class namespace_refused : public namespaces, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(namespace_refused, chroot_fails_with_the_reason_and_the_rest_works) {
  const refusal_case& c = GetParam();
  make_root();
  const std::string snippet =
      "chroot r /bin/busybox true; echo chroot=$?; touch f; chown 3:4 f; stat -c %u:%g f; id -u";
  user_result r = run(std::string(c.prefix) + "\"$TARNWICK\" " + c.opts + " \"$KEYLOG\" sh -c \"$S\"",
                      {{"S", snippet}, {"NO_USERNS", E2E_NO_USERNS}});
  EXPECT_EQ(r.out, "chroot=125\n3:4\n0\n") << describe(snippet, r);
  EXPECT_NE(r.err.find(std::string("tarnwick: chroot r: Operation not permitted (") + c.reason),
            std::string::npos)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(e2e, namespace_refused, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<refusal_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
