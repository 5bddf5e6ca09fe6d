// Confinements that the system-call supervisor cannot see: Landlock, a
// read-only bind mount in a private mount namespace, a chroot. A static
// program under each must succeed and fail exactly as it does without
// tarnwick, and leave the same files behind; and a status call in flight
// when another thread execs must leave the new image's memory alone.
#include <string.h>

#include <string>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

struct confinement_case {
  const char* name;
  const char* run;  // in the case's directory, with $SB, $BB and $OUT
  // By design: root makes a device node where the user gets EPERM. The
  // bare run's line, what tarnwick prints instead, and the node it leaves.
  const char* bare_line = nullptr;
  const char* wrapped_line = nullptr;
  const char* left = nullptr;
};

void replace_once(std::string* s, const char* from, const char* to) {
  size_t at = s->find(from);
  if (at != std::string::npos) s->replace(at, strlen(from), to);
}

// Every case starts from the same tree.
constexpr const char* SETUP =
    "mkdir -p jail/bin ro e && cp \"$BB\" jail/bin/busybox && echo a > victim && echo a > a &&"
    " echo c > c && echo j > jail/inside && echo r > ro/f && echo g > ro/g && touch ro/h";

// What is left: names and types, and the modes of the files that calls may
// have changed.
constexpr const char* STATE =
    "find . -path ./jail/bin -prune -o -printf '%p %y\\n' | sort; stat -c '%n %a' c ro/g";

const confinement_case CASES[] = {
    {"landlock_without_writes",
     "\"$SB\" landlock \"$BB\" sh -c 'B=\"$BB\"; $B rm victim; echo rm=$?; $B mv a a2; echo mv=$?;"
     " $B mkdir d; echo mkdir=$?; $B mknod p p; echo fifo=$?; $B rmdir e; echo rmdir=$?;"
     " $B ln -s c s; echo ln=$?; $B chmod 600 c; echo chmod=$?; $B stat -c %a c'"},
    {"read_only_bind_mount",
     "\"$SB\" robind ro \"$BB\" sh -c 'B=\"$BB\"; $B rm ro/f; echo rm=$?; $B chmod 600 ro/g;"
     " echo chmod=$?; $B mkdir ro/d; echo mkdir=$?; $B mknod ro/n c 1 3; echo mknod=$?;"
     " $B mknod ro/p p; echo fifo=$?; $B mv ro/g ro/g2; echo mv=$?; $B chown 0:0 ro/h;"
     " echo chown=$?; $B rm victim; echo rm_outside=$?; $B chmod 600 \"$OUT/ro/g\";"
     " echo chmod_absolute=$?; $B rm \"$OUT/ro/f\"; echo rm_absolute=$?; $B mkdir \"$OUT/ro/d\";"
     " echo mkdir_absolute=$?'"},
    {"chroot_with_dotdot_and_absolute_names",
     "\"$SB\" chroot jail /bin/busybox sh -c 'B=/bin/busybox; cd /; $B rm ../victim; echo rm=$?;"
     " $B rm \"$OUT/victim\"; echo rm_absolute=$?; $B chmod 600 ../c; echo chmod=$?;"
     " $B chmod 600 \"$OUT/c\"; echo chmod_absolute=$?; $B stat -c %n ../a; echo stat=$?;"
     " $B mkdir ../d; echo mkdir=$?; $B mknod ../n c 1 3; echo mknod=$?; $B mv /inside ../moved;"
     " echo mv=$?; $B ls /'",
     "mknod=1\nmv=0\nbin\nd\nmoved\n", "mknod=0\nmv=0\nbin\nd\nmoved\nn\n",
     "./jail/moved f\n./jail/n f\n"},
};

class confinement : public e2e_test, public ::testing::WithParamInterface<confinement_case> {};

// Under --syscalls, and without asking (the static sandbox gets the filter
// at its exec).
TEST_P(confinement, fails_and_succeeds_as_without_tarnwick) {
  const confinement_case& c = GetParam();
  env_list env{{"SB", E2E_SANDBOX}, {"BB", BUSYBOX_BIN}};
  const char* dirs[3] = {"bare", "syscalls", "plain"};
  std::string outcome[3];
  std::string state[3];
  for (int i = 0; i < 3; ++i) {
    std::string dir = work + "/" + dirs[i];
    env_list e = env;
    e.emplace_back("OUT", dir);
    std::string cd = std::string("cd ") + dirs[i] + " && ";
    ASSERT_EQ(exit_code(run("mkdir " + std::string(dirs[i]) + " && " + cd + SETUP, e)), 0);
    user_result r = i == 0 ? run(cd + c.run, e) : wrapped(i == 1 ? "--syscalls" : "", cd + c.run, e);
    if (i == 0 && r.err.find("sandbox:") != std::string::npos)
      GTEST_SKIP() << "this machine refuses the confinement: " << r.err;
    outcome[i] = r.out;
    state[i] = run(cd + STATE, e).out;
  }
  if (c.bare_line) {
    replace_once(&outcome[0], c.bare_line, c.wrapped_line);
    replace_once(&state[0], "./jail/moved f\n", c.left);
  }
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(outcome[i], outcome[0]) << dirs[i];
    EXPECT_EQ(state[i], state[0]) << dirs[i];
  }
}

INSTANTIATE_TEST_SUITE_P(e2e, confinement, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<confinement_case>& i) {
                           return std::string(i.param.name);
                         });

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

}  // namespace
