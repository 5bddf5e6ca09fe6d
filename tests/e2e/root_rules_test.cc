// SPDX-License-Identifier: GPL-2.0-or-later
// Root's rules: what a program sees inside the environment is what real root
// sees. Each case runs its commands as the unprivileged user under tarnwick
// and compares what they print with the expected text; when the suite runs
// as root, the same commands also run as real root on a scratch tree made by
// the same setup, and real root must print that text too, so every
// expectation here is root's own answer.
//
// Where tarnwick differs from real root by design, a case names real root's
// answer in `root_differs` (and src/README.md lists the differences):
//   - a device node is made as an empty regular file, so where Landlock
//     forbids regular files but not the node, root makes the node and the
//     run gets EACCES;
//   - the other differences that remain are outside what these commands
//     show: device nodes are empty regular files, and the real files keep
//     their owner's bits and no set-ID bits (checked by `after`, outside
//     the environment).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

struct rule_case {
  const char* name;
  const char* setup;   // before, outside the environment
  const char* cmds;    // inside, and as real root
  const char* want;    // what both print
  const char* after;   // outside again, as the user: the real files
  const char* want_after;
  const char* root_differs;  // real root's output where it differs by design
};

const rule_case CASES[] = {
    // A file still open after its last name went keeps its owner and mode
    // for its descriptor; a new file on its number does not take them.
    {"fstat_after_unlink", "touch f",
     "chown 9:9 f; chmod 4700 f; python3 -c 'import os; fd = os.open(\"f\", os.O_RDONLY);"
     " os.unlink(\"f\"); s = os.fstat(fd); print(s.st_uid, s.st_gid, oct(s.st_mode & 0o7777))';"
     " touch g; stat -c '%u %g %a' g",
     "9 9 0o4700\n0 0 644\n", "", "", nullptr},

    {"umask_keeps_the_owner_in", "",
     "umask 0277; mkdir d; touch d/f; mkdir -p a/b/c; touch a/b/c/f; mkfifo q;"
     "python3 -c 'import os; os.makedirs(\"p/q\")'; stat -c '%a %n' d d/f a/b/c a/b/c/f p/q q;"
     "umask 0777; echo hi > g; cat g; stat -c %a g",
     "500 d\n400 d/f\n500 a/b/c\n400 a/b/c/f\n500 p/q\n400 q\nhi\n0\n",
     "touch d/x && cat g && stat -c '%a %n' d g q", "hi\n700 d\n600 g\n600 q\n", nullptr},

    {"any_execute_bit_runs", "printf '#!/bin/sh\\necho ran\\n' > s",
     "chmod 0011 s; ./s; stat -c %a s", "ran\n11\n", "stat -c %a s", "711\n", nullptr},

    {"access_answers_for_root", "touch s n; mkdir d",
     "chmod 0011 s; chmod 0 d n; test -x s && echo x; find s -executable; test -r s && echo r;"
     "test -w n && echo w; test -x d && echo dx; test -x n || echo nx",
     "x\ns\nr\nw\ndx\nnx\n", "", "", nullptr},

    // A uid other than root gets the owner/group/other check on the
    // invented owner and mode.
    {"access_answers_for_another_uid", "touch f g h",
     "chmod 600 f; chmod 604 g; chown 1234 h; chmod 400 h; python3 -c 'import os;"
     " os.setgroups([]); os.setgid(4321); os.setuid(1234); print(os.access(\"f\", os.R_OK), os.access(\"g\", os.R_OK),"
     " os.access(\"g\", os.W_OK), os.access(\"h\", os.R_OK), os.access(\"h\", os.W_OK))'",
     "False True False True False\n", "", "", nullptr},

    // Programs started with a fresh environment, by every road: exec, a
    // fresh posix_spawn, and system() after the program cleared its own.
    {"a_cleared_environment_stays_inside", "touch f",
     "chown 7:7 f; env -i stat -c %u f; env -i chown 8:8 f && stat -c %u:%g f; env -i id -u;"
     "python3 -c 'import os, subprocess; subprocess.run([\"id\", \"-u\"], env={});"
     " os.waitpid(os.posix_spawn(\"/usr/bin/id\", [\"id\", \"-u\"], {}), 0);"
     " os.environ.clear(); os.system(\"id -u\")'",
     "7\n8:8\n0\n0\n0\n0\n", "", "", nullptr},

    // Even a chown that changes nothing; directories keep their bits, and the
    // set-group-ID bit without group execute stays.
    {"chown_drops_set_id_bits_and_capability", "touch f g h k; mkdir d",
     "chmod 4755 f; chown 0:5 f; chmod 6755 g; chown 0:0 g; chmod 2745 h; chown -1:-1 h;"
     "chmod 6755 d; chown 0:5 d; stat -c '%a %n' f g h d; setcap cap_net_raw+ep k; chown 0:0 k;"
     "getcap k; echo end",
     "755 f\n755 g\n2745 h\n6755 d\nend\n", "", "", nullptr},

    // A chown or chmod to what a file already shows, again: the same
    // answers, the set-user-ID bit still goes, and the kernel's errors stand.
    {"repeated_chown_and_chmod", "touch f g; mkdir d; touch d/a d/b",
     "chown -R 5:6 d; chown -R 5:6 d; chown 0:0 f; chown 0:0 f; chmod 640 f; chmod -R 640 f;"
     "chmod 4750 g; chmod 4750 g; chown 0:0 g; chown 0:0 g; stat -c '%u:%g %a %n' f g;"
     "stat -c '%u:%g %n' d d/a d/b; chown 0:0 gone 2>&1; chmod 600 gone 2>&1; echo end",
     "0:0 640 f\n0:0 750 g\n5:6 d\n5:6 d/a\n5:6 d/b\n"
     "chown: cannot access 'gone': No such file or directory\n"
     "chmod: cannot access 'gone': No such file or directory\nend\n",
     "", "", nullptr},

    // user. attributes are the real file's, set before the environment or
    // inside; listings show them with the privileged ones.
    {"attribute_name_spaces", "touch f; mkfifo p; setfattr -n user.before -v 0 f",
     "mknod n c 1 3; setfattr -n user.a -v 1 f; setfattr -n trusted.t -v 2 f;"
     "getfattr -d -m - f | sort; setfattr -n foo.bar -v 1 f || echo foo;"
     "setfattr -n system.foo -v 1 f || echo system; setfattr -n user.x -v 1 p || echo fifo;"
     "setfattr -n user.x -v 1 n || echo device",
     "\n# file: f\ntrusted.t=\"2\"\nuser.a=\"1\"\nuser.before=\"0\"\nfoo\nsystem\nfifo\ndevice\n",
     "getfattr -n user.a --only-values f; echo", "1\n", nullptr},

    // chmod moves the ACL's mask and other entries; setfacl -b leaves the
    // mode the ACL's owner, group and other entries make; what is made in a
    // directory with a default ACL takes it, in place of the umask.
    {"chmod_and_acls_agree", "touch f g",
     "setfacl -m u:daemon:rwx f; chmod 640 f; getfacl -c f; setfacl -m u:daemon:rwx g;"
     "stat -c %a g; setfacl -b g; stat -c %a g; getfacl -c g;"
     "mkdir da; setfacl -d -m u:daemon:rwx da; touch da/f; mkdir da/s; (umask 077; touch da/u);"
     "stat -c '%a %n' da/f da/s da/u; getfacl -c da/f; getfacl -c da/s | grep -c default:",
     "user::rw-\nuser:daemon:rwx\t#effective:r--\ngroup::r--\nmask::r--\nother::---\n\n"
     "674\n644\nuser::rw-\ngroup::r--\nother::r--\n\n"
     "664 da/f\n775 da/s\n664 da/u\n"
     "user::rw-\nuser:daemon:rwx\t#effective:rw-\ngroup::r-x\t#effective:r--\nmask::rw-\n"
     "other::r--\n\n5\n",
     "", "", nullptr},

    // The creator's ids; in a set-group-ID directory the directory's group,
    // and a new directory keeps the bit.
    {"new_files_are_the_creators", "",
     "chmod 777 .; mkdir d; chgrp 50 d; chmod 2777 d; touch d/f; mkdir d/s; ln -s f d/l;"
     "stat -c '%g %a %n' d/f d/s; stat -c '%g %n' d/l; python3 -c 'import os; os.setgroups([]);"
     " os.setgid(7); os.setuid(5); open(\"h\", \"w\"); os.mkdir(\"e\"); os.mkdir(\"d/t\")';"
     " stat -c '%u:%g %n' h e d/t",
     "50 644 d/f\n50 2755 d/s\n50 d/l\n5:7 h\n5:7 e\n5:50 d/t\n", "", "", nullptr},

    {"device_numbers_the_kernel_refuses", "",
     "mknod a c 4095 1048575 && stat -c '%F %t %T' a; mknod b c 4096 0 || echo major;"
     "mknod c b 0 1048576 || echo minor",
     "character special file fff fffff\nmajor\nminor\n", "stat -c %F a", "regular empty file\n",
     nullptr},

    // Landlock's make rights bind root: a node of a kind that the domain
    // forbids is refused, one of a kind it allows is made, whether the
    // library (the dynamic mknod) or the supervisor (static busybox) makes
    // it, and in stacked domains.
    {"landlock_binds_device_nodes", "",
     "\"" E2E_SANDBOX "\" nomake char sh -c 'mknod n c 1 3 2>&1 | sed \"s/.*: //\"; mknod b b 7 0;"
     " \"" BUSYBOX_BIN "\" mknod n2 c 1 3 2>&1 | sed \"s/.*: //\"; \"" BUSYBOX_BIN "\" mknod b2 b 7 0';"
     "\"" E2E_SANDBOX "\" nomake block sh -c 'mknod b3 b 7 0 2>&1 | sed \"s/.*: //\"; mknod n3 c 1 3;"
     " \"" BUSYBOX_BIN "\" mknod b4 b 7 0 2>&1 | sed \"s/.*: //\"';"
     "\"" E2E_SANDBOX "\" nomake char \"" E2E_SANDBOX "\" nomake block \"" BUSYBOX_BIN "\" sh -c"
     " '\"" BUSYBOX_BIN "\" mknod n5 c 1 3 || \"" BUSYBOX_BIN "\" mknod b5 b 7 0 || echo both' 2>/dev/null;"
     "ls; stat -c '%F %t:%T %n' b b2 n3",
     "Permission denied\nPermission denied\nPermission denied\nPermission denied\nboth\n"
     "b\nb2\nn3\nblock special file 7:0 b\nblock special file 7:0 b2\n"
     "character special file 1:3 n3\n",
     "", "", nullptr},

    // Where the domain forbids regular files but not the node, root makes
    // the node; the run, which makes a regular file, cannot.
    {"landlock_without_regular_files", "",
     "\"" E2E_SANDBOX "\" nomake reg sh -c 'mknod n c 1 3 2>&1 | sed \"s/.*: //\";"
     " \"" BUSYBOX_BIN "\" mknod n2 c 1 3 2>&1 | sed \"s/.*: //\"'; ls",
     "Permission denied\nPermission denied\n", "", "", "n\nn2\n"},

    {"set_id_bits_stay_invented", "touch t u; mkdir d",
     "chmod 4755 t; chmod 7777 u; chmod 2755 d; install -m 6755 t v; stat -c %a t u d v", "4755\n7777\n2755\n6755\n",
     "stat -c %a t u d v", "755\n1777\n755\n755\n", nullptr},
};

