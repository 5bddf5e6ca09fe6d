// SPDX-License-Identifier: GPL-2.0-or-later
// What a new file takes from its surroundings, when the record that decides
// it was made by another process a moment before: the group of a directory
// with a recorded set-group-ID bit, a directory's default ACL, and a device
// placeholder that opens as the host's device. The library looks at those
// surroundings only where the daemon's read table says such a record may
// exist, so each case makes the record in one process and relies on it in
// the next at once, in a fresh environment each round (the first record of
// its kind is the one whose news could come late), and again after the
// records were saved with --db and loaded by a new daemon.
//
// As root the suite runs the same commands as real root in a scratch
// directory and compares; there is no difference by design.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

struct hint_case {
  const char* name;
  const char* make;   // the record, made by programs of their own
  const char* use;    // programs started after them
  const char* want;   // what `use` prints
  const char* needs;  // a program that the case needs
};

const hint_case HINT_CASES[] = {
    {"set_group_id_directory", "mkdir d && chgrp 5 d && chmod 2775 d",
     "touch d/f && mkdir d/s && ln -s f d/l && mkfifo d/p && stat -c '%n %g %A' d/f d/s d/p && "
     "stat -c '%n %g' d/l",
     "d/f 5 -rw-r--r--\nd/s 5 drwxr-sr-x\nd/p 5 prw-r--r--\nd/l 5\n", "stat"},
    {"default_acl", "mkdir a && setfacl -d -m u:daemon:rwx,g::r-x,o::- a",
     "touch a/f && mkdir a/s && getfacl -cp a/f && getfacl -cp a/s",
     "user::rw-\nuser:daemon:rwx\t#effective:rw-\ngroup::r-x\t#effective:r--\nmask::rw-\nother::---\n\n"
     "user::rwx\nuser:daemon:rwx\ngroup::r-x\nmask::rwx\nother::---\n"
     "default:user::rwx\ndefault:user:daemon:rwx\ndefault:group::r-x\ndefault:mask::rwx\n"
     "default:other::---\n\n",
     "setfacl"},
    {"live_device", "mknod n c 1 3", "echo lost > n && cat n && stat -c '%s %F %t,%T' n",
     "0 character special file 1,3\n", "stat"},
};

void PrintTo(const hint_case& c, std::ostream* os) { *os << c.name; }

