// SPDX-License-Identifier: GPL-2.0-or-later
// The caller: its memory, read and written only while its call waits for
// us, its file names as we can reach them through /proc, and the facts of
// /proc/TID/status.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include "supervisor/internal.h"

// Whether the call is still waiting for us: what we read of its memory is
// then what it passed.
bool still_valid(notice* n) {
  if (n->gone) return false;
  uint64_t id = n->req->id;
  if (ioctl(n->listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) n->gone = true;
  return !n->gone;
}

// The caller's memory as /proc/TID/mem, checked when it is opened to belong
// to the call that still waits: the descriptor stays bound to that address
// space, so nothing read or written through it can reach the program that
// an exec puts in its place. It is kept for the thread's next calls until
// the thread is gone or its process execs (we see every exec).
int mem_of(notice* n) {
  if (n->mem >= 0) return n->mem;
  supervisor::thread_seen* t = n->settled_as ? nullptr : thread_of(n);
  if (t && t->mem >= 0) {
    n->mem_kept = n->sv->calls_wait;
    n->mem_thread = true;
    return n->mem = t->mem;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/mem", n->tid);
  n->mem = open(path, O_RDWR | O_CLOEXEC);
  if (n->mem >= 0 && !still_valid(n)) {
    close(n->mem);
    n->mem = -1;
  }
  if (t && n->mem >= 0) {
    t->mem = n->mem;
    n->mem_thread = true;
  }
  return n->mem;
}

void release_mem(notice* n) {
  // A kept descriptor is the thread's.
  if (n->mem >= 0 && !(n->thread && n->thread->mem == n->mem)) close(n->mem);
  n->mem = -1;
  n->mem_thread = false;
}

namespace {

// Reads through the caller's memory descriptor. A kept one whose address
// space is gone (an exec we could not see) reads nothing: the thread's
// memory is opened again then.
ssize_t caller_pread(notice* n, void* out, size_t len, uint64_t at) {
  int mem = mem_of(n);
  if (mem < 0) return n->gone ? -EINTR : -EFAULT;
  ssize_t got = pread(mem, out, len, static_cast<off_t>(at));
  if (got == 0 && n->thread && n->thread->mem == mem) {
    close(mem);
    n->thread->mem = -1;
    n->mem = -1;
    n->mem_kept = n->mem_thread = false;
    if ((mem = mem_of(n)) < 0) return n->gone ? -EINTR : -EFAULT;
    got = pread(mem, out, len, static_cast<off_t>(at));
  }
  return got;
}

}  // namespace

// Reads `len` bytes of the caller's memory. 0 or -errno.
long read_mem(notice* n, uint64_t addr, void* out, size_t len) {
  if (len == 0) return 0;
  if (addr == 0) return -EFAULT;
  ssize_t got = caller_pread(n, out, len, addr);
  if (got == -EINTR) return -EINTR;
  if (!n->mem_kept && !still_valid(n)) return -EINTR;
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
    ssize_t got = caller_pread(n, out + have, chunk, at);
    if (got == -EINTR || (!n->mem_kept && !still_valid(n))) return -EINTR;
    if (got <= 0) return -EFAULT;
    if (memchr(out + have, '\0', static_cast<size_t>(got))) return 0;
    have += static_cast<size_t>(got);
  }
  return too_long;
}


proc_path::~proc_path() {
  if (fd >= 0) close(fd);
}

const char* proc_path::path() {
  if (at == AT_FDCWD) return buf;
  snprintf(whole, sizeof whole, "/proc/self/fd/%d/%s", at, buf);
  return whole;
}

namespace {

// Points `out` at the object held by `fd`, a magic link that is followed to
// the object itself (a symbolic link too, when that is what was opened).
long hold_in(proc_path* out, int fd, bool* follow) {
  out->fd = fd;
  snprintf(out->buf, sizeof out->buf, "/proc/self/fd/%d", fd);
  *follow = true;
  return 0;
}

long read_link(const char* path, std::string* out) {
  char buf[PATH_CAP];
  ssize_t len = readlink(path, buf, sizeof buf);
  if (len < 0) return -errno;
  if (static_cast<size_t>(len) >= sizeof buf) return -ENAMETOOLONG;
  out->assign(buf, static_cast<size_t>(len));
  return 0;
}

long open_in(int base, const char* path, bool follow, unsigned long long resolve_flags, int* out) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  how.resolve = resolve_flags;
  // A rename or mount anywhere during a walk through ".." is the
  // kernel's EAGAIN, never the caller's: the walk is made again.
  long fd;
  int tries = 0;
  do fd = syscall(SYS_openat2, base, path, &how, sizeof how);
  while (fd < 0 && errno == EAGAIN && ++tries < 1000);
  if (fd < 0) return -errno;
  *out = static_cast<int>(fd);
  return 0;
}

// The common names of a confined caller, walked from the directories of
// its own that we keep: an absolute name inside its root, a relative one
// from its working directory as long as the walk stays beneath it (no
// `..` above it, no absolute or magic link), where the caller's root
// cannot come into it. 1: not decided here.
long open_confined_kept(notice* n, const rules_file* f, bool follow, int* out) {
  if (n->settled_as) return 1;
  if (f->path[0] == '/') {
    int root = root_of(n);
    if (root < 0) return 1;
    return open_in(root, f->path, follow, RESOLVE_IN_ROOT, out);
  }
  if (f->dirfd != AT_FDCWD) return 1;
  supervisor::thread_seen* t = thread_of(n);
  int cwd = cwd_of(n);
  if (!t || cwd < 0) return 1;
  if (t->within_gen != n->sv->cwd_gen) {
    char link[64];
    std::string root_is, dir_is;
    snprintf(link, sizeof link, "/proc/%d/root", n->tid);
    bool known = read_link(link, &root_is) == 0;
    snprintf(link, sizeof link, "/proc/%d/cwd", n->tid);
    known = known && read_link(link, &dir_is) == 0;
    t->within = known && (root_is == "/" || dir_is == root_is ||
                          (dir_is.compare(0, root_is.size(), root_is) == 0 && dir_is[root_is.size()] == '/'));
    t->within_gen = n->sv->cwd_gen;
  }
  if (!t->within) return 1;
  long r = open_in(cwd, f->path, follow, RESOLVE_BENEATH, out);
  return r == -EXDEV || r == -EAGAIN ? 1 : r;
}

// Whether `fd` is the object `root` holds: the same inode on the same mount.
bool is_root(int fd, const struct statx& root) {
  struct statx x;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &x) != 0) return false;
  return x.stx_ino == root.stx_ino && x.stx_dev_major == root.stx_dev_major &&
         x.stx_dev_minor == root.stx_dev_minor && x.stx_mnt_id == root.stx_mnt_id;
}

