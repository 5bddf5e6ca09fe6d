// SPDX-License-Identifier: GPL-2.0-or-later
// Directory listings: an entry's file type comes from the file system, but a
// recorded file may have another one (a device node is really an empty
// regular file). Programs that trust d_type (find -type c, os.scandir) must
// see the recorded type. Only the read table is asked: a listing never
// waits for a round trip per entry, and where the table cannot answer the
// real type stands.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload/tarnwick.h"

TW_DECLARE_REAL(readdir);
TW_DECLARE_REAL(readdir64);
TW_DECLARE_REAL(closedir);

static_assert(sizeof(struct dirent) == sizeof(struct dirent64));
static_assert(offsetof(struct dirent, d_type) == offsetof(struct dirent64, d_type));

namespace {

// The device of the directory last listed on this thread. A closedir
// anywhere invalidates every thread's entry, since a new stream may reuse
// the address and the descriptor.
unsigned closed_count;
struct dir_cache {
  const DIR* dir;
  int fd;
  unsigned generation;
  uint64_t dev;
};
__thread dir_cache cache __attribute__((tls_model("initial-exec")));

bool dir_device(DIR* d, uint64_t* dev) {
  unsigned g = __atomic_load_n(&closed_count, __ATOMIC_ACQUIRE);
  int fd = dirfd(d);
  if (fd < 0) return false;
  if (cache.dir != d || cache.fd != fd || cache.generation != g) {
    struct stat st;
    if (tw_sys_fstat(fd, &st) != 0) return false;
    cache = dir_cache{d, fd, g, st.st_dev};
  }
  *dev = cache.dev;
  return true;
}

void fix_type(DIR* d, struct dirent* e) {
  if (!e || e->d_type == DT_UNKNOWN) return;
  int saved = errno;
  uint64_t dev;
  if (!dir_device(d, &dev)) {
    errno = saved;
    return;
  }
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  m.st.dev = dev;
  m.st.ino = e->d_ino;
  uint32_t real_type = DTTOIF(e->d_type);
  m.st.mode = real_type;
  if (!tw_table_query("readdir", &m) || (m.st.mode & S_IFMT) == real_type ||
      (m.st.mode & S_IFMT) == 0) {
    errno = saved;
    return;
  }
  // Another type than the file's own: only the record of this very inode
  // may say so, not one left by a removed file whose number it took. That
  // costs a status call, but only for the entries whose type would change.
  struct stat st;
  file_ident id;
  if (tw_status(dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW, &st, &id) == 0 &&
      st.st_ino == e->d_ino && st.st_dev == dev) {
    ipc_msg q;
    rules_msg(&q, OP_STAT);
    rules_fill_ident(&q, &st, id);
    if (tw_table_query("readdir", &q) && (q.st.mode & S_IFMT) != (st.st_mode & S_IFMT) &&
        (q.st.mode & S_IFMT) != 0)
      e->d_type = static_cast<unsigned char>(IFTODT(q.st.mode));
  }
  errno = saved;
}

}  // namespace

TW_EXPORT struct dirent* readdir(DIR* d) {
  struct dirent* e = REAL(readdir)(d);
  if (e && tw_active()) fix_type(d, e);
  return e;
}

TW_EXPORT struct dirent64* readdir64(DIR* d) {
  struct dirent64* e = REAL(readdir64)(d);
  if (e && tw_active()) fix_type(d, reinterpret_cast<struct dirent*>(e));
  return e;
}

TW_EXPORT int closedir(DIR* d) {
  __atomic_add_fetch(&closed_count, 1, __ATOMIC_ACQ_REL);
  return REAL(closedir)(d);
}
