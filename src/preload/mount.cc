// mount. In the run's user namespace the kernel makes the mounts it allows
// an unprivileged namespace; a file system given an owner (uid=, gid=, as
// devpts and tmpfs take them) that the namespace does not map fails with
// EINVAL, where root would mount it. It is then mounted as the namespace's
// root's, the options that name those ids left out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include "ipc/environment.h"
#include "preload/tarnwick.h"

TW_DECLARE_REAL(mount);

namespace {

bool is_id_option(const char* opt, size_t len) {
  static const char* const names[] = {"uid=", "gid="};
  for (const char* name : names) {
    size_t n = strlen(name);
    if (len > n && strncmp(opt, name, n) == 0) {
      // 0 is the one id the namespace maps.
      for (size_t i = n; i < len; ++i)
        if (opt[i] != '0') return true;
      return false;
    }
  }
  return false;
}

// `data` without the id options; false when it has none.
bool without_ids(const char* data, char* out, size_t room) {
  bool dropped = false;
  size_t n = 0;
  for (const char* p = data; *p;) {
    size_t k = strcspn(p, ",");
    if (is_id_option(p, k)) {
      dropped = true;
    } else if (k) {
      if (n + k + 2 > room) return false;
      if (n) out[n++] = ',';
      memcpy(out + n, p, k);
      n += k;
    }
    p += k;
    if (*p) ++p;
  }
  out[n] = '\0';
  return dropped;
}

}  // namespace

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
  if (!without_ids(text, fewer, sizeof fewer)) {
    errno = EINVAL;
    return r;
  }
  return REAL(mount)(source, target, type, flags, fewer);
}