// A relative name walked from `cur` (ours to close), a directory outside
// the caller's root, one component at a time as the kernel walks it: the
// walk is unbounded until it comes into the root, whose `..` is the root
// itself, and an absolute link goes on inside the root.
long walk_outside(int root, int cur, const char* path, bool follow, int* out) {
  struct statx rx;
  if (statx(root, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &rx) != 0) {
    close(cur);
    return -ESRCH;
  }
  std::string rest;  // what is left, each component after a '/'
  rest.push_back('/');
  rest.append(path);
  int links = 0;
  long r = 0;
  for (;;) {
    size_t s = rest.find_first_not_of('/');
    if (s == std::string::npos) break;
    size_t e = rest.find('/', s);
    std::string comp = rest.substr(s, e == std::string::npos ? std::string::npos : e - s);
    rest.erase(0, e == std::string::npos ? rest.size() : e);
    bool last = rest.find_first_not_of('/') == std::string::npos;
    if (comp == ".") continue;
    if (comp == "..") {
      if (is_root(cur, rx)) continue;
      int up = openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) {
        r = -errno;
        break;
      }
      close(cur);
      cur = up;
      continue;
    }
    int next = openat(cur, comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next < 0 || fstat(next, &st) != 0) {
      r = -errno;
      if (next >= 0) close(next);
      break;
    }
    // A trailing slash follows a link as a later component does.
    if (S_ISLNK(st.st_mode) && (!last || follow || !rest.empty())) {
      char target[PATH_CAP];
      ssize_t len = readlinkat(next, "", target, sizeof target);
      close(next);
      if (++links > 40) r = -ELOOP;
      else if (len < 0) r = -errno;
      else if (static_cast<size_t>(len) >= sizeof target || rest.size() + static_cast<size_t>(len) >= PATH_CAP)
        r = -ENAMETOOLONG;
      if (r) break;
      if (target[0] == '/') {
        close(cur);
        std::string whole(target, static_cast<size_t>(len));
        whole += rest;
        return open_in(root, whole.c_str(), follow, RESOLVE_IN_ROOT, out);
      }
      std::string joined;
      joined.push_back('/');
      joined.append(target, static_cast<size_t>(len));
      joined.append(rest);
      rest.swap(joined);
      continue;
    }
    if (!last && !S_ISDIR(st.st_mode)) {
      close(next);
      r = -ENOTDIR;
      break;
    }
    close(cur);
    cur = next;
    if (last && !rest.empty() && !S_ISDIR(st.st_mode)) {
      r = -ENOTDIR;
      break;
    }
  }
  if (r) {
    close(cur);
    return r;
  }
  *out = cur;
  return 0;
}