void PrintTo(const rule_case& c, std::ostream* os) { *os << c.name; }

class root_rules : public e2e_test, public ::testing::WithParamInterface<rule_case> {
 protected:
  // `setup; cmds` as real root in a scratch directory of root's; its stdout.
  std::string as_real_root(const rule_case& c, std::string* err) {
    std::string ref = tarn_scratch_dir("tarn-root-ref");
    if (ref.empty()) return "mkdtemp failed";
    // Other uids (set by a case) must reach the tree, as they reach ours.
    chmod(ref.c_str(), 0755);
    std::string script = std::string(c.setup) + "\n" + c.cmds;
    setenv("TARN_REF_SCRIPT", script.c_str(), 1);
    std::string cmd = "cd '" + ref +
                      "' && mkdir w && cd w && umask 022 && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin"
                      " LC_ALL=C TZ=UTC HOME='" + ref + "' TARN_REF_SCRIPT=\"$TARN_REF_SCRIPT\""
                      " sh -c \"$TARN_REF_SCRIPT\" >../out 2>../err";
    (void)system(cmd.c_str());
    unsetenv("TARN_REF_SCRIPT");
    std::string out = tarn_file_or(ref + "/out", "");
    *err = tarn_file_or(ref + "/err", "");
    if (system(("rm -rf '" + ref + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << ref;
    return out;
  }
};

TEST_P(root_rules, as_real_root_would) {
  const rule_case& c = GetParam();
  if (*c.setup) {
    user_result s = run(c.setup);
    ASSERT_EQ(exit_code(s), 0) << describe(c.setup, s);
  }
  user_result r = wrapped("", c.cmds);
  EXPECT_EQ(r.out, fill(c.want)) << describe(c.cmds, r);
  if (*c.after) {
    user_result a = run(c.after);
    EXPECT_EQ(a.out, fill(c.want_after)) << describe(c.after, a);
  }
  if (geteuid() != 0) {
    printf("real-root reference skipped for %s: the suite does not run as root\n", c.name);
    return;
  }
  std::string err;
  std::string ref = as_real_root(c, &err);
  EXPECT_EQ(ref, c.root_differs ? c.root_differs : fill(c.want))
      << "real root printed something else\nstderr:\n" << err;
}

INSTANTIATE_TEST_SUITE_P(e2e, root_rules, ::testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
