// SPDX-License-Identifier: GPL-2.0-or-later
// Ownership and mode: chown and chmod as root's, recorded by the daemon.
#include <errno.h>
#include <sys/stat.h>

#include "rules/internal.h"
#include "rules/rules.h"

long rules_keep_real_owner(const rules_io* io, const char* fn, const struct stat* st,
                           const file_ident& id) {
  if (!io->unknown_is_real) return 0;
  // A recorded file's reply carries its recorded mode, never this one.
  constexpr uint32_t UNSEEN = 0xffffffffu;
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  rules_fill_ident(&m, st, id);
  m.st.mode = UNSEEN;
  if (long r = io->call(io->ctx, fn, &m)) return r;
  if (m.st.mode != UNSEEN) return 0;
  rules_msg(&m, OP_CHOWN);
  rules_fill_ident(&m, st, id);
  return io->send(io->ctx, fn, &m);
}

long rules_record_mode(const rules_io* io, const char* fn, const struct stat* st, mode_t mode,
                       const file_ident& id) {
  if (long r = rules_keep_real_owner(io, fn, st, id)) return r;
  uint32_t want = (st->st_mode & S_IFMT) | (mode & 07777);
  // A chmod to the mode the entry holds (chmod -R over a tree that has it)
  // changes nothing: no request, no ticket for readers to wait on.
  stat_rec now;
  if (rules_internal::recorded_now(io, fn, st, id, &now) && now.mode == want) return 0;
  ipc_msg m;
  rules_msg(&m, OP_CHMOD);
  rules_fill_ident(&m, st, id);
  m.st.mode = want;
  return io->send(io->ctx, fn, &m);
}

namespace {

// Whether the entry already holds the owner and group of a chown, and the
// kernel's drop of privilege would take nothing from it: no set-user-ID bit,
// no set-group-ID bit that acts, no attribute (the capability would go).
bool chown_changes_nothing(const rules_io* io, const char* fn, const struct stat* st,
                           const file_ident& id, uid_t uid, gid_t gid) {
  stat_rec now;
  if (!rules_internal::recorded_now(io, fn, st, id, &now)) return false;
  if (uid != ID_UNCHANGED && now.uid != uid) return false;
  if (gid != ID_UNCHANGED && now.gid != gid) return false;
  if (S_ISDIR(now.mode)) return true;
  return !(now.mode & S_ISUID) && !((now.mode & S_ISGID) && (now.mode & S_IXGRP));
}

}  // namespace

long rules_chown(const rules_io* io, const char* fn, const rules_file* f, uid_t uid, gid_t gid) {
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  // As root the change would go through; as ourselves it fails with EPERM
  // unless the ids are our own, and either way the daemon keeps them.
  long r = io->chown(io->ctx, f, uid, gid);
  // In the run's user namespace an id that is not mapped is EINVAL, where
  // root would have it: the check is then the change of nothing.
  if (r == -EINVAL && (uid != ID_UNCHANGED || gid != ID_UNCHANGED))
    r = io->chown(io->ctx, f, ID_UNCHANGED, ID_UNCHANGED);
  if (r != 0 && r != -EPERM) return r;
  if ((r = rules_keep_real_owner(io, fn, &st, id))) return r;
  if (chown_changes_nothing(io, fn, &st, id, uid, gid)) return 0;
  ipc_msg m;
  rules_msg(&m, OP_CHOWN);
  rules_fill_ident(&m, &st, id);
  m.st.uid = uid;
  m.st.gid = gid;
  // Root's chown, set-ID bits and capability going as Linux takes them.
  m.xa_code = CHOWN_DROPS_PRIVILEGE;
  return io->send(io->ctx, fn, &m);
}

long rules_chmod(const rules_io* io, const char* fn, const rules_file* f, mode_t mode) {
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  // Symbolic links have no mode of their own: the kernel's answer stands.
  if (S_ISLNK(st.st_mode)) return io->chmod(io->ctx, f, mode);
  long r = io->chmod(io->ctx, f, rules_real_perms(st.st_mode, mode));
  if (r != 0 && r != -EPERM) return r;
  if ((r = rules_record_mode(io, fn, &st, mode, id))) return r;
  return rules_acl_follow_mode(io, fn, &st, id, mode);
}
