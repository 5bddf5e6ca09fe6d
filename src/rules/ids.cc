// SPDX-License-Identifier: GPL-2.0-or-later
// The invented ids of a process, changed as the kernel changes real ones.
#include <errno.h>

#include "rules/rules.h"

namespace {

constexpr uint32_t NO_ID = static_cast<uint32_t>(-1);

bool holds(const rules_id_set& s, uint32_t id) { return id == s.r || id == s.e || id == s.s; }

}  // namespace

long rules_set_id(rules_id_set* s, bool privileged, uint32_t id) {
  if (id == NO_ID) return -EINVAL;
  if (privileged) {
    s->r = s->e = s->s = s->fs = id;
  } else if (id == s->r || id == s->s) {
    s->e = s->fs = id;
  } else {
    return -EPERM;
  }
  return 0;
}

long rules_set_effective_id(rules_id_set* s, bool privileged, uint32_t id) {
  if (id == NO_ID) return -EINVAL;
  if (!privileged && !holds(*s, id)) return -EPERM;
  s->e = s->fs = id;
  return 0;
}

long rules_set_re_ids(rules_id_set* s, bool privileged, uint32_t rid, uint32_t eid) {
  if (!privileged && ((rid != NO_ID && rid != s->r && rid != s->e) ||
                      (eid != NO_ID && !holds(*s, eid))))
    return -EPERM;
  uint32_t old_r = s->r;
  if (rid != NO_ID) s->r = rid;
  if (eid != NO_ID) s->e = eid;
  // As the kernel: a changed real id, or an effective id other than the old
  // real one, becomes the saved id too.
  if (rid != NO_ID || (eid != NO_ID && eid != old_r)) s->s = s->e;
  s->fs = s->e;
  return 0;
}

long rules_set_res_ids(rules_id_set* s, bool privileged, uint32_t rid, uint32_t eid,
                       uint32_t sid) {
  if (!privileged && ((rid != NO_ID && !holds(*s, rid)) || (eid != NO_ID && !holds(*s, eid)) ||
                      (sid != NO_ID && !holds(*s, sid))))
    return -EPERM;
  // A call that changes none of the three leaves the file-system id too, as
  // the kernel returns early on it.
  if ((rid == NO_ID || rid == s->r) && (eid == NO_ID || eid == s->e) &&
      (sid == NO_ID || sid == s->s))
    return 0;
  if (rid != NO_ID) s->r = rid;
  if (eid != NO_ID) s->e = eid;
  if (sid != NO_ID) s->s = sid;
  s->fs = s->e;
  return 0;
}

uint32_t rules_set_fs_id(rules_id_set* s, bool privileged, uint32_t id, bool* changed) {
  uint32_t old = s->fs;
  *changed = id != NO_ID && (privileged || holds(*s, id) || id == s->fs);
  if (*changed) s->fs = id;
  return old;
}

long rules_getgroups(long size, int count) {
  if (size < 0 || (size > 0 && size < count)) return -EINVAL;
  return count;
}

long rules_setgroups(size_t size, bool privileged) {
  if (size > static_cast<size_t>(RULES_MAX_GROUPS)) return -EINVAL;
  return privileged ? 0 : -EPERM;
}
