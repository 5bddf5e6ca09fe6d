// SPDX-License-Identifier: GPL-2.0-or-later
// Replies reach their askers through the real library: programs stat their
// own files with every query a round trip while they are killed, stopped
// and continued at random, and every answer they get is their own.
#include <sstream>

#include "e2e_support.h"

namespace {

class askers : public e2e_test {};

TEST_F(askers, kill_storm_through_the_library_gives_every_answer_to_its_asker) {
  user_result r = wrapped("", "python3 \"$STORM_PY\" 14 20",
                          {{"TARNWICK_FAST_PATH", "0"}, {"STORM_PY", E2E_STORM_PY}});
  ASSERT_EQ(exit_code(r), 0) << describe("storm.py", r);
  std::istringstream in(r.out);
  unsigned long long answers = 0, wrong = 1, failed = 1, longest_ms = 0, kills = 0, stops = 0;
  ASSERT_TRUE(in >> answers >> wrong >> failed >> longest_ms >> kills >> stops) << r.out;
  printf("storm through the library, 20 s: %llu answers checked, %llu wrong, %llu failed; "
         "longest call %llu ms; %llu kills, %llu stops\n",
         answers, wrong, failed, longest_ms, kills, stops);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(failed, 0u);
  EXPECT_GT(answers, 1000u);
  EXPECT_GT(kills, 100u);
  EXPECT_LT(longest_ms, 15000u);
}

}  // namespace
