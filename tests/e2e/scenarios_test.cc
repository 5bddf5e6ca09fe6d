// SPDX-License-Identifier: GPL-2.0-or-later
// What users do inside the environment, with the real daemon and library:
// each scenario runs as the unprivileged user under tarnwick, and what it
// prints inside, and what the real files look like outside, is compared.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "e2e_support.h"

namespace {

struct scenario {
  const char* name;
  const char* opts;    // wrapper options
  const char* setup;   // as the user, outside, before
  const char* inside;  // under tarnwick
  const char* want_inside;
  const char* after;   // outside again
  const char* want_after;
};

const scenario SCENARIOS[] = {
    {"chown_shows_inside_only", "",
     "echo hi > f; mkdir -p tree/a/b; touch tree/a/x tree/a/b/y",
     "chown 1234:5678 f; stat -c %u:%g f;"
     "chown -R 77:88 tree; find tree -printf '%U:%G %m %p\\n' | sort -k3;"
     "chown -R 0:0 tree; find tree -printf '%U:%G %m %p\\n' | sort -k3;"
     "ls -ln tree/a | awk 'NR > 1 {print $1, $3, $4, $NF}'",
     "1234:5678\n"
     "77:88 755 tree\n77:88 755 tree/a\n77:88 755 tree/a/b\n77:88 644 tree/a/b/y\n77:88 644 tree/a/x\n"
     "0:0 755 tree\n0:0 755 tree/a\n0:0 755 tree/a/b\n0:0 644 tree/a/b/y\n0:0 644 tree/a/x\n"
     "drwxr-xr-x 0 0 b\n-rw-r--r-- 0 0 x\n",
     "stat -c %u:%g f; find tree -printf '%U:%G\\n' | sort -u",
     "@UID@:@GID@\n@UID@:@GID@\n"},

    {"device_nodes_fifos_and_modes", "",
     "echo src > src; echo secret > f",
     "mknod c c 1 3; mknod b b 8 0; mkfifo p;"
     "ls -l c b | awk '{print $1, $3, $4, $5 $6, $NF}'; ls -l p | awk '{print $1, $3, $4, $NF}';"
     "stat -c '%F %t:%T' c b;"
     "install -m 4755 -o 0 -g 0 src dst; stat -c %a:%u:%g dst;"
     "install -m 2750 -o 12 -g 34 src dst2; stat -c %a:%u:%g dst2;"
     "chmod 000 f; stat -c %a f; cat f",
     "brw-r--r-- root root 8,0 b\ncrw-r--r-- root root 1,3 c\nprw-r--r-- root root p\n"
     "character special file 1:3\nblock special file 8:0\n"
     "4755:0:0\n2750:12:34\n"
     "0\nsecret\n",
     "stat -c %u:%g c dst2",
     "@UID@:@GID@\n@UID@:@GID@\n"},

    {"tar_archives_invented_owners_and_devices", "",
     "mkdir -p tree/d; echo a > tree/d/file; echo s > tree/suid",
     "chown -R 0:0 tree; chown 5:6 tree/d/file; chmod 4755 tree/suid; mknod tree/d/null c 1 3;"
     "tar --numeric-owner -cf a.tar tree;"
     // Unpacking as root records owners and nodes, so packing again gives
     // the same archive.
     "mkdir x; cd x; tar -xpf ../a.tar; tar --numeric-owner -cf ../b.tar tree",
     "",
     "for a in a b; do echo $a; tar -tvf $a.tar | awk '{print $1, $2, $3, $NF}' | sort -k4; done",
     "a\n"
     "drwxr-xr-x 0/0 0 tree/\ndrwxr-xr-x 0/0 0 tree/d/\n-rw-r--r-- 5/6 2 tree/d/file\n"
     "crw-r--r-- 0/0 1,3 tree/d/null\n-rwsr-xr-x 0/0 2 tree/suid\n"
     "b\n"
     "drwxr-xr-x 0/0 0 tree/\ndrwxr-xr-x 0/0 0 tree/d/\n-rw-r--r-- 5/6 2 tree/d/file\n"
     "crw-r--r-- 0/0 1,3 tree/d/null\n-rwsr-xr-x 0/0 2 tree/suid\n"},

    {"cpio_cp_mv_and_hard_links", "--save-file ../save",
     "mkdir t; echo x > t/f; touch k1 m1; ln k1 k2; ln m1 m2;"
     "stat -c %i k1 > ../k.ino; stat -c %i m1 > ../m.ino",
     "chown 0:0 t t/f; mknod t/dev c 4 5; find t | sort | cpio -o -H newc > a.cpio 2>/dev/null;"
     "chown 1234:5678 t/f; setfattr -n user.k -v val t/f;"
     "cp -a t/f g; stat -c %u:%g g; getfattr -n user.k --only-values g; echo;"
     "mv g h; stat -c %u:%g h; getfattr -n user.k --only-values h; echo;"
     // One of two links removed keeps the record, the last one forgets it.
     "chown 42:43 k1 m1; rm k1; stat -c %u:%g k2; rm m1 m2",
     "1234:5678\nval\n1234:5678\nval\n42:43\n",
     "cpio -itv < a.cpio 2>/dev/null |"
     " awk '{ if ($1 ~ /^c/) print $1, $3, $4, $5 $6, $NF; else print $1, $3, $4, $NF }';"
     "grep -c \"ino=$(cat ../k.ino),.*,uid=42,gid=43,\" ../save; grep -c \"ino=$(cat ../m.ino),\" ../save",
     "drwxr-xr-x root root t\ncrw-r--r-- root root 4,5 t/dev\n-rw-r--r-- root root t/f\n1\n0\n"},

    {"extended_attributes_user_and_trusted", "", "touch f",
     "setfattr -n user.color -v blue f; setfattr -n trusted.t -v secret f;"
     "getfattr -d -m - f | sort;"
     "setfattr -x user.color f; getfattr -n user.color f 2>/dev/null || echo gone;"
     "getfattr -n trusted.t --only-values f; echo",
     "\n# file: f\ntrusted.t=\"secret\"\nuser.color=\"blue\"\ngone\nsecret\n", "", ""},

    {"file_capabilities", "", "touch f", "setcap cap_net_raw+ep f; getcap f", "f cap_net_raw=ep\n", "", ""},

    {"fifteen_processes_at_once", "", "",
     "seq 1 15 | xargs -P 15 -I{} sh -c 'mkdir d{} && cd d{} && seq 1 500 | sed s/^/f/ | xargs touch"
     " && chown 4321:8765 f* && stat -c %u:%g f* > ../out{}';"
     "ls out* | wc -l; cat out* | sort | uniq -c | awk '{print $1, $2}'",
     "15\n7500 4321:8765\n", "", ""},

    {"identity_is_root", "", "", "id -u; whoami; id -un", "0\nroot\nroot\n", "id -u", "@UID@\n"},

    // Files that were there keep their real owner; new ones are the
    // creator's (root's).
    {"unknown_is_real_shows_real_owners", "--unknown-is-real", "touch f g",
     "stat -c %u:%g f; chown 5:6 g; stat -c %u:%g g; touch n; mkdir m; stat -c %u:%g n m",
     "@UID@:@GID@\n5:6\n0:0\n0:0\n", "", ""},

    // New files take the file-system ids as they are now: from the
    // environment after an exec, and after a change in the same process
    // (also in a fork child of it).
    {"new_files_take_the_current_file_system_ids", "", "",
     "python3 -c 'import os; os.setresgid(56, 56, 56); os.setresuid(1234, 1234, 1234);"
     " os.execvp(\"touch\", [\"touch\", \"a\"])';"
     "python3 -c 'import os; os.setegid(77); os.seteuid(4321); open(\"b\", \"w\");"
     " os.seteuid(0); os.setegid(0); open(\"c\", \"w\"); os.setegid(88); pid = os.fork();"
     " pid or (open(\"d\", \"w\"), os._exit(0)); os.waitpid(pid, 0)';"
     "stat -c %u:%g a b c d",
     "1234:56\n4321:77\n0:0\n0:88\n", "", ""},

    // Removal right after a change forgets the file: nothing of the removed
    // tree is saved, whether the change was still on its way or not, and a
    // tree that was never recorded goes without leaving anything either.
    {"removal_right_after_a_change_saves_nothing", "--db db",
     "mkdir -p t/a u/b; touch t/a/f t/g u/b/h",
     "chown -R 7:8 t && rm -rf t; chmod 4755 u/b/h; rm u/b/h; rm -rf u; mkdir v; touch v/x; rm -rf v;"
     "ls t u v 2>/dev/null || echo gone",
     "gone\n", "wc -l < db", "0\n"},
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

// Each scenario runs with the preload library alone, and again with every
// process covered at the system-call level as well (--syscalls).
class scenarios : public e2e_test,
                  public ::testing::WithParamInterface<std::tuple<scenario, bool>> {};

TEST_P(scenarios, inside_and_outside) {
  const scenario& s = std::get<0>(GetParam());
  std::string opts = std::string(std::get<1>(GetParam()) ? "--syscalls " : "") + s.opts;
  if (*s.setup) {
    user_result r = run(s.setup);
    ASSERT_EQ(exit_code(r), 0) << describe(s.setup, r);
  }
  user_result r = wrapped(opts, s.inside);
  EXPECT_EQ(exit_code(r), 0) << describe(s.inside, r);
  EXPECT_EQ(r.out, fill(s.want_inside)) << describe(s.inside, r);
  if (*s.after) {
    user_result a = run(s.after);
    EXPECT_EQ(a.out, fill(s.want_after)) << describe(s.after, a);
  }
}

INSTANTIATE_TEST_SUITE_P(e2e, scenarios,
                         ::testing::Combine(::testing::ValuesIn(SCENARIOS), ::testing::Bool()),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "_syscalls" : "");
                         });

