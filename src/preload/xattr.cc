// Extended attributes with the Linux calls' semantics. The privileged name
// spaces (trusted., security., the POSIX ACLs) live in the daemon only, never
// on the real file; user. attributes are the real user's own and stay on the
// real file, as the kernel keeps them. The daemon's record holds name, NUL and value
// in XA_BUF_SIZE bytes, so longer requests fail here with a clear error.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/xattr.h>

#include "preload/tarnwick.h"

TW_DECLARE_REAL(setxattr);
TW_DECLARE_REAL(lsetxattr);
TW_DECLARE_REAL(fsetxattr);
TW_DECLARE_REAL(getxattr);
TW_DECLARE_REAL(lgetxattr);
TW_DECLARE_REAL(fgetxattr);
TW_DECLARE_REAL(listxattr);
TW_DECLARE_REAL(llistxattr);
TW_DECLARE_REAL(flistxattr);
TW_DECLARE_REAL(removexattr);
TW_DECLARE_REAL(lremovexattr);
TW_DECLARE_REAL(fremovexattr);

namespace {

constexpr size_t NAME_MAX_LEN = 255;  // XATTR_NAME_MAX
static_assert(NAME_MAX_LEN + 1 < XA_BUF_SIZE, "a name and its NUL fit the record");
constexpr int32_t DAEMON_EEXIST = 17;
constexpr int32_t DAEMON_ERANGE = 34;
constexpr int32_t DAEMON_ENODATA = 61;

enum how { FOLLOW, NOFOLLOW, BY_FD };

// The status that names the file; the lookup's own error (ENOENT...) when
// there is no such file.
int status_of(how h, const char* path, int fd, struct stat* st, file_ident* id) {
  if (h == BY_FD) return tw_status(fd, nullptr, 0, st, id);
  return tw_status(AT_FDCWD, path, h == NOFOLLOW ? AT_SYMLINK_NOFOLLOW : 0, st, id);
}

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

ssize_t real_get(how h, const char* path, int fd, const char* name, void* value, size_t size) {
  if (h == BY_FD) return REAL(fgetxattr)(fd, name, value, size);
  if (h == NOFOLLOW) return REAL(lgetxattr)(path, name, value, size);
  return REAL(getxattr)(path, name, value, size);
}

int real_set(how h, const char* path, int fd, const char* name, const void* value, size_t size,
             int flags) {
  if (h == BY_FD) return REAL(fsetxattr)(fd, name, value, size, flags);
  if (h == NOFOLLOW) return REAL(lsetxattr)(path, name, value, size, flags);
  return REAL(setxattr)(path, name, value, size, flags);
}

int real_remove(how h, const char* path, int fd, const char* name) {
  if (h == BY_FD) return REAL(fremovexattr)(fd, name);
  if (h == NOFOLLOW) return REAL(lremovexattr)(path, name);
  return REAL(removexattr)(path, name);
}

ssize_t real_list(how h, const char* path, int fd, char* list, size_t size) {
  if (h == BY_FD) return REAL(flistxattr)(fd, list, size);
  if (h == NOFOLLOW) return REAL(llistxattr)(path, list, size);
  return REAL(listxattr)(path, list, size);
}

enum access { READ, WRITE };

// A request naming the file: the key of its status, with the real mode,
// rdev and link count for an entry that a set creates. The owner is -1, which
// the daemon stores as root, as stat already shows an unrecorded file.
// `name`, when given, is checked as the kernel does: user. attributes exist
// only on regular files and directories. The identity goes to the tail of
// xa_buf, which names never reach; a set puts it there itself once its
// length is known (send_set).
int prepare(how h, const char* path, int fd, uint32_t op, ipc_msg* m, const char* name = nullptr,
            access a = READ, file_ident* id_out = nullptr) {
  struct stat st;
  file_ident id;
  if (status_of(h, path, fd, &st, &id) != 0) return -1;
  if (name && strncmp(name, "user.", 5) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return tw_errno(a == WRITE ? EPERM : ENODATA);
  tw_msg(m, op);
  tw_fill(&m->st, &st);
  if (op != OP_SETXATTR) msg_set_ident(m, id);
  if (id_out) *id_out = id;
  if (!tw_unknown_is_real()) m->st.uid = m->st.gid = static_cast<uint32_t>(-1);
  return 0;
}

int set_name(ipc_msg* m, const char* name, size_t len) {
  memcpy(m->xa_buf, name, len);
  m->xa_buf[len] = '\0';
  m->xa_len = static_cast<uint32_t>(len + 1);
  return 0;
}

ssize_t do_get(const char* fn, how h, const char* path, int fd, const char* name, void* value,
               size_t size) {
  int saved = errno;
  size_t len;
  if (int e = check_name(name, &len)) return tw_errno(e);
  if (is_user(name)) {
    ssize_t r = real_get(h, path, fd, name, value, size);
    if (r >= 0 || errno != ENODATA) return r;
    errno = saved;
  }
  ipc_msg m;
  if (prepare(h, path, fd, OP_GETXATTR, &m, name) != 0) return -1;
  set_name(&m, name, len);
  if (tw_call(fn, &m) != 0) return -1;
  if (m.xa_code == DAEMON_ENODATA) return tw_errno(ENODATA);
  if (m.xa_code != 0 || m.xa_len > XA_BUF_SIZE) return tw_errno(EIO);
  if (size == 0) {
    errno = saved;
    return m.xa_len;
  }
  if (size < m.xa_len) return tw_errno(ERANGE);
  if (!value) return tw_errno(EFAULT);
  memcpy(value, m.xa_buf, m.xa_len);
  errno = saved;
  return m.xa_len;
}

// The access ACL and the mode are one thing to the kernel: setting the ACL
// sets the permission bits from its owner, group (or mask) and other
// entries, and an ACL that says no more than the mode is not kept at all.
// cp -a and tar copy modes this way.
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

int set_access_acl(const char* fn, how h, const char* path, int fd, const void* value,
                   size_t size, bool* keep) {
  mode_t perms;
  bool minimal;
  if (!acl_mode(value, size, &perms, &minimal)) return tw_errno(EINVAL);
  struct stat st;
  file_ident id;
  if (status_of(h, path, fd, &st, &id) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return tw_errno(EOPNOTSUPP);
  // The recorded mode's special bits stay: ask the daemon for them.
  ipc_msg m;
  tw_msg(&m, OP_STAT);
  tw_fill_ident(&m, &st, id);
  if (tw_call(fn, &m) != 0) return -1;
  mode_t mode = (m.st.mode & 07000) | perms;
  mode_t real_mode = tw_real_perms(st.st_mode, mode);
  long r = h == BY_FD ? syscall(SYS_fchmod, fd, real_mode)
                      : syscall(SYS_fchmodat, AT_FDCWD, path, real_mode);
  if (r != 0 && errno != EPERM) return -1;
  if (tw_record_mode(fn, &st, mode, id) != 0) return -1;
  *keep = !minimal;
  return 0;
}

int do_remove(const char* fn, how h, const char* path, int fd, const char* name);

// Gives an ACL (`size` bytes at `p`, already checked by acl_mode) the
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
int set_user(const char* fn, how h, const char* path, int fd, const char* name, const void* value,
             size_t size, int flags) {
  struct stat st;
  file_ident id;
  if (status_of(h, path, fd, &st, &id) != 0) return -1;
  if (S_ISREG(st.st_mode)) {
    if (tw_view(fn, &st, id) != 0) return -1;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return tw_errno(EPERM);
  }
  return real_set(h, path, fd, name, value, size, flags);
}

int do_set(const char* fn, how h, const char* path, int fd, const char* name, const void* value,
           size_t size, int flags) {
  int saved = errno;
  size_t len;
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return tw_errno(EINVAL);
  if (int e = check_name(name, &len)) return tw_errno(e);
  if (size > 0 && !value) return tw_errno(EFAULT);
  if (is_user(name)) return set_user(fn, h, path, fd, name, value, size, flags);
  // Written so that no size can wrap it: len is at most NAME_MAX_LEN.
  if (size > XA_BUF_SIZE - 1 - len) return tw_errno(E2BIG);
  if (flags == (XATTR_CREATE | XATTR_REPLACE)) {
    // Both conditions: the kernel fails either way; the daemon would take
    // this as neither, so ask which failure applies.
    ssize_t r = do_get(fn, h, path, fd, name, nullptr, 0);
    if (r >= 0) return tw_errno(EEXIST);
    return -1;  // ENODATA, or the daemon's failure
  }
  if (strcmp(name, ACCESS_ACL) == 0) {
    bool keep;
    if (set_access_acl(fn, h, path, fd, value, size, &keep) != 0) return -1;
    if (!keep) {
      // The mode says it all; an older full ACL goes.
      if (do_remove(fn, h, path, fd, name) != 0 && errno != ENODATA) return -1;
      errno = saved;
      return 0;
    }
  }
  ipc_msg m;
  file_ident id;
  if (prepare(h, path, fd, OP_SETXATTR, &m, name, WRITE, &id) != 0) return -1;
  set_name(&m, name, len);
  if (size) memcpy(m.xa_buf + len + 1, value, size);
  m.xa_len = static_cast<uint32_t>(len + 1 + size);
  m.xa_code = flags;
  if (!msg_set_ident(&m, id)) {
    // Too long to carry the identity: a stat request with it goes first and
    // drops an entry that an earlier inode left.
    ipc_msg q;
    tw_msg(&q, OP_STAT);
    q.st = m.st;
    msg_set_ident(&q, id);
    if (tw_call(fn, &q) != 0) return -1;
  }
  if (tw_call(fn, &m) != 0) return -1;
  if (m.xa_code == DAEMON_EEXIST) return tw_errno(EEXIST);
  if (m.xa_code == DAEMON_ENODATA) return tw_errno(ENODATA);
  if (m.xa_code != 0) return tw_errno(EIO);
  errno = saved;
  return 0;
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

// The real file's user. names and the daemon's names (user. ones that the
// real file lacks, from an older database, included).
ssize_t do_list(const char* fn, how h, const char* path, int fd, char* list, size_t size) {
  int saved = errno;
  char real[REAL_LIST_MAX];
  ssize_t rn = real_list(h, path, fd, real, sizeof real - 1);
  if (rn < 0) {
    if (errno == ERANGE) return tw_errno(E2BIG);  // more than we can merge
    if (errno != ENOTSUP) return -1;
    rn = 0;
  }
  size_t rlen = static_cast<size_t>(rn);
  if (rlen && real[rlen - 1] != '\0') real[rlen++] = '\0';
  ipc_msg m;
  if (prepare(h, path, fd, OP_LISTXATTR, &m) != 0) return -1;
  if (tw_call(fn, &m) != 0) return -1;
  // More names than one reply holds: the list cannot be given whole.
  if (m.xa_code == DAEMON_ERANGE) return tw_errno(E2BIG);
  if (m.xa_code != 0 || m.xa_len > XA_BUF_SIZE) return tw_errno(EIO);
  size_t dlen = m.xa_len;
  if (dlen && m.xa_buf[dlen - 1] != '\0') return tw_errno(EIO);
  size_t mine = pick_names(real, rlen, true, nullptr, 0, nullptr);
  size_t theirs = pick_names(m.xa_buf, dlen, false, nullptr, 0, nullptr);
  size_t old_user = pick_names(m.xa_buf, dlen, true, real, rlen, nullptr);
  size_t total = mine + theirs + old_user;
  if (size == 0) {
    errno = saved;
    return static_cast<ssize_t>(total);
  }
  if (size < total) return tw_errno(ERANGE);
  if (!list && total) return tw_errno(EFAULT);
  size_t n = pick_names(real, rlen, true, nullptr, 0, list);
  n += pick_names(m.xa_buf, dlen, true, real, rlen, list + n);
  pick_names(m.xa_buf, dlen, false, nullptr, 0, list + n);
  errno = saved;
  return static_cast<ssize_t>(total);
}

int do_remove(const char* fn, how h, const char* path, int fd, const char* name) {
  int saved = errno;
  size_t len;
  if (int e = check_name(name, &len)) return tw_errno(e);
  if (is_user(name)) {
    if (real_remove(h, path, fd, name) == 0) {
      // A copy from an older database would show again.
      ipc_msg m;
      if (prepare(h, path, fd, OP_REMOVEXATTR, &m, name, WRITE) == 0) {
        set_name(&m, name, len);
        if (tw_call(fn, &m) != 0) return -1;
      }
      errno = saved;
      return 0;
    }
    if (errno != ENODATA) return -1;
    errno = saved;
  }
  ipc_msg m;
  if (prepare(h, path, fd, OP_REMOVEXATTR, &m, name, WRITE) != 0) return -1;
  set_name(&m, name, len);
  if (tw_call(fn, &m) != 0) return -1;
  if (m.xa_code == DAEMON_ENODATA) {
    // An ACL that is not there is the mode alone: removing it is no error.
    if (strncmp(name, "system.posix_acl_", 17) != 0) return tw_errno(ENODATA);
  } else if (m.xa_code != 0) {
    return tw_errno(EIO);
  }
  errno = saved;
  return 0;
}

}  // namespace

int tw_acl_default_of(const char* fn, const struct stat* dir, const file_ident& id,
                      inherited_acl* a) {
  a->present = false;
  if (!S_ISDIR(dir->st_mode)) return 0;
  ipc_msg m;
  tw_msg(&m, OP_GETXATTR);
  tw_fill_ident(&m, dir, id);
  if (!tw_unknown_is_real()) m.st.uid = m.st.gid = static_cast<uint32_t>(-1);
  const char* name = "system.posix_acl_default";
  set_name(&m, name, strlen(name));
  if (tw_call(fn, &m) != 0) return -1;
  mode_t perms;
  bool minimal;
  if (m.xa_code != 0 || m.xa_len > sizeof a->dflt || !acl_mode(m.xa_buf, m.xa_len, &perms, &minimal))
    return 0;
  a->size = m.xa_len;
  memcpy(a->dflt, m.xa_buf, a->size);
  a->present = true;
  return 0;
}

mode_t tw_acl_masq(inherited_acl* a, mode_t mode) {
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

int tw_acl_give(const char* fn, const struct stat* st, const inherited_acl* a) {
  for (int i = 0; i < 2; ++i) {
    bool access = i == 0;
    if (access ? !a->access_needed : !S_ISDIR(st->st_mode)) continue;
    const char* name = access ? ACCESS_ACL : "system.posix_acl_default";
    size_t len = strlen(name);
    ipc_msg m;
    tw_msg(&m, OP_SETXATTR);
    tw_fill(&m.st, st);
    if (!tw_unknown_is_real()) m.st.uid = m.st.gid = static_cast<uint32_t>(-1);
    set_name(&m, name, len);
    memcpy(m.xa_buf + len + 1, access ? a->access : a->dflt, a->size);
    m.xa_len = static_cast<uint32_t>(len + 1 + a->size);
    if (tw_call(fn, &m) != 0) return -1;
  }
  return 0;
}

int tw_acl_follow_mode(const char* fn, const struct stat* st, const file_ident& id, mode_t mode) {
  ipc_msg m;
  tw_msg(&m, OP_GETXATTR);
  tw_fill_ident(&m, st, id);
  if (!tw_unknown_is_real()) m.st.uid = m.st.gid = static_cast<uint32_t>(-1);
  size_t len = strlen(ACCESS_ACL);
  set_name(&m, ACCESS_ACL, len);
  if (tw_call(fn, &m) != 0) return -1;
  mode_t perms;
  bool minimal;
  size_t size = m.xa_len;
  // No ACL (or none we could read): the mode is all there is.
  if (m.xa_code != 0 || size + len + 1 > XA_BUF_SIZE || !acl_mode(m.xa_buf, size, &perms, &minimal))
    return 0;
  unsigned char value[XA_BUF_SIZE];
  memcpy(value, m.xa_buf, size);
  acl_take_mode(value, size, mode);
  tw_msg(&m, OP_SETXATTR);
  tw_fill(&m.st, st);
  if (!tw_unknown_is_real()) m.st.uid = m.st.gid = static_cast<uint32_t>(-1);
  set_name(&m, ACCESS_ACL, len);
  memcpy(m.xa_buf + len + 1, value, size);
  m.xa_len = static_cast<uint32_t>(len + 1 + size);
  msg_set_ident(&m, id);  // the get just checked it: none is needed
  if (tw_call(fn, &m) != 0) return -1;
  return 0;
}

TW_EXPORT int setxattr(const char* path, const char* name, const void* value, size_t size,
                       int flags) {
  if (!tw_active()) return REAL(setxattr)(path, name, value, size, flags);
  return do_set("setxattr", FOLLOW, path, -1, name, value, size, flags);
}

TW_EXPORT int lsetxattr(const char* path, const char* name, const void* value, size_t size,
                        int flags) {
  if (!tw_active()) return REAL(lsetxattr)(path, name, value, size, flags);
  return do_set("lsetxattr", NOFOLLOW, path, -1, name, value, size, flags);
}

TW_EXPORT int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (!tw_active()) return REAL(fsetxattr)(fd, name, value, size, flags);
  return do_set("fsetxattr", BY_FD, nullptr, fd, name, value, size, flags);
}

TW_EXPORT ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  if (!tw_active()) return REAL(getxattr)(path, name, value, size);
  return do_get("getxattr", FOLLOW, path, -1, name, value, size);
}

TW_EXPORT ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  if (!tw_active()) return REAL(lgetxattr)(path, name, value, size);
  return do_get("lgetxattr", NOFOLLOW, path, -1, name, value, size);
}

TW_EXPORT ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (!tw_active()) return REAL(fgetxattr)(fd, name, value, size);
  return do_get("fgetxattr", BY_FD, nullptr, fd, name, value, size);
}

