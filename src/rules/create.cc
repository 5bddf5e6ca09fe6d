// SPDX-License-Identifier: GPL-2.0-or-later
// New files: their entry in the daemon, with root's owner, the directory's
// set-group-ID group and its default ACL.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "ipc/shared_table.h"
#include "rules/internal.h"
#include "rules/rules.h"

long rules_created(const rules_io* io, const char* fn, const struct stat* st,
                   const file_ident& id, const stat_rec* rec) {
  ipc_msg m;
  rules_msg(&m, OP_CREATE);
  rules_fill_ident(&m, st, id);
  if (rec) {
    m.st = *rec;
    m.st.dev = st->st_dev;
    m.st.ino = st->st_ino;
    m.xa_code = CREATE_STORE;
  }
  return io->send(io->ctx, fn, &m);
}

namespace {

// The directory that `path` (relative to dirfd) is made in.
const char* parent_of(const char* path, char* buf, size_t len) {
  size_t n = strnlen(path, len);
  if (n >= len) return nullptr;
  memcpy(buf, path, n + 1);
  while (n > 1 && buf[n - 1] == '/') buf[--n] = '\0';
  char* slash = strrchr(buf, '/');
  if (!slash) return ".";
  if (slash == buf) return "/";
  *slash = '\0';
  return buf;
}

// Whether the new file's owner and mode come out the same without the
// parent's status: no directory anywhere has a recorded set-group-ID bit or
// default ACL, and a real set-group-ID parent, which would be unrecorded,
// gives the group the file gets anyway. That is the group an unrecorded
// directory shows (root's, or with unknown_is_real the real one, which the
// kernel gave the file); a new directory would also take the bit, which the
// mode we were given may already have lost, so directories always look.
bool parent_irrelevant(const rules_io* io, const char* fn, const struct stat* st, uint32_t gid) {
  if (!io->hints || S_ISDIR(st->st_mode)) return false;
  if (io->hints(io->ctx, fn) & (HINT_SGID_DIR | HINT_DEFAULT_ACL)) return false;
  return gid == (io->unknown_is_real ? static_cast<uint32_t>(st->st_gid) : 0u);
}

}  // namespace

long rules_created_owned(const rules_io* io, const char* fn, const struct stat* st,
                         const file_ident& id, int dirfd, const char* path, mode_t perms,
                         mode_t asked) {
  uint32_t uid, gid;
  io->fs_ids(io->ctx, &uid, &gid);
  mode_t mode = (st->st_mode & S_IFMT) | (perms & 07777);
  rules_inherited_acl acl;
  acl.present = false;
  if (path && !parent_irrelevant(io, fn, st, gid)) {
    char buf[4096];
    const char* dir = parent_of(path, buf, sizeof buf);
    struct stat pst;
    file_ident pid;
    rules_file pf{dirfd, dir, 0};
    if (dir && io->status(io->ctx, &pf, &pst, &pid) == 0) {
      // Only a recorded directory can have a default ACL: a reply that
      // keeps the mode we sent is about an unrecorded one.
      constexpr uint32_t UNSEEN = 0xffffffffu;
      ipc_msg m;
      rules_msg(&m, OP_STAT);
      rules_fill_ident(&m, &pst, pid);
      m.st.mode = UNSEEN;
      if (long r = io->call(io->ctx, fn, &m)) return r;
      bool recorded = m.st.mode != UNSEEN;
      mode_t dmode = recorded ? m.st.mode : pst.st_mode;
      if (dmode & S_ISGID) {
        gid = m.st.gid;
        if (S_ISDIR(mode)) mode |= S_ISGID;
      }
      if (recorded && !S_ISLNK(mode)) {
        if (long r = rules_acl_default_of(io, fn, &pst, pid, &acl)) return r;
      }
      if (acl.present) {
        mode_t base = asked != RULES_NO_MODE ? asked & 0777 : perms & 0777;
        mode = (mode & ~0777) | rules_acl_masq(&acl, base);
      }
    }
  }
  // As the kernel: a set-group-ID file given a group that its unprivileged
  // creator is not in loses the bit (when the group may execute).
  if (!S_ISDIR(mode) && (mode & S_ISGID) && (mode & S_IXGRP) && uid != 0) {
    uint32_t euid, egid;
    io->creds(io->ctx, true, &euid, &egid);
    if (gid != egid && !io->in_groups(io->ctx, gid)) mode &= ~S_ISGID;
  }
  bool shows_right = uid == 0 && gid == 0 && mode == st->st_mode && !io->unknown_is_real;
  if (shows_right && !acl.present) {
    // Nothing under the key to drop: telling the daemon would change nothing.
    if (rules_internal::unrecorded_now(io, fn, st, id)) return 0;
    return rules_created(io, fn, st, id, nullptr);
  }
  stat_rec rec;
  rules_fill(&rec, st);
  rec.uid = uid;
  rec.gid = gid;
  rec.mode = mode;
  if (long r = rules_created(io, fn, st, id, &rec)) return r;
  return acl.present ? rules_acl_give(io, fn, st, &acl) : 0;
}

long rules_mend_created(const rules_io* io, const rules_file* made, mode_t mode, struct stat* st,
                        file_ident* id, mode_t* asked) {
  rules_file at{made->dirfd, made->path, made->path ? AT_SYMLINK_NOFOLLOW : 0};
  // Made a moment ago: a status that fails now is no caller's error.
  if (io->status(io->ctx, &at, st, id) != 0) return -EIO;
  bool dir = S_ISDIR(st->st_mode);
  *asked = rules_asked_perms(mode, st->st_mode, dir ? 0700 : 0600) | (dir ? 0 : mode & 06000);
  mode_t want = rules_real_perms(st->st_mode, *asked);
  if ((st->st_mode & 07777) == want) return 0;
  // The new object is no link: followed or not, the mode lands on it.
  rules_file self{made->dirfd, made->path, 0};
  if (long r = io->chmod(io->ctx, &self, want)) return r;
  st->st_mode = (st->st_mode & S_IFMT) | want;
  return 0;
}

long rules_record_created(const rules_io* io, const char* fn, const struct stat* st,
                          const file_ident& id, int dirfd, const char* path, mode_t perms,
                          mode_t mode, dev_t dev) {
  if (long r = rules_created_owned(io, fn, st, id, dirfd, path, perms, mode & 07777)) return r;
  mode_t type = mode & S_IFMT;
  if (!S_ISCHR(type) && !S_ISBLK(type)) return 0;
  // A device node is an empty regular file: its type and number are the
  // daemon's.
  ipc_msg m;
  rules_msg(&m, OP_MKNOD);
  rules_fill_ident(&m, st, id);
  m.st.mode = type | (perms & 07777);
  m.st.rdev = dev;
  return io->send(io->ctx, fn, &m);
}