class runs : public e2e_test {};

// Listings report the recorded type of a device node, which is really an
// empty file: find -type and os.scandir() trust d_type. The read table gives
// it; with the table switched off the real type stands.
TEST_F(runs, listings_show_recorded_device_nodes) {
  const char* fast = getenv("TARNWICK_FAST_PATH");
  if (fast && strcmp(fast, "0") == 0) GTEST_SKIP() << "the read table is switched off";
  std::string inside =
      "mkdir d; mknod d/c c 1 3; mknod d/b b 8 0; mkfifo d/p; touch d/r;"
      "for t in c b p f; do find d -type $t; done;"
      "python3 -c 'import os; print(sorted((e.name, e.is_file()) for e in os.scandir(\"d\")))'";
  user_result r = wrapped("", inside);
  EXPECT_EQ(exit_code(r), 0) << describe(inside, r);
  EXPECT_EQ(r.out, "d/c\nd/b\nd/p\nd/r\n[('b', False), ('c', False), ('p', False), ('r', True)]\n")
      << describe(inside, r);
  // Outside, they are what they really are.
  r = run("find d -type f | sort");
  EXPECT_EQ(r.out, "d/b\nd/c\nd/r\n") << describe("find d -type f", r);
}

TEST_F(runs, db_carries_ownership_to_the_next_run) {
  ASSERT_EQ(exit_code(run("touch f g")), 0);
  std::string script =
      "\"$TARNWICK\" --db ../state.db \"$KEYLOG\" chown 321:654 f;"
      "\"$TARNWICK\" --db ../state.db \"$KEYLOG\" sh -c 'stat -c %u:%g f; chown 7:8 g';"
      "\"$TARNWICK\" --db ../state.db \"$KEYLOG\" stat -c %u:%g f g;"
      "\"$TARNWICK\" \"$KEYLOG\" stat -c %u:%g f";
  user_result r = run(script);
  EXPECT_EQ(r.out, "321:654\n321:654\n7:8\n0:0\n") << describe(script, r);
}

