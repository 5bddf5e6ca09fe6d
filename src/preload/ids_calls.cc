// SPDX-License-Identifier: GPL-2.0-or-later
// The C library's identity calls in the environment: the getters read the
// invented identity, the setters change it by root's rules (src/rules).
#include <errno.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <string.h>
#include <unistd.h>

#include "preload/ids_internal.h"
#include "preload/tarnwick.h"

TW_DECLARE_REAL(getuid);
TW_DECLARE_REAL(geteuid);
TW_DECLARE_REAL(getgid);
TW_DECLARE_REAL(getegid);
TW_DECLARE_REAL(getresuid);
TW_DECLARE_REAL(getresgid);
TW_DECLARE_REAL(getgroups);
TW_DECLARE_REAL(setuid);
TW_DECLARE_REAL(seteuid);
TW_DECLARE_REAL(setreuid);
TW_DECLARE_REAL(setresuid);
TW_DECLARE_REAL(setgid);
TW_DECLARE_REAL(setegid);
TW_DECLARE_REAL(setregid);
TW_DECLARE_REAL(setresgid);
TW_DECLARE_REAL(setgroups);
TW_DECLARE_REAL(initgroups);
TW_DECLARE_REAL(setfsuid);
TW_DECLARE_REAL(setfsgid);

using namespace tw_ids;

namespace {

// A change of the user ids changes the capabilities as the kernel's does.
void uids_changed(which w, const id_set& old, const identity& I) {
  if (w == USER) tw_caps_uids_changed_locked(old, I.uids);
}

// One transition of the rules on the ids of `w`, with the lock held: on
// success the capabilities follow a change of the user ids and the
// identity is published. 0 or -1 with errno.
template <class Rule>
int change(which w, Rule rule) {
  load();
  lock();
  identity& I = writable();
  id_set old = I.uids;
  long r = rule(w == USER ? &I.uids : &I.gids, privileged(w));
  if (!r) {
    uids_changed(w, old, I);
    publish(I);
  }
  unlock();
  return r ? tw_errno(static_cast<int>(-r)) : 0;
}

int set_one(which w, uint32_t id) {
  if (id == NONE) return tw_errno(EINVAL);
  return change(w, [&](id_set* ids, bool priv) { return rules_set_id(ids, priv, id); });
}

int set_effective(which w, uint32_t id) {
  if (id == NONE) return tw_errno(EINVAL);
  return change(w, [&](id_set* ids, bool priv) { return rules_set_effective_id(ids, priv, id); });
}

int set_re(which w, uint32_t rid, uint32_t eid) {
  return change(w, [&](id_set* ids, bool priv) { return rules_set_re_ids(ids, priv, rid, eid); });
}

int set_res(which w, uint32_t rid, uint32_t eid, uint32_t sid) {
  return change(w, [&](id_set* ids, bool priv) { return rules_set_res_ids(ids, priv, rid, eid, sid); });
}

int set_fs(which w, uint32_t id) {
  load();
  lock();
  identity& I = writable();
  bool changed;
  id_set before = I.uids;
  uint32_t old = rules_set_fs_id(w == USER ? &I.uids : &I.gids, privileged(w), id, &changed);
  if (changed) {
    uids_changed(w, before, I);
    publish(I);
  }
  unlock();
  return static_cast<int>(old);
}

}  // namespace

TW_EXPORT uid_t getuid(void) {
  if (!tw_ids_active()) return REAL(getuid)();
  load();
  return cur().uids.r;
}

TW_EXPORT uid_t geteuid(void) {
  if (!tw_ids_active()) return REAL(geteuid)();
  load();
  return cur().uids.e;
}

TW_EXPORT gid_t getgid(void) {
  if (!tw_ids_active()) return REAL(getgid)();
  load();
  return cur().gids.r;
}

TW_EXPORT gid_t getegid(void) {
  if (!tw_ids_active()) return REAL(getegid)();
  load();
  return cur().gids.e;
}

