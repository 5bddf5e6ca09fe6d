// Capabilities as root holds them: every capability of the bounding set,
// effective and permitted. Programs that raise one before a privileged step
// (setcap raises CAP_SETFCAP, then writes security.capability, which the
// daemon keeps) see it granted; one that drops some sees them dropped.
#include <string.h>

#include "rules/rules.h"

int rules_cap_words(uint32_t version) {
  if (version == _LINUX_CAPABILITY_VERSION_1) return 1;
  if (version == _LINUX_CAPABILITY_VERSION_2 || version == _LINUX_CAPABILITY_VERSION_3) return 2;
  return 0;
}

void rules_caps_make(rules_caps* c, uint64_t bounding, uint64_t inheritable) {
  if (c->made) return;
  for (int i = 0; i < RULES_CAP_WORDS; ++i) {
    c->data[i].effective = c->data[i].permitted = static_cast<uint32_t>(bounding >> (32 * i));
    c->data[i].inheritable = static_cast<uint32_t>(inheritable >> (32 * i));
  }
  c->made = true;
}

void rules_capget(const rules_caps* c, __user_cap_data_struct* data, int words) {
  for (int i = 0; i < words && i < RULES_CAP_WORDS; ++i) data[i] = c->data[i];
}

void rules_capset(rules_caps* c, const __user_cap_data_struct* data, int words) {
  // As for root: anything within what it holds is granted.
  for (int i = 0; i < words && i < RULES_CAP_WORDS; ++i) {
    c->data[i].permitted = data[i].permitted & c->data[i].permitted;
    c->data[i].effective = data[i].effective & c->data[i].permitted;
    c->data[i].inheritable = data[i].inheritable;
  }
}