TEST_F(runs, db_carries_capabilities_and_attributes_into_the_archive) {
  ASSERT_EQ(exit_code(run("touch tool conf")), 0);
  // One run sets them, the next reads and archives them: they must have
  // travelled in the attribute file beside the database. The chown comes
  // first, since root's chown takes a capability away.
  std::string script =
      "\"$TARNWICK\" --db ../state.db \"$KEYLOG\" sh -c 'chown 0:0 tool conf &&"
      " setcap cap_net_raw+ep tool && setfattr -n trusted.x -v hello conf' &&"
      "test -s ../state.db.xattr &&"
      "\"$TARNWICK\" --db ../state.db \"$KEYLOG\" sh -c 'getcap tool; getfattr --absolute-names"
      " --only-values -n trusted.x conf; echo; tar --xattrs --xattrs-include=\"*\" --numeric-owner"
      " -cf ../a.tar tool conf' &&"
      "grep -a -c -e SCHILY.xattr.security.capability -e SCHILY.xattr.trusted.x=hello ../a.tar;"
      "getfattr --absolute-names -d -m - conf tool 2>&1 | grep -c trusted.x";
  user_result r = run(script);
  EXPECT_EQ(exit_code(r), 1) << describe(script, r);  // the last grep: nothing on the real files
  EXPECT_EQ(r.out, "tool cap_net_raw=ep\nhello\n2\n0\n") << describe(script, r);
}

