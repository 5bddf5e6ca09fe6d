// SPDX-License-Identifier: GPL-2.0-or-later
// The extended-attribute calls: user. names on the real file, every other
// name space in the daemon, and the access ACL as the mode.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "rules/internal.h"
#include "rules/rules.h"

using rules_internal::ACCESS_ACL;
using rules_internal::set_name;

namespace {

constexpr size_t NAME_MAX_LEN = 255;  // XATTR_NAME_MAX
static_assert(NAME_MAX_LEN + 1 < XA_BUF_SIZE, "a name and its NUL fit the record");
static_assert(XA_SET_CREATE == XATTR_CREATE && XA_SET_REPLACE == XATTR_REPLACE, "the flags cross the wire as they are");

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

// The access ACL and the mode are one thing to the kernel: setting the ACL
// sets the permission bits from its owner, group (or mask) and other
// entries, and an ACL that says no more than the mode is not kept at all.
// cp -a and tar copy modes this way.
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

// A user. attribute on the real file. A device node is an empty regular
// file here, which would take one; the kernel refuses them on devices.
// Whether user. names may be written on f: not on a device node or FIFO,
// which a recorded node made as an empty regular file is to root. 0 or
// -errno.
long user_names_writable(const rules_io* io, const char* fn, const rules_file* f) {
  struct stat st;
  file_ident id;
  if (long r = io->status(io->ctx, f, &st, &id)) return r;
  if (S_ISREG(st.st_mode)) {
    if (long r = rules_merge_stat(io, fn, &st, id)) return r;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -EPERM;
  }
  return 0;
}

long set_user(const rules_io* io, const char* fn, const rules_file* f, const char* name,
              const void* value, size_t size, int flags) {
  if (long r = user_names_writable(io, fn, f)) return r;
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

// The real list is read into a buffer on the stack first, and into one of
// the kernel's largest list (XATTR_LIST_MAX) only when it is longer.
constexpr size_t REAL_LIST_FIRST = 8192;
constexpr size_t REAL_LIST_MAX = 65536;

}  // namespace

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

namespace {

// The removal of the daemon's attribute in *m (a remove request), or none
// where the read table proves that the file has no attribute of that name
// (cp -a removes the access ACL of every file it copies): *m then holds
// the reply that the daemon would have sent.
long remove_kept(const rules_io* io, const char* fn, ipc_msg* m) {
  if (io->table_query) {
    ipc_msg q = *m;
    q.op = OP_GETXATTR;
    if (io->table_query(io->ctx, fn, &q, true) && msg_result(q) == XA_ENODATA) {
      msg_set_result(m, XA_ENODATA);
      m->xa_len = 0;
      m->mtype = REPLY_MTYPE;
      m->origin = 0;
      return 0;
    }
  }
  return io->call(io->ctx, fn, m);
}

}  // namespace

long rules_removexattr(const rules_io* io, const char* fn, const rules_file* f,
                       const char* name) {
  size_t len;
  if (int e = check_name(name, &len)) return -e;
  ipc_msg m;
  if (is_user(name)) {
    if (long r = user_names_writable(io, fn, f)) return r;
    long r = io->removexattr(io->ctx, f, name);
    if (r == 0) {
      // A copy from an older database would show again.
      if (prepare(io, f, OP_REMOVEXATTR, &m, name, WRITE) == 0) {
        set_name(&m, name, len);
        if (long c = remove_kept(io, fn, &m)) return c;
      }
      return 0;
    }
    if (r != -ENODATA) return r;
  }
  if (long r = prepare(io, f, OP_REMOVEXATTR, &m, name, WRITE)) return r;
  set_name(&m, name, len);
  if (long r = remove_kept(io, fn, &m)) return r;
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

namespace {

// Merges the real list (`rn` bytes of `real`, or its error) with the
// daemon's names.
long list_merged(const rules_io* io, const char* fn, const rules_file* f, char* real, long rn,
                 char* list, size_t size);

}  // namespace

// The real file's user. names and the daemon's names (user. ones that the
// real file lacks, from an older database, included).
long rules_listxattr(const rules_io* io, const char* fn, const rules_file* f, char* list,
                     size_t size) {
  char first[REAL_LIST_FIRST];
  char* real = first;
  long rn = io->listxattr(io->ctx, f, first, sizeof first - 1);
  if (rn == -ERANGE) {
    real = static_cast<char*>(malloc(REAL_LIST_MAX + 1));
    if (!real) return -ENOMEM;
    rn = io->listxattr(io->ctx, f, real, REAL_LIST_MAX);
  }
  long r = list_merged(io, fn, f, real, rn, list, size);
  if (real != first) free(real);
  return r;
}

namespace {

long list_merged(const rules_io* io, const char* fn, const rules_file* f, char* real, long rn,
                 char* list, size_t size) {
  if (rn < 0) {
    if (rn == -ERANGE) return -E2BIG;  // more than the kernel lists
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

}  // namespace
