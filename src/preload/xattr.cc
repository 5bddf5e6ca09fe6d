// Extended attributes live in the daemon only, never on the real file, with
// the Linux calls' semantics. The daemon's record holds name, NUL and value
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
int status_of(how h, const char* path, int fd, struct stat* st) {
  if (h == BY_FD) return tw_sys_fstat(fd, st);
  return tw_sys_fstatat(AT_FDCWD, path, st, h == NOFOLLOW ? AT_SYMLINK_NOFOLLOW : 0);
}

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

enum access { READ, WRITE };

// A request naming the file: the key of its status, with the real mode,
// rdev and link count for an entry that a set creates. The owner is -1, which
// the daemon stores as root, as stat already shows an unrecorded file.
// `name`, when given, is checked as the kernel does: user. attributes exist
// only on regular files and directories.
int prepare(how h, const char* path, int fd, uint32_t op, ipc_msg* m, const char* name = nullptr,
            access a = READ) {
  struct stat st;
  if (status_of(h, path, fd, &st) != 0) return -1;
  if (name && strncmp(name, "user.", 5) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return tw_errno(a == WRITE ? EPERM : ENODATA);
  tw_msg(m, op);
  tw_fill(&m->st, &st);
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
  if (status_of(h, path, fd, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return tw_errno(EOPNOTSUPP);
  // The recorded mode's special bits stay: ask the daemon for them.
  ipc_msg m;
  tw_msg(&m, OP_STAT);
  tw_fill(&m.st, &st);
  if (tw_call(fn, &m) != 0) return -1;
  mode_t mode = (m.st.mode & 07000) | perms;
  mode_t real_mode = tw_real_perms(st.st_mode, mode);
  long r = h == BY_FD ? syscall(SYS_fchmod, fd, real_mode)
                      : syscall(SYS_fchmodat, AT_FDCWD, path, real_mode);
  if (r != 0 && errno != EPERM) return -1;
  if (tw_record_mode(fn, &st, mode) != 0) return -1;
  *keep = !minimal;
  return 0;
}

int do_remove(const char* fn, how h, const char* path, int fd, const char* name);

int do_set(const char* fn, how h, const char* path, int fd, const char* name, const void* value,
           size_t size, int flags) {
  int saved = errno;
  size_t len;
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return tw_errno(EINVAL);
  if (int e = check_name(name, &len)) return tw_errno(e);
  if (size > 0 && !value) return tw_errno(EFAULT);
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
  if (prepare(h, path, fd, OP_SETXATTR, &m, name, WRITE) != 0) return -1;
  set_name(&m, name, len);
  if (size) memcpy(m.xa_buf + len + 1, value, size);
  m.xa_len = static_cast<uint32_t>(len + 1 + size);
  m.xa_code = flags;
  if (tw_call(fn, &m) != 0) return -1;
  if (m.xa_code == DAEMON_EEXIST) return tw_errno(EEXIST);
  if (m.xa_code == DAEMON_ENODATA) return tw_errno(ENODATA);
  if (m.xa_code != 0) return tw_errno(EIO);
  errno = saved;
  return 0;
}

ssize_t do_list(const char* fn, how h, const char* path, int fd, char* list, size_t size) {
  int saved = errno;
  ipc_msg m;
  if (prepare(h, path, fd, OP_LISTXATTR, &m) != 0) return -1;
  if (tw_call(fn, &m) != 0) return -1;
  // More names than one reply holds: the list cannot be given whole.
  if (m.xa_code == DAEMON_ERANGE) return tw_errno(E2BIG);
  if (m.xa_code != 0 || m.xa_len > XA_BUF_SIZE) return tw_errno(EIO);
  if (size == 0) {
    errno = saved;
    return m.xa_len;
  }
  if (size < m.xa_len) return tw_errno(ERANGE);
  if (!list) return tw_errno(EFAULT);
  memcpy(list, m.xa_buf, m.xa_len);
  errno = saved;
  return m.xa_len;
}

int do_remove(const char* fn, how h, const char* path, int fd, const char* name) {
  int saved = errno;
  size_t len;
  if (int e = check_name(name, &len)) return tw_errno(e);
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
