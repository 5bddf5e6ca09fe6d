// SPDX-License-Identifier: GPL-2.0-or-later
// Confinements that the system-call supervisor cannot see: Landlock, a
// read-only bind mount in a private mount namespace, a chroot, each set up
// by the 64-bit calls, by the 32-bit entry from 64-bit code (int $0x80) and
// by a 32-bit program. A static program under each must succeed and fail
// exactly as it does without tarnwick, and leave the same files behind;
// and a status call in flight when another thread execs must leave the new
// image's memory alone.
#include <string.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

struct confinement_case {
  const char* name;
  // In the case's directory, with $SB (the sandbox), $SD (its dynamically
  // linked build), $BB (busybox), $MK (mknod), $OUT, $OPS (the probe, in the
  // jail as /bin/ops) and $E ("32": the sandbox's calls by int $0x80).
  const char* run;
  // By design: root makes a device node where the user gets EPERM. The
  // bare run's lines, what tarnwick prints instead (@MK@ is $MK), and the
  // lines of the state that change with the node it leaves.
  const char* bare_line = nullptr;
  const char* wrapped_line = nullptr;
  const char* bare_state = nullptr;
  const char* wrapped_state = nullptr;
};

void replace_once(std::string* s, const char* from, const char* to) {
  size_t at = s->find(from);
  if (at != std::string::npos) s->replace(at, strlen(from), to);
}

// Every case starts from the same tree.
constexpr const char* SETUP =
    "mkdir -p jail/bin ro e && cp \"$BB\" jail/bin/busybox && cp \"$OPS\" jail/bin/ops &&"
    " echo a > victim && echo a > a &&"
    " echo c > c && echo j > jail/inside && echo r > ro/f && echo g > ro/g && touch ro/h";

// What is left: names and types, and the modes and user. attributes of the
// files that calls may have changed.
constexpr const char* STATE =
    "find . -path ./jail/bin -prune -o -printf '%p %y\\n' | sort; stat -c '%n %a' c ro/g;"
    " getfattr --absolute-names -d c ro/g ro/h victim 2>/dev/null";