class surroundings : public e2e_test, public ::testing::WithParamInterface<hint_case> {
 protected:
  // `script` as real root in a scratch directory: its stdout and stderr.
  std::string as_real_root(const std::string& script, std::string* err) {
    std::string ref = tarn_scratch_dir("tarn-hints-ref");
    if (ref.empty()) return "mkdtemp failed";
    setenv("TARN_REF_SCRIPT", script.c_str(), 1);
    std::string cmd = "cd '" + ref + "' && umask 022 && LC_ALL=C sh -c \"$TARN_REF_SCRIPT\" >out 2>err";
    (void)system(cmd.c_str());
    unsetenv("TARN_REF_SCRIPT");
    std::string out = tarn_file_or(ref + "/out", "");
    *err = tarn_file_or(ref + "/err", "");
    if (system(("rm -rf '" + ref + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << ref;
    return out;
  }
};

TEST_P(surroundings, made_by_one_process_count_in_the_next_at_once) {
  const hint_case& c = GetParam();
  if (exit_code(run(std::string("command -v ") + c.needs + " >/dev/null")) != 0)
    GTEST_SKIP() << c.needs << " is not installed";
  const env_list env = {{"MAKE", c.make}, {"USE", c.use}};
  // One environment per round: the first record of its kind, then its use.
  // Under --syscalls the supervisor makes the same choice for what it sees.
  for (int round = 0; round < 6; ++round) {
    const char* opts = round % 2 ? "--syscalls" : "";
    SCOPED_TRACE("round " + std::to_string(round) + " " + opts);
    const std::string snippet = "umask 022 && rm -rf x && mkdir x && cd x && sh -c \"$MAKE\" && sh -c \"$USE\"";
    user_result r = wrapped(opts, snippet, env);
    EXPECT_EQ(r.out, c.want) << describe(snippet, r);
    EXPECT_EQ(r.err, "") << describe(snippet, r);
  }
  // Saved by one run, loaded by the next daemon before anything else.
  const std::string made = "umask 022 && rm -rf x s.db && mkdir x && cd x && \"$TARNWICK\" --db ../s.db \"$KEYLOG\" sh -c \"$MAKE\"";
  user_result m = run(made, env);
  ASSERT_EQ(exit_code(m), 0) << describe(made, m);
  const std::string used = "umask 022 && cd x && \"$TARNWICK\" --db ../s.db \"$KEYLOG\" sh -c \"$USE\"";
  user_result u = run(used, env);
  EXPECT_EQ(u.out, c.want) << describe(used, u);
  EXPECT_EQ(u.err, "") << describe(used, u);
  run("rm -rf x s.db*");
  if (!as_root) {
    printf("real-root reference skipped for %s: the suite does not run as root\n", c.name);
    return;
  }
  std::string err;
  std::string ref = as_real_root(std::string(c.make) + " && " + c.use, &err);
  EXPECT_EQ(ref, c.want) << "real root printed something else\nstderr:\n" << err;
}

INSTANTIATE_TEST_SUITE_P(e2e, surroundings, ::testing::ValuesIn(HINT_CASES),
                         [](const ::testing::TestParamInfo<hint_case>& i) {
                           return std::string(i.param.name);
                         });

// The same while the daemon is held stopped between the record and its
// use: the record's request waits in the queue, so only a hint set by its
// sender before the send can tell the next process to look (and wait for
// the answer) instead of going on as if there were no such record.
struct held_case {
  const char* name;
  const char* before;  // made while the daemon runs
  const char* held;    // sent while it is stopped
  const char* use;
  const char* want;
};

const held_case HELD_CASES[] = {
    {"set_group_id_directory", "mkdir d && chgrp 5 d", "chmod 2775 d", "touch d/f",
     "d/f 5\n"},
    {"live_device", ": > keep", "mknod d c 1 3", "sh -c 'echo lost > d'", "d 0\n"},
};

void PrintTo(const held_case& c, std::ostream* os) { *os << c.name; }

class held_daemon : public e2e_test, public ::testing::WithParamInterface<held_case> {};

TEST_P(held_daemon, a_record_still_in_the_queue_counts_for_the_next_process) {
#ifdef TARN_SANITIZER_PRELOAD
  // pgrep stalls in its locale set-up (textdomain, on the C library's
  // locale lock) under the preloaded sanitizer runtime.
  GTEST_SKIP() << "a sanitizer build: pgrep stalls in its locale set-up";
#endif
  const held_case& c = GetParam();
  const env_list env = {{"BEFORE", c.before}, {"HELD", c.held}, {"USE", c.use}};
  // The daemon is the wrapper's child (no namespace hides it); it goes on
  // from a process of the command's own a moment after the use began.
  const std::string snippet =
      "umask 022 && sh -c \"$BEFORE\" && sleep 0.2 &&"
      " t=$(env -u LD_PRELOAD pgrep -P $PPID -x tarnd) && test -n \"$t\" && kill -STOP $t || exit 9;"
      " (sleep 0.5; kill -CONT $t) & sh -c \"$HELD\" && sh -c \"$USE\"; wait;"
      " stat -c '%n %g' d/f 2>/dev/null || stat -c '%n %s' d";
  user_result r = wrapped("--no-namespace", snippet, env);
  EXPECT_EQ(r.out, c.want) << describe(snippet, r);
  EXPECT_EQ(r.err, "") << describe(snippet, r);
}

INSTANTIATE_TEST_SUITE_P(e2e, held_daemon, ::testing::ValuesIn(HELD_CASES),
                         [](const ::testing::TestParamInfo<held_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
