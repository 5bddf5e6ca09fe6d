#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.h"
#include "db/db.h"
#include "persist/persist.h"
#include "persist/ident_file.h"
#include "persist/xattr_file.h"

namespace {

// `v` in `base` (8, 10 or 16), lower-case digits, no leading zeros. The base
// is a constant, so that no digit costs a division.
template <unsigned base>
char* put_number(char* p, uint64_t v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  while (n) *p++ = tmp[--n];
  return p;
}

char* put_text(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

// The file a chain of symbolic links ends in, so that the new file is made
// beside it and the links stay.
bool final_target(const char* path, char* out, size_t size) {
  if (strlen(path) >= size) return false;
  strcpy(out, path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(out, &st) < 0 || !S_ISLNK(st.st_mode)) return true;
    char link[PATH_MAX];
    ssize_t n = readlink(out, link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = 0;
    if (link[0] == '/') {
      if (static_cast<size_t>(n) >= size) return false;
      strcpy(out, link);
    } else {
      char* slash = strrchr(out, '/');
      size_t dir_len = slash ? static_cast<size_t>(slash - out) + 1 : 0;
      if (dir_len + static_cast<size_t>(n) >= size) return false;
      memcpy(out + dir_len, link, static_cast<size_t>(n) + 1);
    }
  }
  return false;
}

bool write_in_place(const char* path, bool (*write_lines)(FILE*)) {
  FILE* f = fopen(path, "w");
  if (!f) return false;
  bool ok = write_lines(f);
  ok = fclose(f) == 0 && ok;
  return ok;
}

// Returns 1 on success, 0 on failure, -1 when the directory refuses a new
// file or the replacing (the caller then writes in place, as a plain save
// would).
int write_replacing(const char* path, const struct stat* old, bool (*write_lines)(FILE*)) {
  char target[PATH_MAX];
  char tmp[PATH_MAX + 8];
  // A file we could not open for writing is not ours to replace either.
  if (old && access(path, W_OK) != 0) return 0;
  if (!final_target(path, target, sizeof target)) return 0;
  snprintf(tmp, sizeof tmp, "%s.XXXXXX", target);
  int fd = mkstemp(tmp);
  if (fd < 0) return errno == EACCES || errno == EPERM || errno == EROFS ? -1 : 0;
  mode_t mode;
  if (old) {
    mode = old->st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = fchmod(fd, mode) == 0;
  FILE* f = ok ? fdopen(fd, "w") : nullptr;
  if (!f) {
    close(fd);
    unlink(tmp);
    return 0;
  }
  static char buffer[1 << 16];
  setvbuf(f, buffer, _IOFBF, sizeof buffer);
  ok = write_lines(f);
  ok = fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok && rename(tmp, target) == 0) return 1;
  int e = errno;
  unlink(tmp);
  // A sticky directory may refuse to replace another user's file that we
  // may write: write it in place then.
  return ok && (e == EPERM || e == EACCES) ? -1 : 0;
}

}  // namespace

bool write_save_lines(FILE* out) {
  char line[256];
  for (db_entry* e = db_next(nullptr); e; e = db_next(e)) {
    // The walk goes in bucket order, not in allocation order: fetch the next
    // entry while this line is formatted.
    if (e->next) __builtin_prefetch(e->next);
    if (e->origin != 0) continue;
    const stat_rec& st = e->st;
    char* p = put_text(line, "dev=");
    p = put_number<16>(p, st.dev);
    p = put_text(p, ",ino=");
    p = put_number<10>(p, st.ino);
    p = put_text(p, ",mode=");
    p = put_number<8>(p, st.mode);
    p = put_text(p, ",uid=");
    p = put_number<10>(p, st.uid);
    p = put_text(p, ",gid=");
    p = put_number<10>(p, st.gid);
    p = put_text(p, ",nlink=");
    p = put_number<10>(p, st.nlink);
    p = put_text(p, ",rdev=");
    p = put_number<10>(p, st.rdev);
    *p++ = '\n';
    fwrite_unlocked(line, 1, static_cast<size_t>(p - line), out);
  }
  return !ferror(out);
}

bool write_file_safely(const char* path, bool (*write_lines)(FILE*)) {
  struct stat st;
  for (;;) {
    if (stat(path, &st) < 0) {
      if (errno != ENOENT) return false;
      int r = write_replacing(path, nullptr, write_lines);
      return r < 0 ? write_in_place(path, write_lines) : r == 1;
    }
    if (!S_ISFIFO(st.st_mode)) break;
    // A FIFO is written only once a reader has it open; wait for one.
    int fd = open(path, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      return write_in_place(path, write_lines);
    }
    sleep(1);
  }
  if (S_ISREG(st.st_mode)) {
    int r = write_replacing(path, &st, write_lines);
    return r < 0 ? write_in_place(path, write_lines) : r == 1;
  }
  return write_in_place(path, write_lines);
}

void save_database() {
  if (!save_file) return;
  // A write past the file-size limit raises SIGXFSZ, and a FIFO whose reader
  // went away raises SIGPIPE. Those are our own failures, reported below, not
  // requests to shut down: hold them back during the save and take them away
  // afterwards.
  sigset_t own, old;
  sigemptyset(&own);
  sigaddset(&own, SIGXFSZ);
  sigaddset(&own, SIGPIPE);
  sigprocmask(SIG_BLOCK, &own, &old);
  bool ok = write_file_safely(save_file, write_save_lines);
  if (ok && xattr_file) ok = write_file_safely(xattr_file, write_xattr_lines);
  if (ok && ident_file) ok = write_file_safely(ident_file, write_ident_lines);
  if (!ok) {
    sigset_t pending;
    timespec now = {0, 0};
    while (sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGXFSZ) || sigismember(&pending, SIGPIPE)))
      if (sigtimedwait(&own, nullptr, &now) < 0) break;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (!ok) {
    fputs("tarnwick: database save FAILED\n", stderr);
    return;
  }
  if (debug) fprintf(stderr, "tarnwick: saved database in %s\n", save_file);
}