const confinement_case CASES[] = {
    {"landlock_without_writes",
     "\"$SB\" landlock \"$BB\" sh -c 'B=\"$BB\"; $B rm victim; echo rm=$?; $B mv a a2; echo mv=$?;"
     " $B mkdir d; echo mkdir=$?; $B mknod p p; echo fifo=$?; $B rmdir e; echo rmdir=$?;"
     " $B ln -s c s; echo ln=$?; $B chmod 600 c; echo chmod=$?; $B stat -c %a c'"},
    {"read_only_bind_mount",
     "\"$SB\" robind$E ro \"$BB\" sh -c 'B=\"$BB\"; $B rm ro/f; echo rm=$?; $B chmod 600 ro/g;"
     " echo chmod=$?; $B mkdir ro/d; echo mkdir=$?; $B mknod ro/n c 1 3; echo mknod=$?;"
     " $B mknod ro/p p; echo fifo=$?; $B mv ro/g ro/g2; echo mv=$?; $B chown 0:0 ro/h;"
     " echo chown=$?; $B rm victim; echo rm_outside=$?; $B chmod 600 \"$OUT/ro/g\";"
     " echo chmod_absolute=$?; $B rm \"$OUT/ro/f\"; echo rm_absolute=$?; $B mkdir \"$OUT/ro/d\";"
     " echo mkdir_absolute=$?'"},
    {"chroot_with_dotdot_and_absolute_names",
     "\"$SB\" chroot$E jail /bin/busybox sh -c 'B=/bin/busybox; cd /; $B rm ../victim; echo rm=$?;"
     " $B rm \"$OUT/victim\"; echo rm_absolute=$?; $B chmod 600 ../c; echo chmod=$?;"
     " $B chmod 600 \"$OUT/c\"; echo chmod_absolute=$?; $B stat -c %n ../a; echo stat=$?;"
     " $B mkdir ../d; echo mkdir=$?; $B mknod ../n c 1 3; echo mknod=$?; $B mv /inside ../moved;"
     " echo mv=$?; $B ls /'",
     "mknod=1\nmv=0\nbin\nd\nmoved\n", "mknod=0\nmv=0\nbin\nd\nmoved\nn\n",
     "./jail/moved f\n", "./jail/moved f\n./jail/n f\n"},
    // The confined process makes the calls itself: a supervisor that took
    // it for unconfined would change the files outside.
    {"read_only_bind_mount_then_calls_of_the_same_process",
     "\"$SB\" robind$E ro \"$OPS\" ops \"$OUT/ro/g\" ro/h \"$OUT/ro/f\""},
    {"chroot_then_calls_of_the_same_process",
     "\"$SB\" chroot$E jail /bin/ops ops \"$OUT/c\" ../c \"$OUT/victim\""},
    // Device nodes where Landlock denies making them: EACCES as for root,
    // whether the library (the dynamic mknod) or the supervisor (the static
    // one) makes the node, and whichever make right is denied, that of the
    // device's kind or that of the regular file the node is made as. Where
    // only the regular file is denied, root could make the node, but the
    // run cannot: EACCES, where the user gets EPERM.
    {"landlock_without_writes_device_nodes",
     "\"$SB\" landlock \"$BB\" sh -c 'B=\"$BB\"; $B mknod n c 1 3 2>&1; echo char=$?;"
     " $B mknod b b 7 0 2>&1; echo block=$?; $MK n2 c 1 3 2>&1; echo char_dynamic=$?;"
     " $MK b2 b 7 0 2>&1; echo block_dynamic=$?'"},
    {"landlock_without_char_devices",
     "\"$SB\" nomake char \"$BB\" sh -c 'B=\"$BB\"; $B mknod n c 1 3 2>&1; echo char=$?;"
     " $MK n2 c 1 3 2>&1; echo char_dynamic=$?; $B mknod p p; echo fifo=$?;"
     " $B mknod b b 7 0 2>&1; echo block=$?; $MK b2 b 7 0 2>&1; echo block_dynamic=$?'",
     "mknod: b: Operation not permitted\nblock=1\n@MK@: b2: Operation not permitted\n"
     "block_dynamic=1\n",
     "block=0\nblock_dynamic=0\n", "./a f\n", "./a f\n./b f\n./b2 f\n"},
    {"landlock_without_block_devices",
     "\"$SB\" nomake block \"$BB\" sh -c 'B=\"$BB\"; $B mknod b b 7 0 2>&1; echo block=$?;"
     " $MK b2 b 7 0 2>&1; echo block_dynamic=$?; $B mknod n c 1 3 2>&1; echo char=$?;"
     " $MK n2 c 1 3 2>&1; echo char_dynamic=$?'",
     "mknod: n: Operation not permitted\nchar=1\n@MK@: n2: Operation not permitted\n"
     "char_dynamic=1\n",
     "char=0\nchar_dynamic=0\n", "./ro d\n", "./n f\n./n2 f\n./ro d\n"},
    // Two domains stacked, each denying one kind: a node of either kind is
    // refused, to the process that made them and to its children.
    {"landlock_stacked_domains",
     "\"$SB\" nomake char \"$SB\" nomake block \"$BB\" sh -c 'B=\"$BB\"; $B mknod n c 1 3 2>&1;"
     " echo char=$?; $B mknod b b 7 0 2>&1; echo block=$?; $MK n2 c 1 3 2>&1;"
     " echo char_dynamic=$?; $MK b2 b 7 0 2>&1; echo block_dynamic=$?; $B mknod p p;"
     " echo fifo=$?'"},
    // A domain made by a dynamically linked program, which the library
    // does not see made, before the static one is given the filter.
    {"landlock_made_before_the_filter",
     "\"$SD\" nomake char \"$BB\" sh -c 'B=\"$BB\"; $B mknod n c 1 3 2>&1; echo char=$?;"
     " $MK n2 c 1 3 2>&1; echo char_dynamic=$?; $B mknod p p; echo fifo=$?'"},
    {"landlock_without_regular_files_and_char_devices",
     "\"$SB\" nomake reg,char \"$BB\" sh -c 'B=\"$BB\"; $B mknod n c 1 3 2>&1; echo char=$?;"
     " $MK n2 c 1 3 2>&1; echo char_dynamic=$?; $B mknod b b 7 0 2>&1; echo block=$?;"
     " $MK b2 b 7 0 2>&1; echo block_dynamic=$?; $B mkdir d; echo mkdir=$?'",
     "mknod: b: Operation not permitted\nblock=1\n@MK@: b2: Operation not permitted\n",
     "mknod: b: Permission denied\nblock=1\n@MK@: b2: Permission denied\n"},
};