// A name as a confined caller's own call finds it: absolute names and `..`
// stay inside its root, which also keeps the walk in its mount namespace.
long open_confined(notice* n, const rules_file* f, bool follow, int* out) {
  if (long r = open_confined_kept(n, f, follow, out); r != 1) return r;
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/root", n->tid);
  int root = open(link, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return -ESRCH;
  std::string full;
  int base = root;
  unsigned long long resolve_flags = RESOLVE_IN_ROOT;
  long r = 0;
  if (f->path[0] == '/') {
    full = f->path;
  } else if (f->dirfd != AT_FDCWD && f->dirfd < 0) {
    r = -EBADF;
  } else {
    // A relative name starts at the working directory or the descriptor,
    // which we reach as its place inside the caller's root.
    char at[64];
    if (f->dirfd == AT_FDCWD)
      snprintf(at, sizeof at, "/proc/%d/cwd", n->tid);
    else
      snprintf(at, sizeof at, "/proc/%d/fd/%d", n->tid, f->dirfd);
    std::string root_is, dir_is;
    if ((r = read_link(link, &root_is)) == 0) r = read_link(at, &dir_is);
    if (r == -ENOENT && f->dirfd != AT_FDCWD) r = -EBADF;
    if (r == 0 && (dir_is.empty() || dir_is[0] != '/')) r = -ENOTDIR;
    static const char DELETED[] = " (deleted)";
    if (r == 0 && dir_is.size() > sizeof DELETED &&
        dir_is.compare(dir_is.size() - (sizeof DELETED - 1), std::string::npos, DELETED) == 0)
      r = -ENOENT;
    if (r) {
      close(root);
      return r;
    }
    if (root_is == "/") {
      full = dir_is;
    } else if (dir_is == root_is) {
      full.assign(1, '/');
    } else if (dir_is.compare(0, root_is.size(), root_is) == 0 && dir_is[root_is.size()] == '/') {
      full = dir_is.substr(root_is.size());
    } else {
      // A directory outside the caller's root (kept from before a chroot).
      base = open(at, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (base < 0) {
        r = -errno;
        close(root);
        return r == -ENOENT && f->dirfd != AT_FDCWD ? -EBADF : r;
      }
      r = walk_outside(root, base, f->path, follow, out);
      close(root);
      return r;
    }
    full += "/";
    full += f->path;
  }
  if (r == 0 && full.size() >= PATH_CAP) r = -ENAMETOOLONG;
  if (r == 0) r = open_in(base, full.c_str(), follow, resolve_flags, out);
  if (base != root) close(base);
  close(root);
  return r;
}

}  // namespace

namespace {

bool names_the_caller(notice* n, const char* path, char* out, size_t size) {
  if (strncmp(path, "/proc/", 6) != 0) return false;
  const char* rest = path + 6;
  bool thread = strncmp(rest, "thread-self", 11) == 0 && (rest[11] == '/' || !rest[11]);
  bool process = strncmp(rest, "self", 4) == 0 && (rest[4] == '/' || !rest[4]);
  if (!thread && !process) return false;
  // Only where the caller's root has a /proc of its own: elsewhere the name
  // is its kernel's ENOENT, as the walk below finds.
  if (confined(n)) {
    rules_file at_proc{AT_FDCWD, "/proc", 0};
    int fd = -1;
    if (open_confined(n, &at_proc, true, &fd) != 0) return false;
    struct statfs fs;
    bool procfs = fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    close(fd);
    if (!procfs) return false;
  }
  long tgid = atol(status_field(n->tid, "Tgid:").c_str()), tid = n->tid;
  if (tgid <= 0) return false;
  int len = thread ? snprintf(out, size, "/proc/%ld/task/%ld%s", tgid, tid, rest + 11)
                   : snprintf(out, size, "/proc/%ld%s", tgid, rest + 4);
  return len > 0 && static_cast<size_t>(len) < size;
}

}  // namespace

// A caller's file name as we can reach it: through its working directory or
// its descriptor in /proc. `follow` is false when the last component is not
// to be followed.
long resolve(notice* n, const rules_file* f, proc_path* out, bool* follow) {
  *follow = !(f->flags & AT_SYMLINK_NOFOLLOW);
  // (The link itself, unfollowed, is a link wherever it points.)
  if (f->path && !n->settled_as &&
      (*follow || strchr(f->path + 1, '/') != strrchr(f->path, '/')) &&
      names_the_caller(n, f->path, out->buf, sizeof out->buf))
    return 0;
  int len;
  if (!f->path || (f->path[0] == '\0' && (f->flags & AT_EMPTY_PATH))) {
    // The descriptor (or directory) itself: a magic link, always followed.
    if (n->settled_as)
      len = snprintf(out->buf, sizeof out->buf, "/proc/self/fd/%d", f->dirfd);
    else if (f->dirfd == AT_FDCWD)
      len = snprintf(out->buf, sizeof out->buf, "/proc/%d/cwd", n->tid);
    else if (f->dirfd < 0)
      return -EBADF;
    else
      len = snprintf(out->buf, sizeof out->buf, "/proc/%d/fd/%d", n->tid, f->dirfd);
    *follow = true;
    return len < static_cast<int>(sizeof out->buf) ? 0 : -ENAMETOOLONG;
  }
  if (f->path[0] == '\0') return -ENOENT;
  if (n->settled_as) {
    len = snprintf(out->buf, sizeof out->buf, "/proc/self/fd/%d/%s", f->dirfd, f->path);
  } else if (confined(n)) {
    int fd = -1;
    if (long r = open_confined(n, f, *follow, &fd)) return r;
    return hold_in(out, fd, follow);
  } else if (f->path[0] == '/') {
    len = snprintf(out->buf, sizeof out->buf, "%s", f->path);
  } else if (f->dirfd == AT_FDCWD && (out->at = cwd_of(n)) >= 0) {
    len = snprintf(out->buf, sizeof out->buf, "%s", f->path);
  } else if (f->dirfd == AT_FDCWD) {
    out->at = AT_FDCWD;
    len = snprintf(out->buf, sizeof out->buf, "/proc/%d/cwd/%s", n->tid, f->path);
  } else if (f->dirfd < 0) {
    return -EBADF;
  } else {
    len = snprintf(out->buf, sizeof out->buf, "/proc/%d/fd/%d/%s", n->tid, f->dirfd, f->path);
  }
  return len < static_cast<int>(sizeof out->buf) ? 0 : -ENAMETOOLONG;
}

long resolve_parent(notice* n, const rules_file* f, proc_path* out, char* last) {
  if (!f->path || f->path[0] == '\0') return -ENOENT;
  size_t len = strnlen(f->path, PATH_CAP);
  if (len >= PATH_CAP) return -ENAMETOOLONG;
  char dir[PATH_CAP];
  memcpy(dir, f->path, len + 1);
  // "a/" makes "a"; "/", "." and ".." are there already.
  while (len > 1 && dir[len - 1] == '/') dir[--len] = '\0';
  char* slash = strrchr(dir, '/');
  const char* name = slash ? slash + 1 : dir;
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return -EEXIST;
  memmove(last, name, strlen(name) + 1);
  if (!slash) {
    dir[0] = '.';
    dir[1] = '\0';
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  rules_file d{f->dirfd, dir, 0};
  proc_path p;
  bool follow;
  if (long r = resolve(n, &d, &p, &follow)) return r;
  int fd = openat(p.at, p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return caller_result(n, f, -errno);
  bool ignored;
  return hold_in(out, fd, &ignored);
}

long caller_result(notice* n, const rules_file* f, long r) {
  if (r != -ENOENT || f->dirfd < 0 || n->settled_as) return r;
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

