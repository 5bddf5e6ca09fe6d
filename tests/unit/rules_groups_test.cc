// SPDX-License-Identifier: GPL-2.0-or-later
// The group calls' rule, which the library and the supervisor both apply:
// the kernel's answers for the sizes and the privilege, with our limit.
#include <errno.h>
#include <stddef.h>

#include <gtest/gtest.h>

#include "rules/rules.h"

namespace {

struct get_case {
  const char* name;
  long size;
  int count;
  long want;  // the count, or -errno
};

const get_case GETS[] = {
    {"size_0_asks_the_count", 0, 3, 3},
    {"size_0_of_none", 0, 0, 0},
    {"exact_size", 3, 3, 3},
    {"larger_size", 10, 3, 3},
    {"too_small", 2, 3, -EINVAL},
    {"negative", -1, 0, -EINVAL},
    {"negative_of_some", -5, 3, -EINVAL},
    {"one_of_none", 1, 0, 0},
};

TEST(rules_groups, getgroups_as_the_kernel_answers) {
  for (const get_case& c : GETS) EXPECT_EQ(rules_getgroups(c.size, c.count), c.want) << c.name;
}

struct set_case {
  const char* name;
  size_t size;
  bool privileged;
  long want;
};

const set_case SETS[] = {
    {"none_as_root", 0, true, 0},
    {"at_the_limit", RULES_MAX_GROUPS, true, 0},
    {"past_the_limit", RULES_MAX_GROUPS + 1, true, -EINVAL},
    {"huge", static_cast<size_t>(-1), true, -EINVAL},
    {"unprivileged", 1, false, -EPERM},
    {"unprivileged_none", 0, false, -EPERM},
    // The size is refused before the privilege is looked at.
    {"unprivileged_past_the_limit", RULES_MAX_GROUPS + 1, false, -EINVAL},
};

TEST(rules_groups, setgroups_checks_the_limit_then_the_privilege) {
  for (const set_case& c : SETS) EXPECT_EQ(rules_setgroups(c.size, c.privileged), c.want) << c.name;
}

}  // namespace