// Who sets the confinement up, and the probe that then acts.
struct confinement_entry {
  const char* name;
  const char* sandbox;
  const char* e;  // the sandbox's mode suffix
  const char* ops;
};

const confinement_entry ENTRIES[] = {
    {"", E2E_SANDBOX, "", E2E_PROBE_MUSL},
    {"_by_int80", E2E_SANDBOX, "32", E2E_PROBE_MUSL},
    {"_i386", E2E_SANDBOX_I386, "", E2E_PROBE_I386},
};

struct confinement_run {
  confinement_case c;
  confinement_entry entry;
};

// The int $0x80 entry only where the sandbox makes its confinement.
std::vector<confinement_run> confinement_runs() {
  std::vector<confinement_run> v;
  for (const confinement_entry& e : ENTRIES)
    for (const confinement_case& c : CASES)
      if (*e.e == '\0' || strstr(c.run, "$E")) v.push_back({c, e});
  return v;
}

class confinement : public e2e_test, public ::testing::WithParamInterface<confinement_run> {};

// Under --syscalls, without asking (the static sandbox gets the filter at
// its exec, a dynamic program under it is the library's), and with no
// namespace of the run's.
TEST_P(confinement, fails_and_succeeds_as_without_tarnwick) {
  const confinement_case& c = GetParam().c;
  const confinement_entry& entry = GetParam().entry;
  if (!*entry.sandbox) GTEST_SKIP() << "no i386 toolchain here (gcc-multilib: ./setup.sh test)";
  // The system's mknod, dynamically linked: the library makes its nodes.
  std::string mk = run("command -v mknod").out;
  while (!mk.empty() && mk.back() == '\n') mk.pop_back();
  env_list env{{"SB", entry.sandbox}, {"SD", E2E_SANDBOX_DYNAMIC}, {"BB", BUSYBOX_BIN}, {"MK", mk},
               {"OPS", entry.ops}, {"E", entry.e}};
  const char* dirs[] = {"bare", "syscalls", "plain", "no_namespace"};
  const char* opts[] = {"", "--syscalls", "", "--no-namespace"};
  constexpr int MODES = sizeof dirs / sizeof *dirs;
  std::string outcome[MODES];
  std::string state[MODES];
  for (int i = 0; i < MODES; ++i) {
    std::string dir = work + "/" + dirs[i];
    env_list e = env;
    e.emplace_back("OUT", dir);
    std::string cd = std::string("cd ") + dirs[i] + " && ";
    ASSERT_EQ(exit_code(run("mkdir " + std::string(dirs[i]) + " && " + cd + SETUP, e)), 0);
    user_result r = i == 0 ? run(cd + c.run, e) : wrapped(opts[i], cd + c.run, e);
    if (i == 0 && r.err.find("sandbox:") != std::string::npos)
      GTEST_SKIP() << "this machine refuses the confinement: " << r.err;
    outcome[i] = r.out;
    state[i] = run(cd + STATE, e).out;
  }
  if (c.bare_line) {
    std::string from = c.bare_line, to = c.wrapped_line;
    replace_once(&from, "@MK@", mk.c_str());
    replace_once(&from, "@MK@", mk.c_str());
    replace_once(&to, "@MK@", mk.c_str());
    replace_once(&outcome[0], from.c_str(), to.c_str());
    if (c.bare_state) replace_once(&state[0], c.bare_state, c.wrapped_state);
  }
  for (int i = 1; i < MODES; ++i) {
    EXPECT_EQ(outcome[i], outcome[0]) << dirs[i];
    EXPECT_EQ(state[i], state[0]) << dirs[i];
  }
}

INSTANTIATE_TEST_SUITE_P(e2e, confinement, ::testing::ValuesIn(confinement_runs()),
                         [](const ::testing::TestParamInfo<confinement_run>& i) {
                           return std::string(i.param.c.name) + i.param.entry.name;
                         });

class unseen_domain : public e2e_test {};

