// SPDX-License-Identifier: GPL-2.0-or-later
// Mount options without the uid=/gid= options that name an id the run's
// namespace does not map, which would make the kernel refuse the mount.
#include "preload/mount_options.h"

#include <string.h>

namespace {

bool is_id_option(const char* opt, size_t len) {
  static const char* const names[] = {"uid=", "gid="};
  for (const char* name : names) {
    size_t n = strlen(name);
    if (len > n && strncmp(opt, name, n) == 0) {
      // Compares characters, not a number: uid=00 is kept, uid=1000 dropped.
      for (size_t i = n; i < len; ++i)
        if (opt[i] != '0') return true;
      return false;
    }
  }
  return false;
}

}  // namespace

bool tw_mount_options_without_ids(const char* data, char* out, size_t room) {
  if (room == 0) return false;
  bool dropped = false;
  size_t n = 0;
  for (const char* p = data; *p;) {
    size_t k = strcspn(p, ",");
    if (is_id_option(p, k)) {
      dropped = true;
    } else if (k) {
      // Counts separator, piece and final NUL: with n = 4 and k = 5, room must be at least 11.
      if (n + (n ? 1 : 0) + k + 1 > room) return false;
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