TW_EXPORT ssize_t listxattr(const char* path, char* list, size_t size) {
  if (!tw_active()) return REAL(listxattr)(path, list, size);
  return do_list("listxattr", FOLLOW, path, -1, list, size);
}

TW_EXPORT ssize_t llistxattr(const char* path, char* list, size_t size) {
  if (!tw_active()) return REAL(llistxattr)(path, list, size);
  return do_list("llistxattr", NOFOLLOW, path, -1, list, size);
}

TW_EXPORT ssize_t flistxattr(int fd, char* list, size_t size) {
  if (!tw_active()) return REAL(flistxattr)(fd, list, size);
  return do_list("flistxattr", BY_FD, nullptr, fd, list, size);
}

TW_EXPORT int removexattr(const char* path, const char* name) {
  if (!tw_active()) return REAL(removexattr)(path, name);
  return do_remove("removexattr", FOLLOW, path, -1, name);
}

TW_EXPORT int lremovexattr(const char* path, const char* name) {
  if (!tw_active()) return REAL(lremovexattr)(path, name);
  return do_remove("lremovexattr", NOFOLLOW, path, -1, name);
}

TW_EXPORT int fremovexattr(int fd, const char* name) {
  if (!tw_active()) return REAL(fremovexattr)(fd, name);
  return do_remove("fremovexattr", BY_FD, nullptr, fd, name);
}
