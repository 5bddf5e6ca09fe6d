// SPDX-License-Identifier: GPL-2.0-or-later
// Programs that start others with the environment's variables changed stay
// inside: an emptied or replaced LD_PRELOAD gets the library back after the
// program's own list, an emptied TARNWICKKEY gets the environment's key
// back, and a large environment is read whole. Each case runs under the
// real library; `f` belongs to root inside and to the user outside, so a
// child that left the environment prints the user's uid.
#include "e2e_support.h"

namespace {

// Ahead of every case: `m` another library, `o` the list the environment
// started with, `k` its key; seen A B says whether a child saw what it
// should.
const char* const PROLOGUE =
    "m=/lib/x86_64-linux-gnu/libm.so.6; o=$LD_PRELOAD; k=$TARNWICKKEY; touch f; chown 0:0 f;"
    "seen() { if [ \"$1\" = \"$2\" ]; then echo yes; else echo \"got '$1', want '$2'\"; fi; };";

struct env_case {
  const char* name;
  const char* cmds;
  const char* want;
};

const env_case CASES[] = {
    // env sets the variable and execs at once: its first call of ours is
    // the exec.
    {"emptied_preload", "env LD_PRELOAD= stat -c %u f; env 'LD_PRELOAD=: ' id -u", "0\n0\n"},
    {"other_preload", "env LD_PRELOAD=$m stat -c %u f; env LD_PRELOAD=$m id -u", "0\n0\n"},
    {"emptied_key", "env TARNWICKKEY= stat -c %u f; env TARNWICKKEY= LD_PRELOAD= id -u", "0\n0\n"},

    // The program's own library first, ours after it; a list that has ours
    // already is left as it is.
    {"preload_order",
     "seen \"$(env LD_PRELOAD=$m sh -c 'echo \"$LD_PRELOAD\"')\" \"$m:$o\";"
     "seen \"$(env LD_PRELOAD= sh -c 'echo \"$LD_PRELOAD\"')\" \"$o\";"
     "seen \"$(env LD_PRELOAD=\"$o:$m\" sh -c 'echo \"$LD_PRELOAD\"')\" \"$o:$m\";"
     "seen \"$(env LD_PRELOAD=\"$m $o\" sh -c 'echo \"$LD_PRELOAD\"')\" \"$m $o\";"
     "seen \"$(env -u LD_PRELOAD sh -c 'echo \"$LD_PRELOAD\"')\" \"$o\"",
     "yes\nyes\nyes\nyes\nyes\n"},
    {"key_comes_back", "seen \"$(env TARNWICKKEY= sh -c 'echo \"$TARNWICKKEY\"')\" \"$k\"", "yes\n"},

    // The other roads: a fresh posix_spawn, and system() after the program
    // changed its own environment.
    {"posix_spawn",
     "python3 -c 'import os, sys; m = sys.argv[1]; s = lambda e: os.waitpid(os.posix_spawn("
     "\"/usr/bin/stat\", [\"stat\", \"-c\", \"%u\", \"f\"], e), 0);"
     " s({\"LD_PRELOAD\": \"\"}); s({\"LD_PRELOAD\": m}); s({\"TARNWICKKEY\": \"\"});"
     " os.waitpid(os.posix_spawn(\"/bin/sh\", [\"sh\", \"-c\", \"echo \\\"$LD_PRELOAD\\\"\"],"
     " {\"LD_PRELOAD\": m}), 0)' $m | { read a; read b; read c; read d; echo $a $b $c;"
     " seen \"$d\" \"$m:$o\"; }",
     "0 0 0\nyes\n"},
    {"system_after_a_change",
     "python3 -c 'import os, sys; e = os.environ;"
     " e[\"LD_PRELOAD\"] = \"\"; os.system(\"stat -c %u f\");"
     " e[\"LD_PRELOAD\"] = sys.argv[1]; os.system(\"echo \\\"$LD_PRELOAD\\\"\");"
     " e[\"TARNWICKKEY\"] = \"\"; os.system(\"stat -c %u f\")' $m |"
     " { read a; read b; read c; echo $a $c; seen \"$b\" \"$m:$o\"; }",
     "0 0\nyes\n"},

    // The environment's variables come after the program's, so a large
    // environment puts them far into /proc/self/environ (each variable
    // alone may not pass 128 KiB).
    {"large_environment",
     "v=$(head -c 100000 /dev/zero | tr '\\0' x);"
     "for i in 0 1 2 3 4 5 6 7 8 9; do export BIG$i=$v; done;"
     "env -i id -u; env -i stat -c %u f",
     "0\n0\n"},
};

void PrintTo(const env_case& c, std::ostream* os) { *os << c.name; }

class environment : public e2e_test, public ::testing::WithParamInterface<env_case> {};

TEST_P(environment, children_stay_inside) {
  const env_case& c = GetParam();
  std::string cmds = std::string(PROLOGUE) + c.cmds;
  user_result r = wrapped("", cmds);
  EXPECT_EQ(r.out, c.want) << describe(cmds, r);
  EXPECT_EQ(exit_code(r), 0) << describe(cmds, r);
}

INSTANTIATE_TEST_SUITE_P(cases, environment, ::testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
