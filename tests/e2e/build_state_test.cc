// SPDX-License-Identifier: GPL-2.0-or-later
// A package build whose rules call the root command once per step: the
// steps, each a run of its own under a dpkg-buildpackage, keep one build's
// state without being asked, two builds never share one, steps that a
// parallel make starts at once take turns, and a run that only looks like
// such a step says that it keeps nothing. The build is a stand-in script
// named dpkg-buildpackage that runs its arguments, with the variables that
// the real one exports; tests/package builds real packages.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "e2e_support.h"
#include "tarn_test.h"

namespace {

// Whether a dpkg-buildpackage is among this process's callers, as when the
// suite runs inside the project's own package build.
bool under_a_package_build() {
  for (pid_t pid = getppid(); pid > 1;) {
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    // The program, or the script that its interpreter runs.
    std::string word;
    for (int i = 0; i < 2 && std::getline(cmd, word, '\0'); i++)
      if (word.size() >= 17 && word.compare(word.size() - 17, 17, "dpkg-buildpackage") == 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int ppid = 0;
    if (sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
    pid = ppid;
  }
  return false;
}

class build_state : public e2e_test {
 protected:
  void SetUp() override {
    e2e_test::SetUp();
    std::string bin = root + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    {
      std::ofstream f(bin + "/dpkg-buildpackage");
      f << "#!/bin/sh\n\"$@\"\n";
    }
    ASSERT_EQ(chmod((bin + "/dpkg-buildpackage").c_str(), 0755), 0);
  }
  // SNIPPET run by sh under a stand-in build, its steps naming "$T".
  user_result build(const std::string& snippet, const char* gain = "$TARNWICK",
                    const char* rrr = "dpkg/target-subcommand") {
    return run(std::string("DEB_GAIN_ROOT_CMD=\"") + gain + "\" DEB_RULES_REQUIRES_ROOT=" + rrr +
                   " T=\"$TARNWICK\" \"$E2E_ROOT\"/bin/dpkg-buildpackage sh -c \"$E2E_SNIPPET\"",
               {{"E2E_SNIPPET", snippet}});
  }
};

TEST_F(build_state, steps_of_one_build_keep_its_state_and_the_next_build_starts_afresh) {
  ASSERT_EQ(exit_code(run("touch f g")), 0);
  user_result r = build(
      "\"$T\" chown 5:6 f && \"$T\" chmod 4755 f && \"$T\" setfattr -n trusted.x -v kept f && "
      "\"$T\" sh -c 'stat -c \"%u:%g %a\" f; getfattr --only-values -n trusted.x f; echo'");
  EXPECT_EQ(r.out, "5:6 4755\nkept\n") << describe("", r);
  EXPECT_EQ(r.err, "") << describe("", r);
  // Another build (another dpkg-buildpackage) sees none of it: only the
  // real file's own bits, which the chmod left executable.
  r = build("\"$T\" stat -c '%u:%g %a' f");
  EXPECT_EQ(r.out, "0:0 755\n") << describe("", r);
  // Nor does a run outside any build.
  r = run("\"$TARNWICK\" stat -c '%u:%g %a' f");
  EXPECT_EQ(r.out, "0:0 755\n") << describe("", r);
}

TEST_F(build_state, a_file_removed_between_steps_leaves_nothing_to_the_next_on_its_inode) {
  // Removed outside the root command, between two steps; new files are made
  // until one takes its inode number.
  ASSERT_EQ(exit_code(run("touch f")), 0);
  user_result r = build(
      "\"$T\" chown 5:6 f && \"$T\" chmod 4700 f && ino=$(stat -c %i f) && rm f && "
      "for i in $(seq 300); do touch n$i; if [ \"$(stat -c %i n$i)\" = \"$ino\" ]; then "
      "\"$T\" stat -c '%u:%g %a' n$i; exit; fi; done; echo no reuse");
  if (r.out == "no reuse\n") GTEST_SKIP() << "no new file took the removed file's inode number here";
  EXPECT_EQ(r.out, "0:0 644\n") << describe("", r);
}

TEST_F(build_state, steps_started_at_once_take_turns) {
  ASSERT_EQ(exit_code(run("touch a b")), 0);
  user_result r = build(
      "\"$T\" sh -c 'sleep 0.5; chown 1:1 a' & \"$T\" chown 2:2 b; s=$?; wait $! || s=1; "
      "\"$T\" stat -c %u a b; exit $s");
  EXPECT_EQ(exit_code(r), 0) << describe("", r);
  EXPECT_EQ(r.out, "1\n2\n") << describe("", r);
}

struct no_state_case {
  const char* name;
  const char* gain;
  const char* rrr;
  bool warns;  // the run says that it keeps nothing
};

const no_state_case NO_STATE_CASES[] = {
    // The rules do not call the root command step by step.
    {"binary_targets", "$TARNWICK", "binary-targets", false},
    {"no_root", "$TARNWICK", "no", false},
    // Another program is the build's root command.
    {"another_root_command", "/usr/bin/env", "dpkg/target-subcommand", false},
};

class build_state_none : public build_state, public ::testing::WithParamInterface<no_state_case> {};
void PrintTo(const no_state_case& c, std::ostream* os) { *os << c.name; }

TEST_P(build_state_none, keeps_no_state) {
  const no_state_case& c = GetParam();
  ASSERT_EQ(exit_code(run("touch f")), 0);
  user_result r = build("\"$T\" chown 5:6 f && \"$T\" stat -c %u:%g f", c.gain, c.rrr);
  EXPECT_EQ(r.out, "0:0\n") << describe("", r);
  EXPECT_EQ(r.err, "") << describe("", r);
}

INSTANTIATE_TEST_SUITE_P(e2e, build_state_none, ::testing::ValuesIn(NO_STATE_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(build_state, root_command_without_a_build_says_it_keeps_nothing) {
  if (under_a_package_build()) GTEST_SKIP() << "the suite runs inside a package build, whose dpkg-buildpackage is a caller";
  // The variables of a build, but no dpkg-buildpackage among the callers
  // (debian/rules run by hand with them exported).
  ASSERT_EQ(exit_code(run("touch f")), 0);
  user_result r = run(
      "export DEB_GAIN_ROOT_CMD=\"$TARNWICK\" DEB_RULES_REQUIRES_ROOT=dpkg/target-subcommand; "
      "\"$TARNWICK\" chown 5:6 f; \"$TARNWICK\" stat -c %u:%g f");
  EXPECT_EQ(r.out, "0:0\n") << describe("", r);
  EXPECT_NE(r.err.find("tarnwick: DEB_GAIN_ROOT_CMD names this program, but no dpkg-buildpackage is among its "
                       "callers: this run keeps no state for the next step (give each step --db FILE to keep one)"),
            std::string::npos)
      << r.err;
  // A database of its own is kept as ever, and says nothing.
  r = run(
      "export DEB_GAIN_ROOT_CMD=\"$TARNWICK\" DEB_RULES_REQUIRES_ROOT=dpkg/target-subcommand; "
      "\"$TARNWICK\" --db ../s.db chown 5:6 f; \"$TARNWICK\" --db ../s.db stat -c %u:%g f");
  EXPECT_EQ(r.out, "5:6\n") << describe("", r);
  EXPECT_EQ(r.err, "") << describe("", r);
}

}  // namespace
