// SPDX-License-Identifier: GPL-2.0-or-later
// Capabilities as root holds them: every capability of the bounding set,
// effective and permitted, changed as the kernel changes them when the user
// ids change (a switch to another user keeps them only when asked to).
// Programs that raise one before a privileged step (setcap raises
// CAP_SETFCAP, then writes security.capability, which the daemon keeps) see
// it granted; one that drops some sees them dropped; one that switches
// users with the permitted set kept (setpriv) may raise them again to set
// its groups.
#include <string.h>

#include "rules/rules.h"

int rules_cap_words(uint32_t version) {
  if (version == _LINUX_CAPABILITY_VERSION_1) return 1;
  if (version == _LINUX_CAPABILITY_VERSION_2 || version == _LINUX_CAPABILITY_VERSION_3) return 2;
  return 0;
}

namespace {

uint64_t effective_of(const rules_caps& c) {
  uint64_t v = 0;
  for (int i = 0; i < RULES_CAP_WORDS; ++i) v |= static_cast<uint64_t>(c.data[i].effective) << (32 * i);
  return v;
}
uint64_t permitted_of(const rules_caps& c) {
  uint64_t v = 0;
  for (int i = 0; i < RULES_CAP_WORDS; ++i) v |= static_cast<uint64_t>(c.data[i].permitted) << (32 * i);
  return v;
}
void put(rules_caps* c, uint64_t permitted, uint64_t effective) {
  for (int i = 0; i < RULES_CAP_WORDS; ++i) {
    c->data[i].permitted = static_cast<uint32_t>(permitted >> (32 * i));
    c->data[i].effective = static_cast<uint32_t>(effective >> (32 * i));
  }
}
uint64_t bit(int cap) { return uint64_t{1} << cap; }

// What a file-system uid of 0 stands for (capabilities(7)).
constexpr uint64_t FS_CAPS = uint64_t{1} << CAP_CHOWN | uint64_t{1} << CAP_DAC_OVERRIDE |
                             uint64_t{1} << CAP_DAC_READ_SEARCH | uint64_t{1} << CAP_FOWNER |
                             uint64_t{1} << CAP_FSETID | uint64_t{1} << CAP_LINUX_IMMUTABLE |
                             uint64_t{1} << CAP_MAC_OVERRIDE | uint64_t{1} << CAP_MKNOD;

}  // namespace

void rules_caps_make(rules_caps* c, uint64_t bounding, uint64_t inheritable, const rules_id_set& uids) {
  if (c->made) return;
  uint64_t permitted = uids.r == 0 || uids.e == 0 ? bounding : 0;
  put(c, permitted, uids.e == 0 ? permitted : 0);
  for (int i = 0; i < RULES_CAP_WORDS; ++i) c->data[i].inheritable = static_cast<uint32_t>(inheritable >> (32 * i));
  c->made = true;
}

bool rules_capable(const rules_caps* c, const rules_id_set& uids, int cap) {
  if (!c->made) return uids.e == 0;
  return effective_of(*c) & bit(cap);
}

void rules_caps_uids_changed(rules_caps* c, const rules_id_set& old, const rules_id_set& now, bool keep_caps) {
  if (!c->made) return;
  uint64_t permitted = permitted_of(*c), effective = effective_of(*c);
  bool had_root = old.r == 0 || old.e == 0 || old.s == 0;
  bool has_root = now.r == 0 || now.e == 0 || now.s == 0;
  if (had_root && !has_root) {
    effective = 0;
    if (!keep_caps) permitted = 0;
  }
  if (old.e == 0 && now.e != 0) effective = 0;
  if (old.e != 0 && now.e == 0) effective = permitted;
  if (old.fs == 0 && now.fs != 0) effective &= ~FS_CAPS;
  if (old.fs != 0 && now.fs == 0) effective |= permitted & FS_CAPS;
  put(c, permitted, effective);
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

void rules_caps_ensure(rules_caps* c, const rules_caps_source& src, const rules_id_set& uids) {
  if (c->made) return;
  uint64_t bounding = 0, inheritable = 0;
  src.read(src.ctx, &bounding, &inheritable);
  rules_caps_make(c, bounding, inheritable, uids);
}

void rules_caps_ids_changed(rules_caps* c, const rules_caps_source& src, const rules_id_set& old,
                            const rules_id_set& now, bool keep_caps) {
  rules_caps_ensure(c, src, old);
  rules_caps_uids_changed(c, old, now, keep_caps);
}
