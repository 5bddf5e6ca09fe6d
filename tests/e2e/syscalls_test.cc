// SPDX-License-Identifier: GPL-2.0-or-later
// Programs that bypass the C library, under tarnwick --syscalls: statically
// linked ones (busybox, musl), a Go program built without cgo, system calls
// made directly, and programs started with a cleared environment. Each must
// see what a dynamically linked coreutils sees in the same run.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

// The Go probe, built once per run of this test program.
std::string go_dir;
std::string go_probe;
std::string go_log;

class syscall_level : public e2e_test {
 protected:
  static void SetUpTestSuite() {
    go_dir = tarn_scratch_dir("tarn-go");
    if (go_dir.empty()) return;
    chmod(go_dir.c_str(), 0755);
    // Offline and self-contained: the standard library only, caches in the
    // scratch directory.
    std::string cmd = "cd '" + go_dir + "' && env HOME='" + go_dir + "' GOCACHE='" + go_dir +
                      "/cache' GOPATH='" + go_dir + "/gopath' GOPROXY=off GOFLAGS= GO111MODULE=off"
                      " CGO_ENABLED=0 '" GO_BIN "' build -o probe_go '" E2E_PROBE_GO_SRC "' > log 2>&1";
    if (system(cmd.c_str()) == 0) {
      go_probe = go_dir + "/probe_go";
      chmod(go_probe.c_str(), 0755);
    } else {
      go_log = "go build failed: " + cmd;
    }
  }
  static void TearDownTestSuite() {
    if (!go_dir.empty()) {
      std::string cmd = "rm -rf '" + go_dir + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", go_dir.c_str());
    }
  }
};

struct probe_case {
  const char* name;
  const char* run;  // makes f 1234:5678 0640 and node c 1,3 0644, prints both, then the uid
};

const probe_case PROBES[] = {
    {"raw_system_calls", "\"$PROBE_RAW\" f node"},
    {"static_musl", "\"$PROBE_MUSL\" f node"},
    {"go_without_cgo", "\"$PROBE_GO\" f node"},
    {"static_i386", "\"$PROBE_I386\" f node"},
    {"static_busybox",
     "busybox chown 1234:5678 f; busybox chmod 640 f; busybox mknod -m 644 node c 1 3;"
     " busybox stat -c '%u:%g %f %t,%T' f node; busybox id -u"},
};

// Each probe under --syscalls, and without asking: a program the library
// cannot be loaded into gets the filter at its exec. A dynamically linked
// program's raw calls are covered only under --syscalls.
struct probe_run {
  probe_case probe;
  const char* opts;
};

std::vector<probe_run> probe_runs() {
  std::vector<probe_run> v;
  for (const probe_case& p : PROBES) {
    v.push_back({p, "--syscalls"});
    if (std::string(p.name) != "raw_system_calls") v.push_back({p, ""});
  }
  return v;
}

class probes : public syscall_level, public ::testing::WithParamInterface<probe_run> {};

TEST_P(probes, see_what_coreutils_sees) {
  const probe_case& p = GetParam().probe;
  if (std::string(p.name) == "go_without_cgo") {
    ASSERT_FALSE(go_probe.empty()) << go_log;
  }
  if (std::string(p.name) == "static_i386" && !*E2E_PROBE_I386)
    GTEST_SKIP() << "no i386 toolchain here (gcc-multilib: ./setup.sh test)";
  ASSERT_EQ(exit_code(run("touch f")), 0);
  // The probe's view, then coreutils' view of the same files in the same run.
  std::string snippet = std::string(p.run) + "; echo --; stat -c '%u:%g %f %t,%T' f node; id -u";
  env_list env = {{"PROBE_RAW", E2E_PROBE_RAW}, {"PROBE_MUSL", E2E_PROBE_MUSL},
                  {"PROBE_GO", go_probe}, {"PROBE_I386", E2E_PROBE_I386}};
  user_result r = wrapped(GetParam().opts, snippet, env);
  const std::string seen = "1234:5678 81a0 0,0\n0:0 21a4 1,3\n0\n";
  EXPECT_EQ(r.out, seen + "--\n" + seen) << describe(snippet, r);
  EXPECT_EQ(r.err, "") << describe(snippet, r);
  // Outside, nothing of it is real.
  user_result a = run("stat -c '%u:%g %F' f node");
  EXPECT_EQ(a.out, fill("@UID@:@GID@ regular empty file\n@UID@:@GID@ regular empty file\n"))
      << describe("", a);
}