TEST_F(runs, dpkg_deb_builds_a_root_owned_package) {
  std::string setup =
      "mkdir -p pkg/DEBIAN pkg/usr/bin pkg/dev;"
      "printf 'Package: tarn-e2e\\nVersion: 1.0\\nArchitecture: all\\nMaintainer: T <t@example.org>\\n"
      "Description: test\\n' > pkg/DEBIAN/control;"
      "printf '#!/bin/sh\\n' > pkg/usr/bin/tool";
  ASSERT_EQ(exit_code(run(setup)), 0);
  // The package tool is given our wrapper as what makes it root; it never
  // picks a root command by itself here.
  std::string script =
      "\"$TARNWICK\" --db ../db \"$KEYLOG\" sh -c 'chown -R 0:0 pkg; chmod 4755 pkg/usr/bin/tool;"
      " mknod pkg/dev/null c 1 3' &&"
      "\"$TARNWICK\" --db ../db \"$KEYLOG\" dpkg-deb --build pkg p.deb >/dev/null &&"
      "dpkg-deb -c p.deb | awk '{print $1, $2, $3, $NF}'";
  user_result r = run(script);
  EXPECT_EQ(exit_code(r), 0) << describe(script, r);
  EXPECT_EQ(r.out,
            "drwxr-xr-x root/root 0 ./\n"
            "drwxr-xr-x root/root 0 ./dev/\n"
            "crw-r--r-- root/root 1,3 ./dev/null\n"
            "drwxr-xr-x root/root 0 ./usr/\n"
            "drwxr-xr-x root/root 0 ./usr/bin/\n"
            "-rwsr-xr-x root/root 10 ./usr/bin/tool\n")
      << describe(script, r);
}

TEST_F(runs, library_calls_fail_at_once_after_the_daemon_is_killed) {
  ASSERT_EQ(exit_code(run("touch f")), 0);
  // The tool waits until the wrapper has removed the queues, so the calls
  // that follow meet a daemon that is surely gone.
  std::string snippet =
      // No pgrep: a program started inside gets the library back, and pgrep
      // deadlocks under a preloaded sanitizer runtime.
      "d=; for s in /proc/[0-9]*/stat; do read -r p c x pp r 2>/dev/null < $s &&"
      " [ \"$c\" = '(tarnd)' ] && [ \"$pp\" = $PPID ] && d=$p; done; test -n \"$d\" || exit 9;"
      "(sleep 0.2; kill -KILL $d) & \"$E2E_TOOL\" after-gone >/dev/null;"
      "chown 0:0 f; echo chown=$?";
  // The command reaches the wrapper's other processes, which the run's own
  // PID namespace would hide from it.
  user_result r = wrapped("--no-namespace", snippet);
  EXPECT_FALSE(r.timed_out) << describe(snippet, r);
  EXPECT_NE(r.out.find("chown="), std::string::npos) << describe(snippet, r);
  EXPECT_EQ(r.out.find("chown=0"), std::string::npos) << "the call succeeded\n" << describe(snippet, r);
  EXPECT_NE(r.err.find("was killed by signal 9"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("libtarnwick"), std::string::npos) << "no message from the failing call\n" << r.err;
}

TEST_F(runs, installed_tree_finds_daemon_and_library) {
  std::string cmd = std::string("'") + CMAKE_COMMAND_PATH + "' --install '" + BUILD_DIR + "' --prefix '" +
                    root + "/inst' >'" + root + "/install.log' 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << tarn_file_or(root + "/install.log", "");
  std::string bin = root + "/inst/bin/tarnwick";
  ASSERT_EQ(access(bin.c_str(), X_OK), 0) << tarn_file_or(root + "/install.log", "");
  struct stat st;
  EXPECT_EQ(stat((root + "/inst/share/man/man1/tarnwick.1").c_str(), &st), 0) << "man page not installed";
  // No TARND, no TARNWICK_LIB: both are found from where the wrapper is.
  user_result r = run("\"$E2E_ROOT\"/inst/bin/tarnwick \"$KEYLOG\" sh -c 'echo $LD_PRELOAD; id -u'");
  EXPECT_EQ(r.out, PRELOAD_PREFIX + root + "/inst/" + TARN_INSTALL_LIBDIR + "/libtarnwick.so\n0\n") << describe("", r);
}

}  // namespace
