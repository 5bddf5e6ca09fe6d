// SPDX-License-Identifier: GPL-2.0-or-later
// Where each file of a save goes: the end of its chain of symbolic links,
// followed only where the kernel would follow them.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/owned_file.h"
#include "persist/save_internal.h"

using namespace save_internal;

namespace {

bool copy_path(char* out, size_t size, const char* from, size_t len) {
  if (len >= size) return false;
  memcpy(out, from, len);
  out[len] = 0;
  return true;
}

// Whether the kernel with fs.protected_symlinks set would follow the link
// `path` (its lstat in `link`): the link is the follower's own, or the
// directory holding it is not both sticky and world-writable, or the
// directory's owner owns the link too. The save resolves links itself (to
// write beside the final file), so it must apply that rule itself, whatever
// the sysctl says.
bool may_follow(const char* path, const struct stat& link) {
  if (link.st_uid == geteuid()) return true;
  char dir[PATH_MAX];
  dir_of(path, dir, sizeof dir);
  struct stat ds;
  if (stat(dir, &ds) < 0) return false;
  if ((ds.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return ds.st_uid == link.st_uid;
}

// The same rule for the directory components of `path`.
bool directory_links_allowed(const char* path) {
  char prefix[PATH_MAX];
  size_t len = strlen(path);
  for (size_t i = 1; i < len; ++i) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    if (!copy_path(prefix, sizeof prefix, path, i)) return false;
    struct stat st;
    if (lstat(prefix, &st) == 0 && S_ISLNK(st.st_mode) && !may_follow(prefix, st)) return false;
  }
  return true;
}

}  // namespace

// The directory part of `path` ("." for a bare name).
void save_internal::dir_of(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    copy_path(out, size, ".", 1);
  } else if (slash == path) {
    copy_path(out, size, "/", 1);
  } else {
    copy_path(out, size, path, static_cast<size_t>(slash - path));
  }
}

// The file a chain of symbolic links ends in, so that the new file is made
// beside it and the links stay. Fails with EACCES where the kernel would
// refuse to follow a link (see may_follow), ELOOP on a long chain.
bool save_internal::final_target(const char* path, char* out, size_t size) {
  if (!copy_path(out, size, path, strlen(path))) {
    errno = ENAMETOOLONG;
    return false;
  }
  for (int hops = 0; hops < 40; ++hops) {
    if (!directory_links_allowed(out)) {
      errno = EACCES;
      return false;
    }
    struct stat st;
    if (lstat(out, &st) < 0 || !S_ISLNK(st.st_mode)) return true;
    if (!may_follow(out, st)) {
      errno = EACCES;
      return false;
    }
    char link[PATH_MAX];
    ssize_t n = readlink(out, link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = 0;
    if (link[0] == '/') {
      if (!copy_path(out, size, link, static_cast<size_t>(n))) {
        errno = ENAMETOOLONG;
        return false;
      }
    } else {
      char* slash = strrchr(out, '/');
      size_t dir_len = slash ? static_cast<size_t>(slash - out) + 1 : 0;
      if (dir_len + static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
      }
      memcpy(out + dir_len, link, static_cast<size_t>(n) + 1);
    }
  }
  errno = ELOOP;
  return false;
}

bool save_internal::save_tag(int fd, char out[SAVE_TAG_SIZE]) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // The birth time keeps an inode number that the file system hands out
  // again from naming a later save file; where there is none, the number
  // alone.
  uint64_t born_sec = 0, born_nsec = 0;
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    born_sec = static_cast<uint64_t>(sx.stx_btime.tv_sec);
    born_nsec = sx.stx_btime.tv_nsec;
  }
  const uint64_t parts[] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), born_sec,
                            born_nsec};
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (uint64_t v : parts) {
    h = (h ^ v) * 0xff51afd7ed558ccdull;
    h ^= h >> 33;
  }
  snprintf(out, SAVE_TAG_SIZE, "%016llx", static_cast<unsigned long long>(h));
  return true;
}

namespace {
constexpr char PENDING_TAG[] = ".new-";
}

bool save_internal::pending_name(const char* target, const char* tag, char* out, size_t size) {
  int n = snprintf(out, size, "%s%s%s", target, PENDING_TAG, tag);
  return n > 0 && static_cast<size_t>(n) < size;
}

bool save_internal::is_pending_copy(const char* name, const char* base) {
  size_t len = strlen(base);
  if (strncmp(name, base, len) != 0 || strncmp(name + len, PENDING_TAG, sizeof PENDING_TAG - 1) != 0) return false;
  const char* tag = name + len + sizeof PENDING_TAG - 1;
  if (strlen(tag) != SAVE_TAG_SIZE - 1) return false;
  for (const char* c = tag; *c; ++c)
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  return true;
}

namespace {

// Before anything runs: nothing of a file that may be a neighbour's is read.
[[noreturn]] void refuse_side_file(const char* what, const char* path, const struct stat& st, owned_problem p) {
  char msg[PATH_MAX * 3];
  owned_file_message(msg, sizeof msg, what, path, st, p);
  fprintf(stderr, "tarnd: %s\n", msg);
  exit(1);
}
}

void note_loaded_save(persist_state& ps, int fd) {
  struct stat st;
  ps.loaded_tag[0] = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !save_tag(fd, ps.loaded_tag)) ps.loaded_tag[0] = 0;
}

const char* side_file_to_load(const persist_state& ps, const char* path, char* buf, size_t size) {
  if (!ps.loaded_tag[0]) return path;
  // Saves put the pending copy beside the end of the path's links.
  char target[PATH_MAX];
  if (!final_target(path, target, sizeof target) || !pending_name(target, ps.loaded_tag, buf, size)) return path;
  struct stat st;
  if (lstat(buf, &st) != 0) return path;
  // Its name is no proof: anyone who can stat the database can compute it.
  owned_problem p = owned_file_problem(st, geteuid(), true);
  if (p != OWNED_OK) refuse_side_file("the waiting copy", buf, st, p);
  return buf;
}

FILE* open_side_file(const char* path, const char* what) {
  char target[PATH_MAX];
  if (!final_target(path, target, sizeof target)) {
    if (errno == EACCES) {
      fprintf(stderr, "tarnd: refusing %s %s: a symbolic link of another user's in a sticky directory that "
                      "others may write is on the way, and is not followed; name the file by a path of your own\n",
              what, path);
      exit(1);
    }
    return nullptr;
  }
  // Not blocking on a FIFO that is not ours before it is checked.
  int fd = open(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  owned_problem p = OWNED_OK;
  if (S_ISREG(st.st_mode))
    p = owned_file_problem(st, geteuid(), false);
  else if ((S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && st.st_uid != geteuid())
    p = OWNED_FOREIGN;  // what a neighbour writes into it would be loaded
  if (p != OWNED_OK) refuse_side_file(what, path, st, p);
  if (S_ISFIFO(st.st_mode)) {
    // Read from a FIFO that no writer has opened yet, the descriptor would
    // give end of file at once and the load would find no lines: the checked
    // FIFO is opened again, blocking, which waits for its writer.
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int waited;
    do waited = open(self, O_RDONLY | O_CLOEXEC);
    while (waited < 0 && errno == EINTR);
    int e = errno;
    close(fd);
    if (waited < 0) {
      errno = e;
      return nullptr;
    }
    fd = waited;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "r");
  if (!f) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}
