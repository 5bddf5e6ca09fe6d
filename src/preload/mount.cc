// SPDX-License-Identifier: GPL-2.0-or-later
// mount. In the run's user namespace the kernel makes the mounts it allows
// an unprivileged namespace; a file system given an owner (uid=, gid=, as
// devpts and tmpfs take them) that the namespace does not map fails with
// EINVAL, where root would mount it. It is then mounted as the namespace's
// root's, the options that name those ids left out.
//
// A new sysfs the kernel makes only for the owner of the caller's network
// namespace, which the run keeps the host's (a namespace of its own would
// cut it off from the network). Root's sysfs there shows the host's, and so
// does ours: the run's view of the host's /sys, bound read-only with all
// that is mounted below it, where the kernel refuses a new one. Its umount
// takes the whole tree, as a plain umount takes root's sysfs.
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ipc/environment.h"
#include "preload/mount_options.h"
#include "preload/tarnwick.h"

TW_DECLARE_REAL(mount);
TW_DECLARE_REAL(umount);
TW_DECLARE_REAL(umount2);

namespace {

constexpr long SYSFS_FS_MAGIC = 0x62656572;

bool in_run_namespace() { return tw_active() && !tw_env(ENV_NO_NAMESPACE); }

// Binds the host's /sys at `target`, read-only and with the caller's
// nosuid, nodev and noexec. Inside a chroot the host's is the run's first
// process's (its /proc is the run's PID namespace's); without it, the
// caller's own /sys.
int bind_host_sys(const char* target, unsigned long flags) {
  static const char* const FROM[] = {"/proc/1/root/sys", "/sys"};
  int tree = -1;
  for (const char* from : FROM) {
    tree = static_cast<int>(
        syscall(SYS_open_tree, AT_FDCWD, from, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (tree >= 0) break;
  }
  if (tree < 0) return -1;
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (flags & MS_NOSUID) attr.attr_set |= MOUNT_ATTR_NOSUID;
  if (flags & MS_NODEV) attr.attr_set |= MOUNT_ATTR_NODEV;
  if (flags & MS_NOEXEC) attr.attr_set |= MOUNT_ATTR_NOEXEC;
  int r = static_cast<int>(
      syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr));
  if (r == 0) r = static_cast<int>(syscall(SYS_move_mount, tree, "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH));
  int e = errno;
  close(tree);
  errno = e;
  return r;
}

// The mount id of what `path` names, or -1. Made with the run's cookie, which
// the filter lets through: the call needs no answer of the supervisor's.
int64_t mount_id_of(const char* path) {
  struct statx sx;
  if (syscall(SYS_statx, AT_FDCWD, path, 0, STATX_MNT_ID, &sx, tw_cookie) != 0 || !(sx.stx_mask & STATX_MNT_ID))
    return -1;
  return static_cast<int64_t>(sx.stx_mnt_id);
}

// The mount id of the host's /sys as the run sees it: its first process's,
// which no chroot moved; without that, the caller's.
int64_t host_sys_id() {
  int64_t id = mount_id_of("/proc/1/root/sys");
  return id >= 0 ? id : mount_id_of("/sys");
}

bool is_sysfs(const char* path) {
  struct statfs fs;
  return statfs(path, &fs) == 0 && fs.f_type == SYSFS_FS_MAGIC;
}

// Whether `target` is a mount the kernel keeps locked below a bound copy of
// the host's sysfs: one of those mounted on the host's /sys below it (and
// below them: cgroup controllers), which the run may not take apart, but
// only unmount with the copy.
bool locked_below_bound_sys(const char* target) {
  char up[PATH_MAX];
  size_t len = strnlen(target, PATH_MAX);
  if (len == 0 || len >= PATH_MAX) return false;
  memcpy(up, target, len + 1);
  for (int depth = 0; depth < 8; ++depth) {
    char* slash = strrchr(up, '/');
    if (!slash || slash == up) return false;
    *slash = '\0';
    if (is_sysfs(up)) {
      int64_t id = mount_id_of(up);
      return id >= 0 && id != host_sys_id();
    }
  }
  return false;
}

// A busy umount of a sysfs in the run: the bound copy has mounts below it,
// which root's sysfs has not; it goes as a whole. A recursive umount, which
// takes those first, finds them locked: they go with the copy.
int umount_sys_tree(const char* target, int flags, int r) {
  if (r == 0 || (flags & (MNT_DETACH | MNT_EXPIRE)) || !target || !in_run_namespace()) return r;
  int e = errno;
  if (e == EBUSY && is_sysfs(target) && mount_id_of(target) != host_sys_id())
    return REAL(umount2)(target, flags | MNT_DETACH);
  if (e == EINVAL && locked_below_bound_sys(target)) return 0;
  errno = e;
  return r;
}

}  // namespace

TW_EXPORT int mount(const char* source, const char* target, const char* type,
                    unsigned long flags, const void* data) {
  int r = REAL(mount)(source, target, type, flags, data);
  if (r == 0 || !in_run_namespace()) return r;
  // Flags that change an existing mount carry no file system's options.
  if (flags & (MS_REMOUNT | MS_BIND | MS_MOVE | MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
    return r;
  if (errno == EPERM && type && strcmp(type, "sysfs") == 0 && target) {
    if (bind_host_sys(target, flags) == 0) return 0;
    errno = EPERM;
    return r;
  }
  if (errno != EINVAL || !data) return r;
  const char* text = static_cast<const char*>(data);
  size_t len = strnlen(text, 4096);
  if (len >= 4096) return r;
  char fewer[4096];
  if (!tw_mount_options_without_ids(text, fewer, sizeof fewer)) {
    errno = EINVAL;
    return r;
  }
  return REAL(mount)(source, target, type, flags, fewer);
}

TW_EXPORT int umount(const char* target) { return umount_sys_tree(target, 0, REAL(umount)(target)); }

TW_EXPORT int umount2(const char* target, int flags) {
  return umount_sys_tree(target, flags, REAL(umount2)(target, flags));
}
