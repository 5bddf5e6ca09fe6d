// SPDX-License-Identifier: GPL-2.0-or-later
// The capability set-up that the library and the supervisor share: made
// once from what the process really holds, and with the ids before a
// change when the change comes first.
#include <linux/capability.h>

#include <gtest/gtest.h>

#include "rules/rules.h"

namespace {

struct held {
  uint64_t bounding, inheritable;
  int reads = 0;
};

void read_held(void* ctx, uint64_t* bounding, uint64_t* inheritable) {
  held* h = static_cast<held*>(ctx);
  ++h->reads;
  *bounding = h->bounding;
  *inheritable = h->inheritable;
}

constexpr uint64_t BIT(int cap) { return uint64_t{1} << cap; }

uint64_t effective(const rules_caps& c) {
  return c.data[0].effective | static_cast<uint64_t>(c.data[1].effective) << 32;
}
uint64_t permitted(const rules_caps& c) {
  return c.data[0].permitted | static_cast<uint64_t>(c.data[1].permitted) << 32;
}

struct setup_case {
  const char* name;
  rules_id_set old, now;  // now == old: no change, only a first use
  bool change;
  bool keep_caps;
  uint64_t want_permitted, want_effective;
};

constexpr uint64_t BOUND = BIT(CAP_CHOWN) | BIT(CAP_SETUID) | BIT(40);
constexpr rules_id_set ROOT{0, 0, 0, 0}, USER{7, 7, 7, 7}, SETUID_PROG{7, 0, 0, 0};

const setup_case CASES[] = {
    {"root_at_first_use", ROOT, ROOT, false, false, BOUND, BOUND},
    {"user_at_first_use", USER, USER, false, false, 0, 0},
    {"effective_root_at_first_use", SETUID_PROG, SETUID_PROG, false, false, BOUND, BOUND},
    // Made as root before the switch, then dropped by it.
    {"root_to_user", ROOT, USER, true, false, 0, 0},
    {"root_to_user_keeping", ROOT, USER, true, true, BOUND, 0},
    // Made as the user before it (no caps), not as root after it.
    {"user_to_effective_root", USER, SETUID_PROG, true, false, 0, 0},
};

TEST(rules_caps_setup, made_once_from_the_source_with_the_ids_before_a_change) {
  for (const setup_case& c : CASES) {
    held h{BOUND, BIT(CAP_CHOWN)};
    rules_caps_source src{&h, read_held};
    rules_caps caps;
    if (c.change)
      rules_caps_ids_changed(&caps, src, c.old, c.now, c.keep_caps);
    else
      rules_caps_ensure(&caps, src, c.old);
    // Once made, a later use reads nothing and changes nothing.
    rules_caps_ensure(&caps, src, ROOT);
    EXPECT_EQ(h.reads, 1) << c.name;
    EXPECT_EQ(permitted(caps), c.want_permitted) << c.name;
    EXPECT_EQ(effective(caps), c.want_effective) << c.name;
    EXPECT_EQ(caps.data[0].inheritable, BIT(CAP_CHOWN)) << c.name;
  }
}

}  // namespace