INSTANTIATE_TEST_SUITE_P(e2e, probes, ::testing::ValuesIn(probe_runs()), [](const auto& i) {
  return std::string(i.param.probe.name) + (*i.param.opts ? "_syscalls" : "_without_asking");
});

TEST_F(syscall_level, static_busybox_archives_list_root_and_the_device_node) {
  ASSERT_EQ(exit_code(run("mkdir -p tree/d; echo a > tree/d/file; echo s > tree/suid")), 0);
  std::string snippet =
      "busybox chown -R 0:0 tree && busybox chown 5:6 tree/d/file && busybox chmod 4755 tree/suid &&"
      " busybox mknod tree/d/null c 1 3 && busybox tar -cf a.tar tree &&"
      " busybox find tree | busybox sort | busybox cpio -o -H newc > a.cpio";
  for (const char* opts : {"--syscalls", ""}) {
    SCOPED_TRACE(*opts ? opts : "without asking");
    ASSERT_EQ(exit_code(run("rm -f a.tar a.cpio; rm -rf tree/d/null")), 0);
    user_result r = wrapped(opts, snippet);
    ASSERT_EQ(exit_code(r), 0) << describe(snippet, r);
    std::string list =
        "tar --numeric-owner -tvf a.tar | awk '{print $1, $2, $3, $NF}' | sort -k4; echo --;"
        "cpio -itv --numeric-uid-gid < a.cpio 2>/dev/null |"
        " awk '{ if ($1 ~ /^c/) print $1, $3, $4, $5 $6, $NF; else print $1, $3, $4, $NF }'";
    user_result a = run(list);
    EXPECT_EQ(a.out,
              "drwxr-xr-x 0/0 0 tree/\ndrwxr-xr-x 0/0 0 tree/d/\n-rw-r--r-- 5/6 2 tree/d/file\n"
              "crw-r--r-- 0/0 1,3 tree/d/null\n-rwsr-xr-x 0/0 2 tree/suid\n--\n"
              "drwxr-xr-x 0 0 tree\ndrwxr-xr-x 0 0 tree/d\n-rw-r--r-- 5 6 tree/d/file\n"
              "crw-r--r-- 0 0 1,3 tree/d/null\n-rwsr-xr-x 0 0 tree/suid\n")
        << describe(list, a);
  }
}

TEST_F(syscall_level, the_supervisor_is_made_for_the_first_program_that_needs_it) {
  // Its process (one of the wrapper's named tarnwick) comes with the first
  // static program, not before, and serves it and the later ones. Counted
  // by the shell alone: procps stalls under a sanitizer build's runtimes.
  ASSERT_EQ(exit_code(run("echo a > f; echo b > g")), 0);
  const std::string count =
      "n=0; for s in /proc/[0-9]*/stat; do read -r p c x pp rest < $s 2>/dev/null &&"
      " [ \"$pp\" = $PPID ] && [ \"$c\" = \"(tarnwick)\" ] && n=$((n+1)); done; echo $n;";
  std::string snippet = count + " busybox chown 5:6 f && " + count + " busybox chown 7:8 g && " + count +
                        " stat -c %u:%g f g";
  user_result r = wrapped("--no-namespace", snippet);
  ASSERT_EQ(exit_code(r), 0) << describe(snippet, r);
  EXPECT_EQ(r.out, "0\n1\n1\n5:6\n7:8\n") << describe(snippet, r);
}

TEST_F(syscall_level, cleared_environment_still_sees_the_invented_owner) {
  ASSERT_EQ(exit_code(run("touch f")), 0);
  std::string snippet =
      "chown 7:8 f; env -i /usr/bin/stat -c %u:%g f; env -i /usr/bin/id -u;"
      " env -i /bin/sh -c 'chown 9:10 f'; stat -c %u:%g f";
  user_result r = wrapped("--syscalls", snippet);
  EXPECT_EQ(r.out, "7:8\n0\n9:10\n") << describe(snippet, r);
}

