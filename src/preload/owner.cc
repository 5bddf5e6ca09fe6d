// The owner of a new file, as root's creation would give it: the creator's
// file-system uid and gid; in a set-group-ID directory the directory's group
// instead, and a new directory inherits the bit. The daemon hears of every
// new inode; it stores a record only where that differs from what an
// unrecorded file shows (root's, with its real mode), so that a tree unpacked
// as root costs no memory.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "preload/tarnwick.h"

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

}  // namespace

int tw_created_owned(const char* fn, const struct stat* st, const file_ident& id, int dirfd,
                     const char* path, mode_t perms, mode_t asked) {
  uint32_t uid, gid;
  tw_fs_ids(&uid, &gid);
  mode_t mode = (st->st_mode & S_IFMT) | (perms & 07777);
  inherited_acl acl;
  acl.present = false;
  if (path) {
    char buf[4096];
    const char* dir = parent_of(path, buf, sizeof buf);
    struct stat pst;
    file_ident pid;
    if (dir && tw_status(dirfd, dir, 0, &pst, &pid) == 0) {
      // Only a recorded directory can have a default ACL: a reply that
      // keeps the mode we sent is about an unrecorded one.
      constexpr uint32_t UNSEEN = 0xffffffffu;
      ipc_msg m;
      tw_msg(&m, OP_STAT);
      tw_fill_ident(&m, &pst, pid);
      m.st.mode = UNSEEN;
      if (tw_call(fn, &m) != 0) return -1;
      bool recorded = m.st.mode != UNSEEN;
      mode_t dmode = recorded ? m.st.mode : pst.st_mode;
      if (dmode & S_ISGID) {
        gid = m.st.gid;
        if (S_ISDIR(mode)) mode |= S_ISGID;
      }
      if (recorded && !S_ISLNK(mode) && tw_acl_default_of(fn, &pst, pid, &acl) != 0) return -1;
      if (acl.present) {
        mode_t base = asked != NO_MODE ? asked & 0777 : perms & 0777;
        mode = (mode & ~0777) | tw_acl_masq(&acl, base);
      }
    }
  }
  // As the kernel: a set-group-ID file given a group that its unprivileged
  // creator is not in loses the bit (when the group may execute).
  if (!S_ISDIR(mode) && (mode & S_ISGID) && (mode & S_IXGRP) && uid != 0) {
    uint32_t ruid, egid;
    tw_creds(true, &ruid, &egid);
    if (gid != egid && !tw_in_groups(gid)) mode &= ~S_ISGID;
  }
  bool shows_right = uid == 0 && gid == 0 && mode == st->st_mode && !tw_unknown_is_real();
  if (shows_right && !acl.present) return tw_created(fn, st, id, nullptr);
  stat_rec rec;
  tw_fill(&rec, st);
  rec.uid = uid;
  rec.gid = gid;
  rec.mode = mode;
  if (tw_created(fn, st, id, &rec) != 0) return -1;
  return acl.present ? tw_acl_give(fn, st, &acl) : 0;
}