// A domain made where neither the library nor the supervisor sees it (a
// dynamically linked program restricts itself, then starts a static one):
// the static program's device nodes are refused, whatever the domain
// allows; under --syscalls the same domain is seen, and only what it
// forbids is refused. A program outside any domain of its own, also with
// no capabilities or in a user namespace of its own, gets its node.
TEST_F(unseen_domain, device_nodes_are_refused_where_a_domain_was_not_seen) {
  bool nested = exit_code(run("unshare -U true")) == 0;
  struct row {
    const char* what;
    const char* run;
    // Its status and the type it sees made ("-": none), plain and under
    // --no-namespace, and under --syscalls.
    const char* plain;
    const char* syscalls;
  } rows[] = {
      {"the kind it forbids", "\"$SD\" nomake char \"$BB\" mknod n c 1 3", "1 -", "1 -"},
      {"a kind it allows", "\"$SD\" nomake block \"$BB\" mknod n c 1 3", "1 -", "0 c"},
      {"no domain", "\"$BB\" mknod n c 1 3", "0 c", "0 c"},
      {"no domain, no capabilities",
       "setpriv --bounding-set=-all --inh-caps=-all \"$BB\" mknod n c 1 3", "0 c", "0 c"},
      {"no domain, a user namespace", "unshare -U \"$BB\" mknod n c 1 3", "0 c", "0 c"},
  };
  env_list env{{"SD", E2E_SANDBOX_DYNAMIC}, {"BB", BUSYBOX_BIN}};
  for (const row& r : rows) {
    if (!nested && strstr(r.run, "unshare")) continue;
    for (const char* opts : {"", "--no-namespace", "--syscalls"}) {
      std::string snippet = std::string("rm -f n; ") + r.run +
                            " 2>/dev/null; echo $? $(if [ -e n ]; then stat -c %F n | cut -c1; else echo -; fi)";
      user_result u = wrapped(opts, snippet, env);
      std::string want = std::string(strcmp(opts, "--syscalls") == 0 ? r.syscalls : r.plain) + "\n";
      EXPECT_EQ(u.out, want) << r.what << " " << describe(opts, u);
    }
  }
}

class exec_in_flight : public e2e_test {};

// A thread stats through a long chain of links, so that its call is in
// the supervisor's hands, while another thread execs: the answer must not
// land in the new image, which finds its buffer as zero as it began.
TEST_F(exec_in_flight, new_image_memory_is_untouched) {
  std::string chain = "touch t && ln -s t l0";
  for (int i = 1; i < 38; ++i)
    chain += " && ln -s l" + std::to_string(i - 1) + " l" + std::to_string(i);
  ASSERT_EQ(exit_code(run(chain)), 0);
  for (const char* opts : {"--syscalls", ""}) {
    user_result r = wrapped(opts, "for i in $(seq 40); do \"$SB\" execrace l37; done | sort | uniq -c",
                            {{"SB", E2E_SANDBOX}});
    EXPECT_EQ(r.out, "     40 clean\n") << describe(opts, r);
  }
}

class dotdot_during_renames : public e2e_test {};

// A confined caller's ".." is walked by the supervisor with the kernel's
// in-root resolution, which gives up with EAGAIN when a rename anywhere on
// the system races it: the caller must see only its own call's ENOENT.
TEST_F(dotdot_during_renames, never_fail_with_eagain) {
  env_list env{{"SB", E2E_SANDBOX}, {"OPS", E2E_PROBE_MUSL}};
  ASSERT_EQ(exit_code(run("mkdir -p jail/bin storm && cp \"$OPS\" jail/bin/ops && touch storm/a", env)),
            0);
  std::string snippet =
      "python3 -c 'import os, time\nend = time.time() + 20\nwhile time.time() < end:\n"
      "  os.rename(\"storm/a\", \"storm/b\"); os.rename(\"storm/b\", \"storm/a\")' & P=$!; sleep 0.3;"
      " \"$TARNWICK\" --syscalls \"$SB\" chroot jail /bin/ops tally 3000 ../c; kill $P; wait";
  user_result r = run(snippet, env);
  if (r.err.find("sandbox:") != std::string::npos)
    GTEST_SKIP() << "this machine refuses the confinement: " << r.err;
  EXPECT_EQ(r.out, "ENOENT 3000\n") << describe(snippet, r);
}

}  // namespace