TW_EXPORT int getresuid(uid_t* r, uid_t* e, uid_t* s) {
  if (!tw_ids_active()) return REAL(getresuid)(r, e, s);
  load();
  lock();
  const identity& I = cur();
  *r = I.uids.r;
  *e = I.uids.e;
  *s = I.uids.s;
  unlock();
  return 0;
}

TW_EXPORT int getresgid(gid_t* r, gid_t* e, gid_t* s) {
  if (!tw_ids_active()) return REAL(getresgid)(r, e, s);
  load();
  lock();
  const identity& I = cur();
  *r = I.gids.r;
  *e = I.gids.e;
  *s = I.gids.s;
  unlock();
  return 0;
}

TW_EXPORT int getgroups(int size, gid_t list[]) {
  if (!tw_ids_active()) return REAL(getgroups)(size, list);
  load();
  lock();
  const identity& I = cur();
  int n = I.ngroups;
  long r = rules_getgroups(size, n);
  if (r > 0 && size > 0) memcpy(list, I.groups, static_cast<size_t>(n) * sizeof(gid_t));
  unlock();
  return r < 0 ? tw_errno(static_cast<int>(-r)) : n;
}

TW_EXPORT int setgroups(size_t size, const gid_t* list) {
  if (!tw_ids_active()) return REAL(setgroups)(size, list);
  load();
  lock();
  identity& I = writable();
  if (long r = rules_setgroups(size, privileged(GROUP))) {
    unlock();
    return tw_errno(static_cast<int>(-r));
  }
  if (size) memcpy(I.groups, list, size * sizeof(gid_t));
  I.ngroups = static_cast<int>(size);
  publish(I);
  unlock();
  return 0;
}

// The C library's initgroups sets the list with its own internal call,
// which no interposed setgroups sees: the list is gathered here and set as
// setgroups sets it. Past our limit it is cut short, as the C library cuts
// it at the kernel's.
TW_EXPORT int initgroups(const char* user, gid_t group) {
  if (!tw_ids_active()) return REAL(initgroups)(user, group);
  gid_t list[MAX_GROUPS];
  int n = MAX_GROUPS;
  if (getgrouplist(user, group, list, &n) < 0) n = MAX_GROUPS;
  return setgroups(static_cast<size_t>(n), list);
}

TW_EXPORT int setuid(uid_t id) {
  if (!tw_ids_active()) return REAL(setuid)(id);
  return set_one(USER, id);
}

TW_EXPORT int setgid(gid_t id) {
  if (!tw_ids_active()) return REAL(setgid)(id);
  return set_one(GROUP, id);
}

TW_EXPORT int seteuid(uid_t id) {
  if (!tw_ids_active()) return REAL(seteuid)(id);
  return set_effective(USER, id);
}

TW_EXPORT int setegid(gid_t id) {
  if (!tw_ids_active()) return REAL(setegid)(id);
  return set_effective(GROUP, id);
}

TW_EXPORT int setreuid(uid_t r, uid_t e) {
  if (!tw_ids_active()) return REAL(setreuid)(r, e);
  return set_re(USER, r, e);
}

TW_EXPORT int setregid(gid_t r, gid_t e) {
  if (!tw_ids_active()) return REAL(setregid)(r, e);
  return set_re(GROUP, r, e);
}

TW_EXPORT int setresuid(uid_t r, uid_t e, uid_t s) {
  if (!tw_ids_active()) return REAL(setresuid)(r, e, s);
  return set_res(USER, r, e, s);
}

TW_EXPORT int setresgid(gid_t r, gid_t e, gid_t s) {
  if (!tw_ids_active()) return REAL(setresgid)(r, e, s);
  return set_res(GROUP, r, e, s);
}

TW_EXPORT int setfsuid(uid_t id) {
  if (!tw_ids_active()) return REAL(setfsuid)(id);
  return set_fs(USER, id);
}

TW_EXPORT int setfsgid(gid_t id) {
  if (!tw_ids_active()) return REAL(setfsgid)(id);
  return set_fs(GROUP, id);
}
