#include "rules/rules.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

namespace {

constexpr uint32_t NONE = static_cast<uint32_t>(-1);
constexpr size_t NAME_MAX_LEN = 255;  // XATTR_NAME_MAX
constexpr int32_t DAEMON_EEXIST = 17;
constexpr int32_t DAEMON_ERANGE = 34;
constexpr int32_t DAEMON_ENODATA = 61;

// Owner bits that a real file keeps whatever mode it is given, so that its
// real owner can go on using it as root could.
mode_t owner_bits(mode_t type) { return S_ISDIR(type) ? 0700 : 0600; }

// The permission bits to record for a file created with `forced` owner bits
// added to the asked `mode`, from the bits it really got.
mode_t asked_perms(mode_t mode, mode_t real, mode_t forced) {
  return (real & 07777 & ~forced) | (mode & real & forced);
}

void fill_ident(ipc_msg* m, const struct stat* st, const file_ident* id) {
  rules_fill(&m->st, st);
  if (id) msg_set_ident(m, *id);
}

// With unknown files shown as their real owner's: sends OP_CHOWN with the
// real owner of a file the daemon does not know yet, so that a mode change
// recorded next does not make it root's.
long keep_real_owner(const rules_io* io, const char* fn, const struct stat* st,
                     const file_ident* id) {
  if (!io->unknown_is_real) return 0;
  // A recorded file's reply carries its recorded mode, never this one.
  constexpr uint32_t UNSEEN = 0xffffffffu;
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  fill_ident(&m, st, id);
  m.st.mode = UNSEEN;
  if (long r = io->call(io->ctx, fn, &m)) return r;
  if (m.st.mode != UNSEEN) return 0;
  rules_msg(&m, OP_CHOWN);
  fill_ident(&m, st, id);
  return io->send(io->ctx, fn, &m);
}

// The daemon drops a file when the status it is sent describes a last link.
bool last_link(const struct stat& st) {
  return st.st_nlink == 1 || (S_ISDIR(st.st_mode) && st.st_nlink == 2);
}

long forget(const rules_io* io, const char* fn, const struct stat& st, const file_ident& id) {
  ipc_msg m;
  rules_msg(&m, OP_UNLINK);
  fill_ident(&m, &st, &id);
  return io->send(io->ctx, fn, &m);
}

// ---- extended attributes ----

// As the kernel: empty or over-long names are ERANGE, only the four known
// name spaces exist, and a name space alone names nothing.
int check_name(const char* name, size_t* len) {
  if (!name) return EFAULT;
  size_t n = strnlen(name, NAME_MAX_LEN + 1);
  if (n == 0 || n > NAME_MAX_LEN) return ERANGE;
  static const char* const spaces[] = {"user.", "trusted.", "security.", "system."};
  for (const char* p : spaces) {
    size_t plen = strlen(p);
    if (strncmp(name, p, plen) != 0) continue;
    if (n == plen) return EINVAL;
    *len = n;
    return 0;
  }
  return EOPNOTSUPP;
}

enum xa_access { READ, WRITE };

// A request naming the file: the key of its status, with the real mode,
// rdev and link count for an entry that a set creates. The owner is -1, which
// the daemon stores as root, as stat already shows an unrecorded file.
// `name`, when given, is checked as the kernel does: user. attributes exist
// only on regular files and directories.
long prepare(const rules_io* io, const rules_file* f, uint32_t op, ipc_msg* m,
             const char* name = nullptr, xa_access a = READ) {
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  if (name && strncmp(name, "user.", 5) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return a == WRITE ? -EPERM : -ENODATA;
  rules_msg(m, op);
  rules_fill(&m->st, &st);
  if (!io->unknown_is_real) m->st.uid = m->st.gid = NONE;
  // Attribute requests carry the identity at the tail: set it last.
  m->xa_len = 0;
  return 0;
}

void set_name(ipc_msg* m, const char* name, size_t len) {
  memcpy(m->xa_buf, name, len);
  m->xa_buf[len] = '\0';
  m->xa_len = static_cast<uint32_t>(len + 1);
}

// The access ACL and the mode are one thing to the kernel: setting the ACL
// sets the permission bits from its owner, group (or mask) and other
// entries, and an ACL that says no more than the mode is not kept at all.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
constexpr uint32_t ACL_VERSION = 2;
enum : uint16_t { ACL_USER_OBJ = 1, ACL_USER = 2, ACL_GROUP_OBJ = 4, ACL_GROUP = 8,
                  ACL_MASK = 0x10, ACL_OTHER = 0x20 };

// The permission bits the ACL stands for, whether it is minimal; false when it
// is malformed.
bool acl_mode(const void* value, size_t size, mode_t* perms, bool* minimal) {
  const unsigned char* p = static_cast<const unsigned char*>(value);
  if (size < 4 || (size - 4) % 8 != 0) return false;
  uint32_t version;
  memcpy(&version, p, 4);
  if (version != ACL_VERSION) return false;
  int user = -1, group = -1, mask = -1, other = -1;
  *minimal = true;
  for (size_t off = 4; off < size; off += 8) {
    uint16_t tag, perm;
    memcpy(&tag, p + off, 2);
    memcpy(&perm, p + off + 2, 2);
    perm &= 7;
    switch (tag) {
      case ACL_USER_OBJ: user = perm; break;
      case ACL_GROUP_OBJ: group = perm; break;
      case ACL_MASK: mask = perm; *minimal = false; break;
      case ACL_OTHER: other = perm; break;
      case ACL_USER:
      case ACL_GROUP: *minimal = false; break;
      default: return false;
    }
  }
  if (user < 0 || group < 0 || other < 0) return false;
  *perms = static_cast<mode_t>(user << 6 | (mask >= 0 ? mask : group) << 3 | other);
  return true;
}

long set_access_acl(const rules_io* io, const char* fn, const rules_file* f, const void* value,
                    size_t size, bool* keep) {
  mode_t perms;
  bool minimal;
  if (!acl_mode(value, size, &perms, &minimal)) return -EINVAL;
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  if (S_ISLNK(st.st_mode)) return -EOPNOTSUPP;
  // The recorded mode's special bits stay: ask the daemon for them.
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  fill_ident(&m, &st, &id);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  mode_t mode = (m.st.mode & 07000) | perms;
  long r = io->chmod(io->ctx, f, mode | owner_bits(st.st_mode));
  if (r != 0 && r != -EPERM) return r;
  if ((r = rules_record_mode(io, fn, &st, &id, mode))) return r;
  *keep = !minimal;
  return 0;
}

}  // namespace

void rules_msg(ipc_msg* m, uint32_t op) {
  memset(m, 0, sizeof *m);
  m->mtype = 1;
  m->op = op;
}

void rules_fill(stat_rec* r, const struct stat* st) {
  r->uid = st->st_uid;
  r->gid = st->st_gid;
  r->ino = st->st_ino;
  r->dev = st->st_dev;
  r->rdev = st->st_rdev;
  r->mode = st->st_mode;
  r->nlink = static_cast<uint32_t>(st->st_nlink);
}

// ---- status ----

long rules_merge_stat(const rules_io* io, const char* fn, struct stat* st, const file_ident* id) {
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  fill_ident(&m, st, id);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  st->st_uid = m.st.uid;
  st->st_gid = m.st.gid;
  st->st_mode = m.st.mode;
  st->st_rdev = m.st.rdev;
  return 0;
}

long rules_merge_statx(const rules_io* io, const char* fn, struct statx* x) {
  // The key as the other calls make it: one dev_t from major and minor.
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  m.st.uid = x->stx_uid;
  m.st.gid = x->stx_gid;
  m.st.ino = x->stx_ino;
  m.st.dev = makedev(x->stx_dev_major, x->stx_dev_minor);
  m.st.rdev = makedev(x->stx_rdev_major, x->stx_rdev_minor);
  m.st.mode = x->stx_mode;
  m.st.nlink = x->stx_nlink;
  if (x->stx_mask & STATX_BTIME) {
    file_ident id{x->stx_btime.tv_sec, x->stx_btime.tv_nsec, IDENT_PRESENT};
    msg_set_ident(&m, id);
  }
  if (long r = io->call(io->ctx, fn, &m)) return r;
  x->stx_uid = m.st.uid;
  x->stx_gid = m.st.gid;
  x->stx_mode = static_cast<uint16_t>(m.st.mode);
  x->stx_rdev_major = major(m.st.rdev);
  x->stx_rdev_minor = minor(m.st.rdev);
  return 0;
}

// ---- ownership and mode ----

long rules_chown(const rules_io* io, const char* fn, const rules_file* f, uid_t uid, gid_t gid) {
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  // As root the change would go through; as ourselves it fails with EPERM
  // unless the ids are our own, and either way the daemon keeps them.
  long r = io->chown(io->ctx, f, uid, gid);
  if (r != 0 && r != -EPERM) return r;
  if ((r = keep_real_owner(io, fn, &st, &id))) return r;
  ipc_msg m;
  rules_msg(&m, OP_CHOWN);
  fill_ident(&m, &st, &id);
  m.st.uid = uid;
  m.st.gid = gid;
  return io->send(io->ctx, fn, &m);
}

long rules_record_mode(const rules_io* io, const char* fn, const struct stat* st,
                       const file_ident* id, mode_t mode) {
  if (long r = keep_real_owner(io, fn, st, id)) return r;
  ipc_msg m;
  rules_msg(&m, OP_CHMOD);
  fill_ident(&m, st, id);
  m.st.mode = (st->st_mode & S_IFMT) | (mode & 07777);
  return io->send(io->ctx, fn, &m);
}

long rules_chmod(const rules_io* io, const char* fn, const rules_file* f, mode_t mode) {
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  // Symbolic links have no mode of their own: the kernel's answer stands.
  if (S_ISLNK(st.st_mode)) return io->chmod(io->ctx, f, mode);
  long r = io->chmod(io->ctx, f, (mode & 07777) | owner_bits(st.st_mode));
  if (r != 0 && r != -EPERM) return r;
  return rules_record_mode(io, fn, &st, &id, mode);
}

// ---- creation ----

long rules_mkdir(const rules_io* io, const char* fn, const rules_file* f, mode_t mode) {
  if ((mode & 0700) == 0700) return io->mkdir(io->ctx, f, mode);
  if (long r = io->mkdir(io->ctx, f, mode | 0700)) return r;
  // The new directory is found by its name, not followed.
  rules_file at{f->dirfd, f->path, AT_SYMLINK_NOFOLLOW};
  struct stat st;
  file_ident id;
  long r = io->status(io->ctx, &at, &st, &id);
  if (r == 0) r = rules_record_mode(io, fn, &st, &id, asked_perms(mode, st.st_mode, 0700));
  if (r != 0) io->unlink(io->ctx, f, AT_REMOVEDIR);  // the caller is told it failed
  return r;
}

// Block and character devices become empty regular files that the daemon
// reports as devices; FIFOs, sockets and regular files are made for real.
long rules_mknod(const rules_io* io, const char* fn, const rules_file* f, mode_t mode, dev_t dev) {
  if (!(S_ISCHR(mode) || S_ISBLK(mode))) return io->mknod(io->ctx, f, mode, dev);
  if (long r = io->create_file(io->ctx, f, (mode & 07777) | 0600)) return r;
  rules_file at{f->dirfd, f->path, AT_SYMLINK_NOFOLLOW};
  struct stat st;
  file_ident id;
  long r = io->status(io->ctx, &at, &st, &id);
  if (r == 0) r = keep_real_owner(io, fn, &st, &id);
  if (r == 0) {
    ipc_msg m;
    rules_msg(&m, OP_MKNOD);
    fill_ident(&m, &st, &id);
    m.st.mode = (mode & S_IFMT) | asked_perms(mode, st.st_mode, 0600);
    m.st.rdev = dev;
    r = io->send(io->ctx, fn, &m);
  }
  if (r != 0) io->unlink(io->ctx, f, 0);
  return r;
}

// ---- removal ----

long rules_unlink(const rules_io* io, const char* fn, const rules_file* f, int flags) {
  rules_file at{f->dirfd, f->path, AT_SYMLINK_NOFOLLOW};
  struct stat st;
  file_ident id;
  bool known = io->status(io->ctx, &at, &st, &id) == 0;
  long r = io->unlink(io->ctx, f, flags);
  if (r != 0 || !known || !last_link(st)) return r;
  return forget(io, fn, st, id);
}

// A rename replaces (and so unlinks) an existing target, unless both names
// are links of one file, when nothing happens.
long rules_rename(const rules_io* io, const char* fn, const rules_file* from,
                  const rules_file* to, unsigned flags) {
  if (flags & RENAME_EXCHANGE) return io->rename(io->ctx, from, to, flags);
  rules_file a{from->dirfd, from->path, AT_SYMLINK_NOFOLLOW};
  rules_file b{to->dirfd, to->path, AT_SYMLINK_NOFOLLOW};
  struct stat src, dst;
  file_ident src_id, dst_id;
  bool replaces = io->status(io->ctx, &b, &dst, &dst_id) == 0 &&
                  io->status(io->ctx, &a, &src, &src_id) == 0 &&
                  !(src.st_dev == dst.st_dev && src.st_ino == dst.st_ino);
  long r = io->rename(io->ctx, from, to, flags);
  if (r != 0 || !replaces || !last_link(dst)) return r;
  return forget(io, fn, dst, dst_id);
}

// ---- extended attributes ----

long rules_getxattr(const rules_io* io, const char* fn, const rules_file* f, const char* name,
                    void* value, size_t size) {
  size_t len;
  if (int e = check_name(name, &len)) return -e;
  ipc_msg m;
  if (long r = prepare(io, f, OP_GETXATTR, &m, name)) return r;
  set_name(&m, name, len);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  if (m.xa_code == DAEMON_ENODATA) return -ENODATA;
  if (m.xa_code != 0 || m.xa_len > XA_BUF_SIZE) return -EIO;
  if (size == 0) return m.xa_len;
  if (size < m.xa_len) return -ERANGE;
  if (!value) return -EFAULT;
  memcpy(value, m.xa_buf, m.xa_len);
  return m.xa_len;
}

long rules_removexattr(const rules_io* io, const char* fn, const rules_file* f,
                       const char* name) {
  size_t len;
  if (int e = check_name(name, &len)) return -e;
  ipc_msg m;
  if (long r = prepare(io, f, OP_REMOVEXATTR, &m, name, WRITE)) return r;
  set_name(&m, name, len);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  if (m.xa_code == DAEMON_ENODATA) {
    // An ACL that is not there is the mode alone: removing it is no error.
    if (strncmp(name, "system.posix_acl_", 17) != 0) return -ENODATA;
  } else if (m.xa_code != 0) {
    return -EIO;
  }
  return 0;
}

long rules_setxattr(const rules_io* io, const char* fn, const rules_file* f, const char* name,
                    const void* value, size_t size, int flags) {
  size_t len;
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
  if (int e = check_name(name, &len)) return -e;
  if (size > 0 && !value) return -EFAULT;
  if (size > XA_BUF_SIZE || len + 1 + size > XA_BUF_SIZE) return -E2BIG;
  if (flags == (XATTR_CREATE | XATTR_REPLACE)) {
    // Both conditions: the kernel fails either way; the daemon would take
    // this as neither, so ask which failure applies.
    long r = rules_getxattr(io, fn, f, name, nullptr, 0);
    return r >= 0 ? -EEXIST : r;
  }
  if (strcmp(name, ACCESS_ACL) == 0) {
    bool keep;
    if (long r = set_access_acl(io, fn, f, value, size, &keep)) return r;
    if (!keep) {
      // The mode says it all; an older full ACL goes.
      long r = rules_removexattr(io, fn, f, name);
      return r == -ENODATA ? 0 : r;
    }
  }
  ipc_msg m;
  if (long r = prepare(io, f, OP_SETXATTR, &m, name, WRITE)) return r;
  set_name(&m, name, len);
  if (size) memcpy(m.xa_buf + len + 1, value, size);
  m.xa_len = static_cast<uint32_t>(len + 1 + size);
  m.xa_code = flags;
  if (long r = io->call(io->ctx, fn, &m)) return r;
  if (m.xa_code == DAEMON_EEXIST) return -EEXIST;
  if (m.xa_code == DAEMON_ENODATA) return -ENODATA;
  if (m.xa_code != 0) return -EIO;
  return 0;
}

long rules_listxattr(const rules_io* io, const char* fn, const rules_file* f, char* list,
                     size_t size) {
  ipc_msg m;
  if (long r = prepare(io, f, OP_LISTXATTR, &m)) return r;
  if (long r = io->call(io->ctx, fn, &m)) return r;
  // More names than one reply holds: the list cannot be given whole.
  if (m.xa_code == DAEMON_ERANGE) return -E2BIG;
  if (m.xa_code != 0 || m.xa_len > XA_BUF_SIZE) return -EIO;
  if (size == 0) return m.xa_len;
  if (size < m.xa_len) return -ERANGE;
  if (!list) return -EFAULT;
  memcpy(list, m.xa_buf, m.xa_len);
  return m.xa_len;
}