// The identity is the process's own: a static program's set-id calls hold
// for it and its children (dynamically linked ones too), what it makes is
// its own, and one that gave up root cannot take it back; the rest of the
// run stays root.
TEST_F(syscall_level, identity_switches_follow_the_process_and_its_children) {
  std::string snippet = "\"$PROBE_MUSL\" ids; id -u; stat -c %u:%g made";
  user_result r = wrapped("--syscalls", snippet, {{"PROBE_MUSL", E2E_PROBE_MUSL}});
  EXPECT_EQ(r.out, "1234\n1234\n1234\nrefused\n0\n1234:0\n") << describe(snippet, r);
}

// Attributes by raw system calls: the privileged name space lives in the
// daemon, user. on the real file, as through the library.
TEST_F(syscall_level, raw_attribute_calls_follow_the_library_rules) {
  ASSERT_EQ(exit_code(run("touch f")), 0);
  std::string snippet =
      "\"$PROBE_MUSL\" xattr f; getfattr --absolute-names --only-values -n trusted.t f; echo";
  user_result r = wrapped("--syscalls", snippet, {{"PROBE_MUSL", E2E_PROBE_MUSL}});
  EXPECT_EQ(r.out, "trusted.t=root-only\nuser.u=mine\nuser.u trusted.t \nroot-only\n")
      << describe(snippet, r);
  user_result a = run("getfattr --absolute-names -d -m - f");
  EXPECT_EQ(a.out, "# file: f\nuser.u=\"mine\"\n\n") << describe("", a);
}

}  // namespace

