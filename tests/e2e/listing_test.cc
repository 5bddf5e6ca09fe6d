// SPDX-License-Identifier: GPL-2.0-or-later
// Listing a program's libraries, and the library's kept descriptor: ldd
// and the loader's listing print inside the environment what they print
// bare, inside a chroot and outside it, and a program that closes every
// descriptor on exec (as apt does) still starts its programs with the
// library and without a word from the loader.
#include <string>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

// The loader prints each library's load address, which differs each run.
const std::string NO_ADDRESSES = " 2>&1 | sed 's/ (0x[0-9a-f]*)$//'";

class listing : public e2e_test {
 protected:
  bool may_unshare() { return exit_code(run("unshare --user true 2>/dev/null")) == 0; }

  // A root with /proc, bash, ldd, stat and the descriptor marker, each
  // library at its host path, so that a listing inside equals the host's.
  void make_root() {
    user_result r = run(
        "mkdir -p r/bin r/etc r/proc r/usr/bin r/tmp && cp \"$BB\" r/bin/busybox &&"
        " cp /usr/bin/stat /usr/bin/ldd \"$MARK\" r/usr/bin/ && cp \"$(command -v bash)\" r/usr/bin/bash &&"
        " ln -s /usr/bin/bash r/bin/bash &&"
        " for p in /usr/bin/stat \"$(command -v bash)\" \"$MARK\"; do"
        " for l in $(ldd \"$p\" | grep -o '/[^ ]*'); do"
        " mkdir -p \"r$(dirname \"$l\")\" && cp -n \"$l\" \"r$l\" || exit 1; done; done",
        {{"BB", BUSYBOX_BIN}, {"MARK", E2E_CLOEXEC_EXEC}});
    ASSERT_EQ(exit_code(r), 0) << describe("make_root", r);
  }
};

// What a listing prints bare is what it prints in the environment: no line
// for the library, in whatever form the loader was handed it. A static
// program, which no loader lists, still runs.
TEST_F(listing, ldd_prints_what_it_prints_bare) {
  struct listing_case {
    const char* name;
    const char* command;
  } cases[] = {
      {"ldd", "ldd /usr/bin/stat"},
      {"the loader's variable", "LD_TRACE_LOADED_OBJECTS=1 /usr/bin/stat"},
      {"through env -i", "env -i LD_TRACE_LOADED_OBJECTS=1 /usr/bin/stat"},
      {"a preload of the user's own", "env LD_PRELOAD=libm.so.6 ldd /usr/bin/stat"},
      {"the loader run by name", "/lib64/ld-linux-x86-64.so.2 --list /usr/bin/stat"},
      {"a static program", "LD_TRACE_LOADED_OBJECTS=1 \"$BB\" sh -c 'echo ran'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cmd = std::string(c.command) + NO_ADDRESSES;
    user_result bare = run(cmd, {{"BB", BUSYBOX_BIN}});
    ASSERT_EQ(exit_code(bare), 0) << describe(cmd, bare);
    for (const char* opts : {"", "--syscalls"}) {
      SCOPED_TRACE(*opts ? opts : "plain");
      user_result r = wrapped(opts, cmd, {{"BB", BUSYBOX_BIN}});
      EXPECT_EQ(r.out, bare.out) << describe(cmd, r);
    }
  }
}

// Inside a chroot with /proc the library reaches programs as a descriptor
// (/proc/self/fd/N): a listing names neither, and matches the host's,
// whose libraries the root holds at the same paths.
TEST_F(listing, ldd_in_a_chroot_prints_what_it_prints_bare) {
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
  make_root();
  const std::string bare_cmd = "ldd /usr/bin/stat" + NO_ADDRESSES;
  user_result bare = run(bare_cmd);
  ASSERT_EQ(exit_code(bare), 0) << describe(bare_cmd, bare);
  const std::string snippet = "mount -t proc proc r/proc && chroot r /usr/bin/ldd /usr/bin/stat" +
                              NO_ADDRESSES +
                              "; chroot r /usr/bin/bash -c 'LD_TRACE_LOADED_OBJECTS=1 /usr/bin/stat'" +
                              NO_ADDRESSES;
  for (const char* opts : {"", "--syscalls"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    user_result r = wrapped(opts, snippet);
    EXPECT_EQ(r.out, bare.out + bare.out) << describe(snippet, r);
  }
}

// A program that marks every descriptor above 2 close-on-exec, then starts
// a dynamic program inside a chroot: the program still loads the library
// (it shows in its maps), sees the invented owner, and the loader says
// nothing; so for the programs that one starts in turn.
TEST_F(listing, kept_descriptor_survives_close_on_exec) {
  if (!may_unshare()) GTEST_SKIP() << "user namespaces are refused here";
#ifdef TARN_SANITIZER_PRELOAD
  // The instrumented library needs the sanitizer runtimes, which the
  // chroot's copied libraries lack.
  GTEST_SKIP() << "a sanitizer build: the chroot has no sanitizer runtime";
#endif
  make_root();
  const std::string loaded =
      "while read -r l; do case $l in *libtarnwick*) echo loaded; break;; esac; done < /proc/self/maps";
  const std::string snippet =
      "mount -t proc proc r/proc && chown 42:43 r/etc &&"
      " chroot r /usr/bin/e2e_cloexec_exec /usr/bin/stat -c %u:%g /etc &&"
      " chroot r /usr/bin/e2e_cloexec_exec /usr/bin/bash -c '" + loaded + "' &&"
      " chroot r /usr/bin/e2e_cloexec_exec /usr/bin/bash -c"
      " '/usr/bin/e2e_cloexec_exec /usr/bin/stat -c %u:%g /etc'";
  for (const char* opts : {"", "--syscalls"}) {
    SCOPED_TRACE(*opts ? opts : "plain");
    user_result r = wrapped(opts, snippet);
    EXPECT_EQ(r.out, "42:43\nloaded\n42:43\n") << describe(snippet, r);
    EXPECT_EQ(r.err, "") << describe(snippet, r);
  }
}

}  // namespace
