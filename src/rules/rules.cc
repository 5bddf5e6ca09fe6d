#include "rules/rules.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

namespace {

constexpr size_t NAME_MAX_LEN = 255;  // XATTR_NAME_MAX
static_assert(NAME_MAX_LEN + 1 < XA_BUF_SIZE, "a name and its NUL fit the record");
static_assert(XA_SET_CREATE == XATTR_CREATE && XA_SET_REPLACE == XATTR_REPLACE, "the flags cross the wire as they are");

// ---- removal ----

// After the real removal succeeded: forgets the file when no link is left.
// The inode was held while its name went, so its number cannot have gone to
// a new file before this request is on the queue; its link count now says
// whether this removal took the last link, also when others ran at once.
long forget_if_gone(const rules_io* io, const char* fn, rules_held* h) {
  struct stat now;
  bool gone = io->held_status(io->ctx, h, &now) == 0
                  ? now.st_nlink == 0
                  : takes_last_link(h->st.st_mode, h->st.st_nlink);
  long r = 0;
  if (gone) {
    ipc_msg m;
    rules_msg(&m, OP_UNLINK);
    rules_fill_ident(&m, &h->st, h->id);
    // The request describes the last link, as the daemon wants it.
    m.st.nlink = S_ISDIR(h->st.st_mode) ? 2 : 1;
    r = io->send(io->ctx, fn, &m);
  }
  io->release(io->ctx, h);
  return r;
}

// ---- extended attributes ----

// As the kernel (ext4): empty or over-long names are ERANGE, a name space
// alone names nothing, and only these name spaces exist.
int check_name(const char* name, size_t* len) {
  if (!name) return EFAULT;
  size_t n = strnlen(name, NAME_MAX_LEN + 1);
  if (n == 0 || n > NAME_MAX_LEN) return ERANGE;
  *len = n;
  if (strcmp(name, "system.posix_acl_access") == 0 || strcmp(name, "system.posix_acl_default") == 0)
    return 0;
  static const char* const spaces[] = {"user.", "trusted.", "security."};
  for (const char* p : spaces) {
    size_t plen = strlen(p);
    if (strncmp(name, p, plen) != 0) continue;
    return n == plen ? EINVAL : 0;
  }
  return EOPNOTSUPP;
}

// user. names go to the real file. A database from before may still hold
// some: those are looked up where the real file has none of that name.
bool is_user(const char* name) { return strncmp(name, "user.", 5) == 0; }

enum xa_access { READ, WRITE };

// A request naming the file: the key of its status, with the real mode,
// rdev and link count for an entry that a set creates. The owner is -1, which
// the daemon stores as root, as stat already shows an unrecorded file.
// `name`, when given, is checked as the kernel does: user. attributes exist
// only on regular files and directories. The identity goes to the tail of
// xa_buf, which names never reach; a set puts it there itself once its
// length is known.
long prepare(const rules_io* io, const rules_file* f, uint32_t op, ipc_msg* m,
             const char* name = nullptr, xa_access a = READ, file_ident* id_out = nullptr) {
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  if (name && is_user(name) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return a == WRITE ? -EPERM : -ENODATA;
  rules_msg(m, op);
  rules_fill(&m->st, &st);
  if (op != OP_SETXATTR) msg_set_ident(m, id);
  if (id_out) *id_out = id;
  if (!io->unknown_is_real) m->st.uid = m->st.gid = ID_UNCHANGED;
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
// cp -a and tar copy modes this way.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
constexpr uint32_t ACL_VERSION = 2;
enum : uint16_t { ACL_USER_OBJ = 1, ACL_USER = 2, ACL_GROUP_OBJ = 4, ACL_GROUP = 8,
                  ACL_MASK = 0x10, ACL_OTHER = 0x20 };

long set_access_acl(const rules_io* io, const char* fn, const rules_file* f, const void* value,
                    size_t size, bool* keep) {
  mode_t perms;
  bool minimal;
  if (!rules_acl_mode(value, size, &perms, &minimal)) return -EINVAL;
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  if (S_ISLNK(st.st_mode)) return -EOPNOTSUPP;
  // The recorded mode's special bits stay: ask the daemon for them.
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  rules_fill_ident(&m, &st, id);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  mode_t mode = (m.st.mode & 07000) | perms;
  long r = io->chmod(io->ctx, f, rules_real_perms(st.st_mode, mode));
  if (r != 0 && r != -EPERM) return r;
  if ((r = rules_record_mode(io, fn, &st, mode, id))) return r;
  *keep = !minimal;
  return 0;
}

// Gives an ACL (`size` bytes at `p`, already checked by rules_acl_mode) the
// permission bits of `mode`, as chmod does: the owner entry, the mask (the
// group entry where there is none) and the other entry.
void acl_take_mode(unsigned char* p, size_t size, mode_t mode) {
  bool has_mask = false;
  for (size_t off = 4; off < size; off += 8) {
    uint16_t tag;
    memcpy(&tag, p + off, 2);
    has_mask = has_mask || tag == ACL_MASK;
  }
  for (size_t off = 4; off < size; off += 8) {
    uint16_t tag, perm;
    memcpy(&tag, p + off, 2);
    if (tag == ACL_USER_OBJ)
      perm = (mode >> 6) & 7;
    else if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !has_mask))
      perm = (mode >> 3) & 7;
    else if (tag == ACL_OTHER)
      perm = mode & 7;
    else
      continue;
    memcpy(p + off + 2, &perm, 2);
  }
}

// A user. attribute on the real file. A device node is an empty regular
// file here, which would take one; the kernel refuses them on devices.
long set_user(const rules_io* io, const char* fn, const rules_file* f, const char* name,
              const void* value, size_t size, int flags) {
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  if (S_ISREG(st.st_mode)) {
    if (long r = rules_merge_stat(io, fn, &st, id)) return r;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -EPERM;
  }
  return io->setxattr(io->ctx, f, name, value, size, flags);
}

bool in_list(const char* list, size_t len, const char* name) {
  for (size_t at = 0; at < len; at += strlen(list + at) + 1)
    if (strcmp(list + at, name) == 0) return true;
  return false;
}

// The names of a list (`len` bytes) to be given: `user` picks the user. names
// or the others; `skip` (nullptr or a list of `skip_len` bytes) holds names
// already given. Copies them to `out` when it is not null; returns their
// length.
size_t pick_names(const char* list, size_t len, bool user, const char* skip, size_t skip_len,
                  char* out) {
  size_t n = 0;
  for (size_t at = 0; at < len; at += strlen(list + at) + 1) {
    const char* name = list + at;
    if (is_user(name) != user || (skip && in_list(skip, skip_len, name))) continue;
    size_t k = strlen(name) + 1;
    if (out) memcpy(out + n, name, k);
    n += k;
  }
  return n;
}

constexpr size_t REAL_LIST_MAX = 8192;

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

void rules_fill_ident(ipc_msg* m, const struct stat* st, const file_ident& id) {
  rules_fill(&m->st, st);
  msg_set_ident(m, id);
}

bool rules_acl_mode(const void* value, size_t size, mode_t* perms, bool* minimal) {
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

// ---- status ----

long rules_merge_stat(const rules_io* io, const char* fn, struct stat* st, const file_ident& id) {
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  rules_fill_ident(&m, st, id);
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
  struct stat st;
  file_ident id;
  rules_from_statx(x, &st, &id);
  rules_fill_ident(&m, &st, id);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  x->stx_uid = m.st.uid;
  x->stx_gid = m.st.gid;
  x->stx_mode = static_cast<uint16_t>(m.st.mode);
  x->stx_rdev_major = major(m.st.rdev);
  x->stx_rdev_minor = minor(m.st.rdev);
  return 0;
}

// ---- ownership and mode ----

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
  ipc_msg m;
  rules_msg(&m, OP_CHMOD);
  rules_fill_ident(&m, st, id);
  m.st.mode = (st->st_mode & S_IFMT) | (mode & 07777);
  return io->send(io->ctx, fn, &m);
}

long rules_chown(const rules_io* io, const char* fn, const rules_file* f, uid_t uid, gid_t gid) {
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  // As root the change would go through; as ourselves it fails with EPERM
  // unless the ids are our own, and either way the daemon keeps them.
  long r = io->chown(io->ctx, f, uid, gid);
  if (r != 0 && r != -EPERM) return r;
  if ((r = rules_keep_real_owner(io, fn, &st, id))) return r;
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

long rules_acl_follow_mode(const rules_io* io, const char* fn, const struct stat* st,
                           const file_ident& id, mode_t mode) {
  ipc_msg m;
  rules_msg(&m, OP_GETXATTR);
  rules_fill_ident(&m, st, id);
  if (!io->unknown_is_real) m.st.uid = m.st.gid = ID_UNCHANGED;
  size_t len = strlen(ACCESS_ACL);
  set_name(&m, ACCESS_ACL, len);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  mode_t perms;
  bool minimal;
  size_t size = m.xa_len;
  // No ACL (or none we could read): the mode is all there is.
  if (m.xa_code != 0 || size + len + 1 > XA_BUF_SIZE ||
      !rules_acl_mode(m.xa_buf, size, &perms, &minimal))
    return 0;
  unsigned char value[XA_BUF_SIZE];
  memcpy(value, m.xa_buf, size);
  acl_take_mode(value, size, mode);
  rules_msg(&m, OP_SETXATTR);
  rules_fill(&m.st, st);
  if (!io->unknown_is_real) m.st.uid = m.st.gid = ID_UNCHANGED;
  set_name(&m, ACCESS_ACL, len);
  memcpy(m.xa_buf + len + 1, value, size);
  m.xa_len = static_cast<uint32_t>(len + 1 + size);
  msg_set_ident(&m, id);  // the get just checked it: none is needed
  return io->call(io->ctx, fn, &m);
}

// ---- removal ----

long rules_unlink(const rules_io* io, const char* fn, const rules_file* f, int flags) {
  rules_held h;
  bool known = io->hold(io->ctx, f, &h) == 0;
  long r = io->unlink(io->ctx, f, flags);
  if (r != 0 || !known) {
    if (known) io->release(io->ctx, &h);
    return r;
  }
  return forget_if_gone(io, fn, &h);
}

// A rename replaces (and so unlinks) an existing target, unless both names
// are links of one file, when nothing happens.
long rules_rename(const rules_io* io, const char* fn, const rules_file* from,
                  const rules_file* to, unsigned flags) {
  if (flags & RENAME_EXCHANGE) return io->rename(io->ctx, from, to, flags);
  rules_held dst;
  bool held = io->hold(io->ctx, to, &dst) == 0;
  rules_file a{from->dirfd, from->path, AT_SYMLINK_NOFOLLOW};
  struct stat src;
  file_ident src_id;
  bool replaces = held && io->status(io->ctx, &a, &src, &src_id) == 0 &&
                  !(src.st_dev == dst.st.st_dev && src.st_ino == dst.st.st_ino);
  long r = io->rename(io->ctx, from, to, flags);
  if (r != 0 || !replaces) {
    if (held) io->release(io->ctx, &dst);
    return r;
  }
  return forget_if_gone(io, fn, &dst);
}

// ---- extended attributes ----

long rules_getxattr(const rules_io* io, const char* fn, const rules_file* f, const char* name,
                    void* value, size_t size) {
  size_t len;
  if (int e = check_name(name, &len)) return -e;
  if (is_user(name)) {
    long r = io->getxattr(io->ctx, f, name, value, size);
    if (r != -ENODATA) return r;
  }
  ipc_msg m;
  if (long r = prepare(io, f, OP_GETXATTR, &m, name)) return r;
  set_name(&m, name, len);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  if (m.xa_code == XA_ENODATA) return -ENODATA;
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
  if (is_user(name)) {
    long r = io->removexattr(io->ctx, f, name);
    if (r == 0) {
      // A copy from an older database would show again.
      if (prepare(io, f, OP_REMOVEXATTR, &m, name, WRITE) == 0) {
        set_name(&m, name, len);
        if (long c = io->call(io->ctx, fn, &m)) return c;
      }
      return 0;
    }
    if (r != -ENODATA) return r;
  }
  if (long r = prepare(io, f, OP_REMOVEXATTR, &m, name, WRITE)) return r;
  set_name(&m, name, len);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  if (m.xa_code == XA_ENODATA) {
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
  if (is_user(name)) return set_user(io, fn, f, name, value, size, flags);
  // Written so that no size can wrap it: len is at most NAME_MAX_LEN.
  if (size > XA_BUF_SIZE - 1 - len) return -E2BIG;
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
  file_ident id;
  if (long r = prepare(io, f, OP_SETXATTR, &m, name, WRITE, &id)) return r;
  set_name(&m, name, len);
  if (size) memcpy(m.xa_buf + len + 1, value, size);
  m.xa_len = static_cast<uint32_t>(len + 1 + size);
  m.xa_code = flags;
  if (!msg_set_ident(&m, id)) {
    // Too long to carry the identity: a stat request with it goes first and
    // drops an entry that an earlier inode left.
    ipc_msg q;
    rules_msg(&q, OP_STAT);
    q.st = m.st;
    msg_set_ident(&q, id);
    if (long r = io->call(io->ctx, fn, &q)) return r;
  }
  if (long r = io->call(io->ctx, fn, &m)) return r;
  if (m.xa_code == XA_EEXIST) return -EEXIST;
  if (m.xa_code == XA_ENODATA) return -ENODATA;
  if (m.xa_code != 0) return -EIO;
  return 0;
}

// The real file's user. names and the daemon's names (user. ones that the
// real file lacks, from an older database, included).
long rules_listxattr(const rules_io* io, const char* fn, const rules_file* f, char* list,
                     size_t size) {
  char real[REAL_LIST_MAX];
  long rn = io->listxattr(io->ctx, f, real, sizeof real - 1);
  if (rn < 0) {
    if (rn == -ERANGE) return -E2BIG;  // more than we can merge
    if (rn != -ENOTSUP) return rn;
    rn = 0;
  }
  size_t rlen = static_cast<size_t>(rn);
  if (rlen && real[rlen - 1] != '\0') real[rlen++] = '\0';
  ipc_msg m;
  if (long r = prepare(io, f, OP_LISTXATTR, &m)) return r;
  if (long r = io->call(io->ctx, fn, &m)) return r;
  // More names than one reply holds: the list cannot be given whole.
  if (m.xa_code == XA_ERANGE) return -E2BIG;
  if (m.xa_code != 0 || m.xa_len > XA_BUF_SIZE) return -EIO;
  size_t dlen = m.xa_len;
  if (dlen && m.xa_buf[dlen - 1] != '\0') return -EIO;
  size_t mine = pick_names(real, rlen, true, nullptr, 0, nullptr);
  size_t theirs = pick_names(m.xa_buf, dlen, false, nullptr, 0, nullptr);
  size_t old_user = pick_names(m.xa_buf, dlen, true, real, rlen, nullptr);
  size_t total = mine + theirs + old_user;
  if (size == 0) return static_cast<long>(total);
  if (size < total) return -ERANGE;
  if (!list && total) return -EFAULT;
  size_t n = pick_names(real, rlen, true, nullptr, 0, list);
  n += pick_names(m.xa_buf, dlen, true, real, rlen, list + n);
  pick_names(m.xa_buf, dlen, false, nullptr, 0, list + n);
  return static_cast<long>(total);
}

// ---- identity ----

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

void rules_from_statx(const struct statx* x, struct stat* st, file_ident* id) {
  if (id) {
    *id = file_ident{};
    if (x->stx_mask & STATX_BTIME)
      *id = file_ident{x->stx_btime.tv_sec, x->stx_btime.tv_nsec, IDENT_PRESENT};
  }
  memset(st, 0, sizeof *st);
  st->st_dev = makedev(x->stx_dev_major, x->stx_dev_minor);
  st->st_ino = x->stx_ino;
  st->st_nlink = x->stx_nlink;
  st->st_mode = x->stx_mode;
  st->st_uid = x->stx_uid;
  st->st_gid = x->stx_gid;
  st->st_rdev = makedev(x->stx_rdev_major, x->stx_rdev_minor);
  st->st_size = static_cast<off_t>(x->stx_size);
  st->st_blksize = x->stx_blksize;
  st->st_blocks = static_cast<blkcnt_t>(x->stx_blocks);
  st->st_atim.tv_sec = x->stx_atime.tv_sec;
  st->st_atim.tv_nsec = x->stx_atime.tv_nsec;
  st->st_mtim.tv_sec = x->stx_mtime.tv_sec;
  st->st_mtim.tv_nsec = x->stx_mtime.tv_nsec;
  st->st_ctim.tv_sec = x->stx_ctime.tv_sec;
  st->st_ctim.tv_nsec = x->stx_ctime.tv_nsec;
}

// ---- new files ----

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

long rules_acl_default_of(const rules_io* io, const char* fn, const struct stat* dir,
                          const file_ident& id, rules_inherited_acl* a) {
  a->present = false;
  if (!S_ISDIR(dir->st_mode)) return 0;
  ipc_msg m;
  rules_msg(&m, OP_GETXATTR);
  rules_fill_ident(&m, dir, id);
  if (!io->unknown_is_real) m.st.uid = m.st.gid = ID_UNCHANGED;
  const char* name = "system.posix_acl_default";
  set_name(&m, name, strlen(name));
  if (long r = io->call(io->ctx, fn, &m)) return r;
  mode_t perms;
  bool minimal;
  if (m.xa_code != 0 || m.xa_len > sizeof a->dflt ||
      !rules_acl_mode(m.xa_buf, m.xa_len, &perms, &minimal))
    return 0;
  a->size = m.xa_len;
  memcpy(a->dflt, m.xa_buf, a->size);
  a->present = true;
  return 0;
}

mode_t rules_acl_masq(rules_inherited_acl* a, mode_t mode) {
  // As the kernel's posix_acl_create: the asked mode and the default ACL
  // narrow each other, the umask plays no part.
  memcpy(a->access, a->dflt, a->size);
  unsigned char* p = a->access;
  unsigned char* group_obj = nullptr;
  unsigned char* mask_obj = nullptr;
  bool equiv = true;
  for (size_t off = 4; off < a->size; off += 8) {
    uint16_t tag, perm;
    memcpy(&tag, p + off, 2);
    memcpy(&perm, p + off + 2, 2);
    switch (tag) {
      case ACL_USER_OBJ:
        perm &= (mode >> 6) | ~07;
        mode &= (perm << 6) | ~0700;
        break;
      case ACL_OTHER:
        perm &= mode | ~07;
        mode &= perm | ~07;
        break;
      case ACL_GROUP_OBJ: group_obj = p + off; continue;
      case ACL_MASK: mask_obj = p + off; equiv = false; continue;
      default: equiv = false; continue;
    }
    memcpy(p + off + 2, &perm, 2);
  }
  unsigned char* g = mask_obj ? mask_obj : group_obj;
  if (g) {
    uint16_t perm;
    memcpy(&perm, g + 2, 2);
    perm &= (mode >> 3) | ~07;
    mode &= (perm << 3) | ~070;
    memcpy(g + 2, &perm, 2);
  }
  a->access_needed = !equiv;
  return mode;
}

long rules_acl_give(const rules_io* io, const char* fn, const struct stat* st,
                    const rules_inherited_acl* a) {
  for (int i = 0; i < 2; ++i) {
    bool access = i == 0;
    if (access ? !a->access_needed : !S_ISDIR(st->st_mode)) continue;
    const char* name = access ? ACCESS_ACL : "system.posix_acl_default";
    size_t len = strlen(name);
    ipc_msg m;
    rules_msg(&m, OP_SETXATTR);
    rules_fill(&m.st, st);
    if (!io->unknown_is_real) m.st.uid = m.st.gid = ID_UNCHANGED;
    set_name(&m, name, len);
    memcpy(m.xa_buf + len + 1, access ? a->access : a->dflt, a->size);
    m.xa_len = static_cast<uint32_t>(len + 1 + a->size);
    if (long r = io->call(io->ctx, fn, &m)) return r;
  }
  return 0;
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

}  // namespace

long rules_created_owned(const rules_io* io, const char* fn, const struct stat* st,
                         const file_ident& id, int dirfd, const char* path, mode_t perms,
                         mode_t asked) {
  uint32_t uid, gid;
  io->fs_ids(io->ctx, &uid, &gid);
  mode_t mode = (st->st_mode & S_IFMT) | (perms & 07777);
  rules_inherited_acl acl;
  acl.present = false;
  if (path) {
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
  if (shows_right && !acl.present) return rules_created(io, fn, st, id, nullptr);
  stat_rec rec;
  rules_fill(&rec, st);
  rec.uid = uid;
  rec.gid = gid;
  rec.mode = mode;
  if (long r = rules_created(io, fn, st, id, &rec)) return r;
  return acl.present ? rules_acl_give(io, fn, st, &acl) : 0;
}