namespace {

// Capabilities under --syscalls are root's and the process's own, as the
// library keeps them: the bounding set at first, a drop holds for the
// process and its children.
TEST_F(syscall_level, capabilities_are_roots_and_the_processs_own) {
  std::string snippet = "\"$PROBE_MUSL\" caps; \"$PROBE_MUSL\" caps";
  user_result r = wrapped("--syscalls", snippet, {{"PROBE_MUSL", E2E_PROBE_MUSL}});
  EXPECT_EQ(r.out, "1 1\n0 1\n0 1\n1 1\n0 1\n0 1\n") << describe(snippet, r);
}

// Attributes as large as the kernel takes them, with its size query and its
// ERANGE, and a list longer than one daemon record, under --syscalls as bare.
TEST_F(syscall_level, large_attributes_and_lists_as_the_kernel_has_them) {
  ASSERT_EQ(exit_code(run("touch f g")), 0);
  user_result bare = run("\"$PROBE_MUSL\" bigxattr g", {{"PROBE_MUSL", E2E_PROBE_MUSL}});
  ASSERT_EQ(exit_code(bare), 0) << describe("bare", bare);
  // Whatever the file system takes (ext4 holds values up to a block), the
  // answers are the kernel's.
  user_result r = wrapped("--syscalls", "\"$PROBE_MUSL\" bigxattr f", {{"PROBE_MUSL", E2E_PROBE_MUSL}});
  EXPECT_EQ(r.out, bare.out) << describe("--syscalls", r);
  EXPECT_NE(r.out.find("user.big2000 set 0 size 2000 get 2000 same 1 small ERANGE"), std::string::npos)
      << r.out;
}

// renameat2's flags by raw calls: RENAME_NOREPLACE onto an existing file
// fails and leaves both records, onto a new name moves one; RENAME_EXCHANGE
// swaps the two inodes, whose records go with them; a plain rename replaces
// the target. Under --syscalls and for a static program without asking, and
// as real root, who must print the same.
TEST_F(syscall_level, rename_flags_keep_or_swap_the_records) {
  const std::string snippet =
      "touch a b c; chown 1:1 a; chown 2:2 b; chown 3:3 c;"
      " \"$PROBE_MUSL\" rename a b noreplace; stat -c '%n %u:%g' a b;"
      " \"$PROBE_MUSL\" rename b d noreplace; stat -c '%n %u:%g' d;"
      " \"$PROBE_MUSL\" rename a d exchange; stat -c '%n %u:%g' a d;"
      " \"$PROBE_MUSL\" rename a e exchange;"
      " \"$PROBE_MUSL\" rename a c plain; stat -c '%n %u:%g' c; ls";
  const std::string want =
      "EEXIST\na 1:1\nb 2:2\n0\nd 2:2\n0\na 2:2\nd 1:1\nENOENT\n0\nc 2:2\nc\nd\n";
  const env_list env = {{"PROBE_MUSL", E2E_PROBE_MUSL}};
  for (const char* opts : {"--syscalls", ""}) {
    user_result r = wrapped(opts, "mkdir w && cd w && " + snippet, env);
    EXPECT_EQ(r.out, want) << opts << "\n" << describe(snippet, r);
    EXPECT_EQ(r.err, "") << opts << "\n" << describe(snippet, r);
    ASSERT_EQ(exit_code(run("rm -rf w")), 0);
  }
  if (!as_root) {
    printf("real-root reference skipped: the suite does not run as root\n");
    return;
  }
  std::string ref = tarn_scratch_dir("tarn-rename-ref");
  ASSERT_FALSE(ref.empty());
  setenv("TARN_REF_SCRIPT", snippet.c_str(), 1);
  std::string cmd = "cd '" + ref + "' && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C PROBE_MUSL='" +
                    E2E_PROBE_MUSL + "' sh -c \"$TARN_REF_SCRIPT\" > ../" +
                    ref.substr(ref.rfind('/') + 1) + ".out 2>&1";
  (void)system(cmd.c_str());
  unsetenv("TARN_REF_SCRIPT");
  std::string out_file = ref + ".out";
  EXPECT_EQ(tarn_file_or(out_file, ""), want) << "real root printed something else";
  unlink(out_file.c_str());
  if (system(("rm -rf '" + ref + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << ref;
}

// Errors as the kernel gives them: a descriptor the caller does not have,
// flags the kernel does not know.
TEST_F(syscall_level, errors_are_the_kernels) {
  ASSERT_EQ(exit_code(run("touch f")), 0);
  user_result bare = run("\"$PROBE_MUSL\" errors f", {{"PROBE_MUSL", E2E_PROBE_MUSL}});
  ASSERT_EQ(exit_code(bare), 0) << describe("bare", bare);
  user_result r = wrapped("--syscalls", "\"$PROBE_MUSL\" errors f", {{"PROBE_MUSL", E2E_PROBE_MUSL}});
  EXPECT_EQ(r.out, bare.out) << describe("--syscalls", r);
}

// tarnwick started inside a --syscalls run joins it, as inside a plain run:
// its own checks of the daemon's objects compare with the real uid, which
// under the filter only a call with the run's cookie gets.
TEST_F(syscall_level, nested_tarnwick_joins_the_running_environment) {
  ASSERT_EQ(exit_code(run("touch f")), 0);
  std::string snippet = "chown 3:4 f; \"$TARNWICK\" sh -c 'id -u; stat -c %u:%g f; chown 5:6 f';"
                        " echo $?; stat -c %u:%g f";
  user_result r = wrapped("--syscalls", snippet);
  EXPECT_EQ(r.out, "0\n3:4\n0\n5:6\n") << describe(snippet, r);
  EXPECT_EQ(r.err, "") << describe(snippet, r);
}

}  // namespace

namespace {

// Without --syscalls only the programs that the library cannot be loaded
// into run under the filter: dynamically linked ones keep the fast path,
// and a static command given to tarnwick itself is covered too.
TEST_F(syscall_level, filter_only_where_the_library_cannot_reach) {
  ASSERT_EQ(exit_code(run("touch f")), 0);
  std::string snippet =
      "grep ^Seccomp: /proc/self/status; busybox grep ^Seccomp: /proc/self/status;"
      " busybox sh -c 'grep ^Seccomp: /proc/self/status'";
  user_result r = wrapped("", snippet);
  EXPECT_EQ(r.out, "Seccomp:\t0\nSeccomp:\t2\nSeccomp:\t2\n") << describe(snippet, r);
  user_result top = run("\"$TARNWICK\" \"$BB\" sh -c 'busybox chown 5:6 f; busybox stat -c %u:%g f'",
                        {{"BB", BUSYBOX_BIN}});
  EXPECT_EQ(top.out, "5:6\n") << describe("top-level busybox", top);
  EXPECT_EQ(top.err, "") << describe("top-level busybox", top);
}

// Names relative to the working directory follow every change of it:
// chdir, fchdir, and a chdir made by another thread of the process.
TEST_F(syscall_level, working_directory_changes_are_followed) {
  ASSERT_EQ(exit_code(run("mkdir a b && touch a/f b/f")), 0);
  std::string snippet = "chown 1 a/f; chown 2 b/f; \"$PROBE_MUSL\" cwd a b f";
  for (const char* opts : {"--syscalls", ""}) {
    user_result r = wrapped(opts, snippet, {{"PROBE_MUSL", E2E_PROBE_MUSL}});
    EXPECT_EQ(r.out, "1 2 1 2\n") << describe(opts, r);
  }
}

// What the supervisor keeps of a caller between its calls (its root, its
// working directory, its memory) follows a chroot, with the working
// directory left outside the new root, where `..` of the root stays in it,
// as real root's walk finds (1 1 2 2 1 2 there).
TEST_F(syscall_level, kept_root_and_directory_follow_a_chroot) {
  ASSERT_EQ(exit_code(run("mkdir sub && touch f sub/f")), 0);
  std::string snippet = "chown 1 f; chown 2 sub/f; \"$PROBE_MUSL\" chroot sub \"$PWD\"";
  for (const char* opts : {"--syscalls", ""}) {
    user_result r = wrapped(opts, snippet, {{"PROBE_MUSL", E2E_PROBE_MUSL}});
    if (r.out.find("nochroot") != std::string::npos) GTEST_SKIP() << "no chroot in the run here: " << r.out;
    EXPECT_EQ(r.out, "1 1 2 2 1 2\n") << describe(opts, r);
  }
}

// Names walked from a working directory left outside the root: into the
// root and up again, through links relative, absolute (inside the root)
// and to `..`, and a trailing slash on a file, as real root's walk gives
// them on the same tree.
TEST_F(syscall_level, names_from_outside_the_root_walk_as_the_kernels) {
  ASSERT_EQ(exit_code(run("mkdir -p sub/d && touch f sub/f sub/d/f && ln -s /d sub/abs && ln -s d sub/rel"
                          " && ln -s .. sub/up && ln -s sub/abs lnk")),
            0);
  std::string snippet =
      "chown 1 f; chown 2 sub/f; chown 3 sub/d/f; \"$PROBE_MUSL\" chroot-names sub sub/../f sub/d/../../f"
      " sub/abs/f sub/rel/f sub/up/f lnk/f sub/f/ f sub/d/f";
  for (const char* opts : {"--syscalls", ""}) {
    user_result r = wrapped(opts, snippet, {{"PROBE_MUSL", E2E_PROBE_MUSL}});
    if (r.out.find("nochroot") != std::string::npos) GTEST_SKIP() << "no chroot in the run here: " << r.out;
    EXPECT_EQ(r.out, "2 2 3 3 2 3 99999 1 3\n") << describe(opts, r);
  }
}

// A thread that executes a program after calls of its own: the new image's
// calls are read from the new image's memory.
TEST_F(syscall_level, exec_from_a_thread_reads_the_new_image) {
  ASSERT_EQ(exit_code(run("touch a b")), 0);
  std::string snippet = "chown 1 a; chown 2 b; \"$PROBE_MUSL\" exec a b";
  for (const char* opts : {"--syscalls", ""}) {
    user_result r = wrapped(opts, snippet, {{"PROBE_MUSL", E2E_PROBE_MUSL}});
    EXPECT_EQ(r.out, "1 1 2\n") << describe(opts, r);
  }
}

// A call that waits for a stopped daemon holds up no other call: another
// thread's status, which the read table answers, comes meanwhile.
TEST_F(syscall_level, a_call_waiting_for_the_daemon_holds_up_no_other_thread) {
  ASSERT_EQ(exit_code(run("touch held f")), 0);
  // The daemon is the wrapper's child of that name; the run's own PID
  // namespace would hide it.
  std::string snippet =
      "P=\"$PROBE_MUSL\"; $P xattr held >/dev/null; chown 7 f;"
      " kid() { for d in /proc/[0-9]*; do read -r l < \"$d/stat\" 2>/dev/null || continue;"
      " case \"$l\" in *'(tarnd) '*) r=${l##*) }; set -- $r; [ \"$2\" = \"$PPID\" ] && echo ${d#/proc/};;"
      " esac; done; }; d=$(kid); [ -n \"$d\" ] || { echo no daemon; exit 1; };"
      // The waker starts before the stop: nothing it does waits for the
      // supervisor once the daemon is stopped.
      " (sleep 2; kill -CONT $d) & kill -STOP $d; $P parallel held f; wait";
  for (const char* opts : {"--syscalls --no-namespace", "--no-namespace"}) {
    user_result r = wrapped(opts, snippet, {{"PROBE_MUSL", E2E_PROBE_MUSL}});
    EXPECT_EQ(r.out, "stat 7\nheld 9\n") << describe(opts, r);
  }
}

}  // namespace

namespace {

// A 32-bit program's status in each of its layouts (statx, stat64, the
// 16-bit stat and the first one) and its 16-bit and 32-bit id calls, as
// real root gets them: an id past 16 bits is 65534 where 16 bits hold it,
// and everything else each layout holds is the real file's.
TEST_F(syscall_level, i386_status_layouts_and_16_bit_ids_are_roots) {
  if (!*E2E_PROBE_I386) GTEST_SKIP() << "no i386 toolchain here (gcc-multilib: ./setup.sh test)";
  ASSERT_EQ(exit_code(run("touch f g h")), 0);
  auto layouts = [](const char* owner, const char* mode, const char* dev, const char* hex) {
    std::string s = std::string("statx ") + owner + " " + mode + " " + dev + "\n";
    for (const char* call : {"stat64", "lstat64", "fstat64", "fstatat64"})
      s += std::string(call) + " " + owner + " " + mode + " " + hex + " same\n";
    return s;
  };
  // The first layout's inode number has 16 bits: where the file's has more,
  // the kernel says EOVERFLOW.
  auto old_layouts = [&](const char* name, const char* owner, const char* mode, const char* hex) {
    struct stat st;
    EXPECT_EQ(stat((work + "/" + name).c_str(), &st), 0) << name;
    std::string s;
    for (const char* call : {"stat", "lstat", "fstat"})
      s += std::string(call) + " " + owner + " " + mode + " " + hex + " same\n";
    for (const char* call : {"oldstat", "oldlstat", "oldfstat"}) {
      s += call;
      s += st.st_ino > 0xffff ? std::string(" EOVERFLOW\n")
                              : std::string(" ") + owner + " " + mode + " " + hex + " same\n";
    }
    return s;
  };
  auto want = [&] {
    return layouts("1234:5678", "100640", "0,0", "0") + old_layouts("f", "1234:5678", "100640", "0") +
           layouts("0:0", "20644", "1,3", "103") + old_layouts("node", "0:0", "20644", "103") +
           layouts("70000:70001", "100644", "0,0", "0") +
           old_layouts("g", "65534:65534", "100644", "0") +
           "setgroups16 0 getgroups16 2 7 300\nsetgroups32 0\nsetresuid16 0\n"
           "getuid16 1234 geteuid16 1234 getuid32 1234\n"
           "getresuid16 1234 1234 0 getresuid32 1234 1234 0\n"
           "getgroups16 2 7 65534 getgroups32 2 7 70000\nsetuid16 0 0\n"
           // The 16-bit -1 keeps the id; an id past 16 bits loses its high bits.
           "chown16 -1:77 0 0:77\nlchown16 70000:-1 0 4464:77\nfchown16 5:6 0 5:6\n";
  };
  std::string snippet = "\"$P\" f node > /dev/null; chown 70000:70001 g; \"$P\" layouts f node g;"
                        " \"$P\" ids; \"$P\" chown16 h";
  for (const char* opts : {"--syscalls", "", "--no-namespace"}) {
    ASSERT_EQ(exit_code(run("rm -f node h && touch h")), 0);
    user_result r = wrapped(opts, snippet, {{"P", E2E_PROBE_I386}});
    EXPECT_EQ(r.out, want()) << describe(opts, r);
    EXPECT_EQ(r.err, "") << describe(opts, r);
  }
}

}  // namespace
