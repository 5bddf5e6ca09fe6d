// The caller: its memory, read and written only while its call waits for
// us, its file names as we can reach them through /proc, and the facts of
// /proc/TID/status.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "supervisor/internal.h"

// Whether the call is still waiting for us: what we read of its memory is
// then what it passed.
bool still_valid(notice* n) {
  if (n->gone) return false;
  uint64_t id = n->req->id;
  if (ioctl(n->sv->listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) n->gone = true;
  return !n->gone;
}

// The caller's memory as /proc/TID/mem, opened once per call and checked
// afterwards to belong to the call that still waits: the descriptor stays
// bound to that address space, so nothing read or written through it can
// reach the program that an exec of another thread puts in its place.
int mem_of(notice* n) {
  if (n->mem >= 0) return n->mem;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/mem", n->tid);
  n->mem = open(path, O_RDWR | O_CLOEXEC);
  if (n->mem >= 0 && !still_valid(n)) {
    close(n->mem);
    n->mem = -1;
  }
  return n->mem;
}

void release_mem(notice* n) {
  if (n->mem >= 0) close(n->mem);
  n->mem = -1;
}

// Reads `len` bytes of the caller's memory. 0 or -errno.
long read_mem(notice* n, uint64_t addr, void* out, size_t len) {
  if (len == 0) return 0;
  if (addr == 0) return -EFAULT;
  int mem = mem_of(n);
  if (mem < 0) return n->gone ? -EINTR : -EFAULT;
  ssize_t got = pread(mem, out, len, static_cast<off_t>(addr));
  if (!still_valid(n)) return -EINTR;
  if (got != static_cast<ssize_t>(len)) return -EFAULT;
  return 0;
}

long write_mem(notice* n, uint64_t addr, const void* in, size_t len) {
  if (len == 0) return 0;
  if (addr == 0) return -EFAULT;
  int mem = mem_of(n);
  if (mem < 0) return n->gone ? -EINTR : -EFAULT;
  ssize_t put = pwrite(mem, in, len, static_cast<off_t>(addr));
  if (put != static_cast<ssize_t>(len)) return -EFAULT;
  return 0;
}

// Reads a NUL-terminated string of at most `cap` bytes (NUL included), a
// page at a time so that a string near the end of a mapping is read whole.
long read_string(notice* n, uint64_t addr, char* out, size_t cap, long too_long) {
  if (addr == 0) return -EFAULT;
  size_t have = 0;
  while (have < cap) {
    uint64_t at = addr + have;
    // Most names are short: a small first read, then the page's rest.
    size_t chunk = 4096 - (at & 4095);
    if (have == 0 && chunk > 256) chunk = 256;
    if (chunk > cap - have) chunk = cap - have;
    int mem = mem_of(n);
    if (mem < 0) return n->gone ? -EINTR : -EFAULT;
    ssize_t got = pread(mem, out + have, chunk, static_cast<off_t>(at));
    if (!still_valid(n)) return -EINTR;
    if (got <= 0) return -EFAULT;
    if (memchr(out + have, '\0', static_cast<size_t>(got))) return 0;
    have += static_cast<size_t>(got);
  }
  return too_long;
}


// A caller's file name as we can reach it: through its working directory or
// its descriptor in /proc. `follow` is false when the last component is not
// to be followed.
long resolve(notice* n, const rules_file* f, proc_path* out, bool* follow) {
  *follow = !(f->flags & AT_SYMLINK_NOFOLLOW);
  int len;
  if (!f->path || (f->path[0] == '\0' && (f->flags & AT_EMPTY_PATH))) {
    // The descriptor (or directory) itself: a magic link, always followed.
    if (f->dirfd == AT_FDCWD)
      len = snprintf(out->buf, sizeof out->buf, "/proc/%d/cwd", n->tid);
    else if (f->dirfd < 0)
      return -EBADF;
    else
      len = snprintf(out->buf, sizeof out->buf, "/proc/%d/fd/%d", n->tid, f->dirfd);
    *follow = true;
    return len < static_cast<int>(sizeof out->buf) ? 0 : -ENAMETOOLONG;
  }
  if (f->path[0] == '\0') return -ENOENT;
  if (f->path[0] == '/')
    len = snprintf(out->buf, sizeof out->buf, "%s", f->path);
  else if (f->dirfd == AT_FDCWD)
    len = snprintf(out->buf, sizeof out->buf, "/proc/%d/cwd/%s", n->tid, f->path);
  else if (f->dirfd < 0)
    return -EBADF;
  else
    len = snprintf(out->buf, sizeof out->buf, "/proc/%d/fd/%d/%s", n->tid, f->dirfd, f->path);
  return len < static_cast<int>(sizeof out->buf) ? 0 : -ENAMETOOLONG;
}

long caller_result(notice* n, const rules_file* f, long r) {
  if (r != -ENOENT || f->dirfd < 0) return r;
  char fd_path[64];
  snprintf(fd_path, sizeof fd_path, "/proc/%d/fd/%d", n->tid, f->dirfd);
  if (faccessat(AT_FDCWD, fd_path, F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return -EBADF;
  return r;
}

std::string status_field(pid_t tid, const char* name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", tid);
  FILE* f = fopen(path, "re");
  if (!f) return "";
  char line[256];
  size_t n = strlen(name);
  std::string v;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, name, n) == 0) {
      const char* p = line + n;
      while (*p == ' ' || *p == '\t') ++p;
      v = p;
      while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
      break;
    }
  }
  fclose(f);
  return v;
}

mode_t caller_umask(notice* n) {
  std::string v = status_field(n->tid, "Umask:");
  if (v.empty()) return 022;
  return static_cast<mode_t>(strtoul(v.c_str(), nullptr, 8)) & 0777;
}

