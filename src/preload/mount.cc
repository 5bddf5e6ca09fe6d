// mount. In the run's user namespace the kernel makes the mounts it allows
// an unprivileged namespace; a file system given an owner (uid=, gid=, as
// devpts and tmpfs take them) that the namespace does not map fails with
// EINVAL, where root would mount it. It is then mounted as the namespace's
// root's, the options that name those ids left out.
#include <string.h>
#include <sys/mount.h>

#include "ipc/environment.h"
#include "preload/mount_options.h"
#include "preload/tarnwick.h"

TW_DECLARE_REAL(mount);

TW_EXPORT int mount(const char* source, const char* target, const char* type,
                    unsigned long flags, const void* data) {
  int r = REAL(mount)(source, target, type, flags, data);
  if (r == 0 || errno != EINVAL || !data || !tw_active() || tw_env(ENV_NO_NAMESPACE)) return r;
  // Flags that change an existing mount carry no file system's options.
  if (flags & (MS_REMOUNT | MS_BIND | MS_MOVE | MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
    return r;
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
