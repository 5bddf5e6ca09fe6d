// Saving: the save file and the files beside it are written as one set. Each
// regular file of the set is written into a new file in its directory (an
// unnamed one where the file system allows, so that a killed save leaves
// nothing), flushed and synced; only when every file of the set is complete
// are they renamed over the old ones, and the directories synced. A save that
// cannot do that fails and leaves every old file as it was; there is no
// writing in place over a regular file. FIFOs and devices have no old copy to
// keep and are written directly.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "settings/settings.h"
#include "db/db.h"
#include "db/xattr.h"
#include "persist/format.h"
#include "persist/persist.h"
#include "persist/ident_file.h"
#include "persist/xattr_file.h"

namespace {

bool copy_path(char* out, size_t size, const char* from, size_t len) {
  if (len >= size) return false;
  memcpy(out, from, len);
  out[len] = 0;
  return true;
}

// The directory part of `path` ("." for a bare name).
void dir_of(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    copy_path(out, size, ".", 1);
  } else if (slash == path) {
    copy_path(out, size, "/", 1);
  } else {
    copy_path(out, size, path, static_cast<size_t>(slash - path));
  }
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

// The file a chain of symbolic links ends in, so that the new file is made
// beside it and the links stay. Fails with EACCES where the kernel would
// refuse to follow a link (see may_follow), ELOOP on a long chain.
bool final_target(const char* path, char* out, size_t size) {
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

const char* base_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Temporary names: "NAME.tarnd-PID.XXXXXX" beside the file, so that a later
// start can tell a dead save's leftover from a running one's.
constexpr char TEMP_TAG[] = ".tarnd-";

bool temp_template(const char* target, char* out, size_t size) {
  int n = snprintf(out, size, "%s%s%d.XXXXXX", target, TEMP_TAG, static_cast<int>(getpid()));
  return n > 0 && static_cast<size_t>(n) < size;
}

// Fills the XXXXXX of a template from the clock and a counter.
void fill_suffix(char* tmpl) {
  static unsigned counter;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
               (static_cast<uint64_t>(++counter) * 0x9e3779b97f4a7c15ull);
  char* p = tmpl + strlen(tmpl) - 6;
  for (int i = 0; i < 6; ++i, x /= 36) p[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
}

struct pending {
  const save_output* out;
  char target[PATH_MAX];
  bool stream;         // written in place (FIFO, device); nothing to rename
  bool exists;
  struct stat old;
  int fd;              // the new file, complete and synced
  bool named;          // it has a name (temp) that must go on failure
  char temp[PATH_MAX + 32];
};

pending files[MAX_SAVE_OUTPUTS];

void discard(pending* p) {
  if (p->fd >= 0) close(p->fd);
  if (p->named) unlink(p->temp);
  p->fd = -1;
  p->named = false;
}

bool fail(save_failure* why, const pending* p, int err) {
  why->path = p->out->path;
  why->err = err;
  return false;
}

// The unnamed file is linked into the directory only when the set is
// complete, so a killed save leaves nothing behind; it needs /proc to be
// given a name without privilege.
bool unnamed_files_usable() {
  static int usable = -1;
  if (usable < 0) usable = access("/proc/self/fd", X_OK) == 0;
  return usable == 1;
}

bool open_new_file(pending* p, save_failure* why) {
  char dir[PATH_MAX];
  dir_of(p->target, dir, sizeof dir);
  if (unnamed_files_usable()) {
    p->fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (p->fd >= 0) return true;
    // Older kernels and some file systems do not have it.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(why, p, errno);
  }
  if (!temp_template(p->target, p->temp, sizeof p->temp)) return fail(why, p, ENAMETOOLONG);
  p->fd = mkostemp(p->temp, O_CLOEXEC);
  if (p->fd < 0) return fail(why, p, errno);
  p->named = true;
  return true;
}

// Writes the new file of a regular (or missing) target, complete and synced.
bool write_new_file(pending* p, save_failure* why) {
  if (p->exists) {
    // A file we could not open for writing is not ours to replace either.
    if (faccessat(AT_FDCWD, p->target, W_OK, AT_EACCESS) != 0) return fail(why, p, errno);
    // Nor one that a sticky directory keeps from us: the rename would fail
    // after all the writing.
    char dir[PATH_MAX];
    dir_of(p->target, dir, sizeof dir);
    struct stat ds;
    uid_t me = geteuid();
    if (me != 0 && stat(dir, &ds) == 0 && (ds.st_mode & S_ISVTX) && p->old.st_uid != me &&
        ds.st_uid != me)
      return fail(why, p, EPERM);
  }
  if (!open_new_file(p, why)) return false;
  int copy = dup(p->fd);
  FILE* f = copy >= 0 ? fdopen(copy, "w") : nullptr;
  if (!f) {
    int e = errno;
    if (copy >= 0) close(copy);
    return fail(why, p, e);
  }
  static char buffer[1 << 16];
  setvbuf(f, buffer, _IOFBF, sizeof buffer);
  bool ok = p->out->write_lines(f);
  int e = ok ? 0 : errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return fail(why, p, e ? e : EIO);
  mode_t mode;
  if (p->exists) {
    mode = p->old.st_mode & 07777;
    // Keep the old file's owner where we may (root may; others can at most
    // keep a group of theirs). Before the mode: a chown clears set-id bits.
    if (p->old.st_uid != geteuid() || p->old.st_gid != getegid())
      if (fchown(p->fd, p->old.st_uid, p->old.st_gid) != 0) {
      }
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  // After the last write, which would clear set-id bits again.
  if (fchmod(p->fd, mode) != 0) return fail(why, p, errno);
  if (fsync(p->fd) != 0) return fail(why, p, errno);
  return true;
}

// Waits until a FIFO at the path has a reader (as often as it takes), then
// writes into it. A save that waits says so once.
bool write_stream(pending* p, save_failure* why) {
  FILE* f = fopen(p->target, "w");
  if (!f) return fail(why, p, errno);
  bool ok = p->out->write_lines(f);
  int e = ok ? 0 : errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  return ok ? true : fail(why, p, e ? e : EIO);
}

// Finds out what the output is: a file to replace, or a stream to write into
// once it has a reader.
bool classify(pending* p, save_failure* why) {
  bool told = false;
  for (;;) {
    if (!final_target(p->out->path, p->target, sizeof p->target)) return fail(why, p, errno);
    if (stat(p->target, &p->old) < 0) {
      if (errno != ENOENT) return fail(why, p, errno);
      p->exists = false;
      return true;
    }
    p->exists = true;
    if (S_ISREG(p->old.st_mode)) return true;
    if (S_ISDIR(p->old.st_mode)) return fail(why, p, EISDIR);
    p->stream = true;
    if (!S_ISFIFO(p->old.st_mode)) return true;
    // A FIFO is written only once a reader has it open; wait for one.
    int fd = open(p->target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (!told) {
      fprintf(stderr, "tarnd: waiting for a reader of the FIFO %s to save the database\n", p->out->path);
      told = true;
    }
    // Nobody may be left to read our standard streams while we wait.
    drop_caller_streams_if_orphaned();
    sleep(1);
    p->stream = false;
  }
}

bool sync_directory_of(const char* path) {
  char dir[PATH_MAX];
  dir_of(path, dir, sizeof dir);
  // A directory we may write but not read cannot be opened to be synced;
  // the rename is done all the same.
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  bool ok = fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a directory
  close(fd);
  return ok;
}

// Gives an unnamed new file its temporary name.
bool name_new_file(pending* p, save_failure* why) {
  if (p->named) return true;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", p->fd);
  if (!temp_template(p->target, p->temp, sizeof p->temp)) return fail(why, p, ENAMETOOLONG);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_suffix(p->temp);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, p->temp, AT_SYMLINK_FOLLOW) == 0) {
      p->named = true;
      return true;
    }
    if (errno != EEXIST) break;
  }
  return fail(why, p, errno);
}

}  // namespace

bool write_save_lines(FILE* out) {
  char line[SAVE_LINE_MAX];
  for (db_entry* e = db_next(nullptr); e; e = db_next(e)) {
    // The walk goes in bucket order, not in allocation order: fetch the next
    // entry while this line is formatted.
    if (e->next) __builtin_prefetch(e->next);
    if (e->origin != 0) continue;
    char* p = put_save_line(line, e->st);
    fwrite_unlocked(line, 1, static_cast<size_t>(p - line), out);
  }
  return !ferror(out);
}

bool save_set(const save_output* outs, size_t n, save_failure* why) {
  *why = save_failure{};
  size_t count = 0;
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    if (!outs[i].path) continue;
    pending* p = &files[count++];
    *p = pending{};
    p->out = &outs[i];
    p->fd = -1;
    ok = classify(p, why) && (p->stream ? write_stream(p, why) : write_new_file(p, why));
  }
  // Every new file is complete: now give them their names, then rename them
  // over the old ones.
  for (size_t i = 0; i < count && ok; ++i)
    if (!files[i].stream) ok = name_new_file(&files[i], why);
  for (size_t i = 0; i < count && ok; ++i) {
    pending* p = &files[i];
    if (p->stream) continue;
    if (rename(p->temp, p->target) != 0) {
      ok = fail(why, p, errno);
      break;
    }
    p->named = false;
    if (!why->replaced) why->replaced = p->out->path;
  }
  for (size_t i = 0; i < count && ok; ++i)
    if (!files[i].stream && !sync_directory_of(files[i].target)) ok = fail(why, &files[i], errno);
  if (ok) why->replaced = nullptr;
  for (size_t i = 0; i < count; ++i) discard(&files[i]);
  return ok;
}

size_t save_outputs(save_output out[MAX_SAVE_OUTPUTS]) {
  // The files of one save, in the order in which they are renamed into
  // place. A new persisted file joins the set with one line here (its path,
  // null when not configured, and its writer); it is then written, synced,
  // renamed, reported on failure and cleaned up after a killed save exactly
  // as the others, and written to a crash file if it is listed in
  // write_crash_files as well.
  size_t n = 0;
  out[n++] = {save_file, write_save_lines};
  out[n++] = {xattr_file, write_xattr_lines};
  out[n++] = {ident_file, write_ident_lines};
  return n;
}

bool save_database() {
  if (!save_file) return true;
  // A write past the file-size limit raises SIGXFSZ, and a FIFO whose reader
  // went away raises SIGPIPE. Those are our own failures, reported below, not
  // requests to shut down: hold them back during the save and take them away
  // afterwards.
  sigset_t own, old;
  sigemptyset(&own);
  sigaddset(&own, SIGXFSZ);
  sigaddset(&own, SIGPIPE);
  sigprocmask(SIG_BLOCK, &own, &old);
  save_output outs[MAX_SAVE_OUTPUTS];
  size_t n = save_outputs(outs);
  save_failure why;
  bool ok = save_set(outs, n, &why);
  if (!ok) {
    // Still shielded: standard error may be a file at the size limit too.
    fputs("tarnwick: database save FAILED\n", stderr);
    if (why.replaced)
      fprintf(stderr, "tarnd: cannot save %s: %s (%s was replaced already)\n", why.path, strerror(why.err),
              why.replaced);
    else
      fprintf(stderr, "tarnd: cannot save %s: %s\n", why.path, strerror(why.err));
    sigset_t pending_set;
    timespec now = {0, 0};
    while (sigpending(&pending_set) == 0 &&
           (sigismember(&pending_set, SIGXFSZ) || sigismember(&pending_set, SIGPIPE)))
      if (sigtimedwait(&own, nullptr, &now) < 0) break;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (ok && debug) fprintf(stderr, "tarnwick: saved database in %s\n", save_file);
  return ok;
}

void remove_save_leftovers() {
  if (!save_file) return;
  save_output outs[MAX_SAVE_OUTPUTS];
  size_t n = save_outputs(outs);
  for (size_t i = 0; i < n; ++i) {
    if (!outs[i].path) continue;
    char target[PATH_MAX];
    if (!final_target(outs[i].path, target, sizeof target)) continue;
    char dir[PATH_MAX];
    dir_of(target, dir, sizeof dir);
    const char* base = base_of(target);
    size_t base_len = strlen(base);
    DIR* d = opendir(dir);
    if (!d) continue;
    while (dirent* de = readdir(d)) {
      const char* name = de->d_name;
      if (strncmp(name, base, base_len) != 0 || strncmp(name + base_len, TEMP_TAG, sizeof TEMP_TAG - 1) != 0)
        continue;
      const char* p = name + base_len + sizeof TEMP_TAG - 1;
      char* end;
      long pid = strtol(p, &end, 10);
      if (end == p || pid <= 0 || *end != '.' || strlen(end + 1) != 6) continue;
      // A live save's file stays; a dead one's is a leftover of ours.
      if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      char full[PATH_MAX + NAME_MAX + 2];
      snprintf(full, sizeof full, "%s/%s", dir, name);
      struct stat st;
      if (lstat(full, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
      if (unlink(full) == 0 && debug) fprintf(stderr, "tarnd: removed %s, left by a save that was killed\n", full);
    }
    closedir(d);
  }
}

// --- The crash file ---------------------------------------------------------
//
// Written from the handler of the daemon's own fault, wherever it struck
// (inside the allocator, the C library's streams or a change of the table):
// no heap, no stdio, no locks, only system calls on buffers prepared at
// start-up, and a walk bounded by the entry count, so that a damaged chain
// can neither loop nor end anything but this file.

namespace {

char crash_paths[3][PATH_MAX + 8];

struct raw_out {
  int fd;
  bool ok;
  size_t n;
  char buf[1 << 15];
};

raw_out crash_out;

void raw_flush(raw_out* o) {
  size_t off = 0;
  while (o->ok && off < o->n) {
    ssize_t w = write(o->fd, o->buf + off, o->n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) o->ok = false;
    else off += static_cast<size_t>(w);
  }
  o->n = 0;
}

void raw_put(raw_out* o, const char* s, size_t len) {
  while (len) {
    if (o->n == sizeof o->buf) raw_flush(o);
    size_t take = sizeof o->buf - o->n < len ? sizeof o->buf - o->n : len;
    memcpy(o->buf + o->n, s, take);
    o->n += take;
    s += take;
    len -= take;
  }
}

void raw_put_hex(raw_out* o, const char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    char two[2];
    put_hex(two, bytes + i, 1);
    raw_put(o, two, 2);
  }
}

// A fresh file of our own: a file or link someone else put at the name is
// neither followed nor written into.
bool raw_open(raw_out* o, const char* path) {
  unlink(path);
  o->fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  o->ok = o->fd >= 0;
  o->n = 0;
  return o->ok;
}

bool raw_close(raw_out* o) {
  raw_flush(o);
  bool ok = o->ok && fsync(o->fd) == 0;
  close(o->fd);
  return ok;
}

void put_stderr(const char* s) {
  if (write(STDERR_FILENO, s, strlen(s)) < 0) {
  }
}

}  // namespace

void prepare_crash_files() {
  const char* paths[3] = {save_file, xattr_file, ident_file};
  for (int i = 0; i < 3; ++i) {
    crash_paths[i][0] = 0;
    if (save_file && paths[i] && strlen(paths[i]) + sizeof ".crash" <= sizeof crash_paths[i])
      snprintf(crash_paths[i], sizeof crash_paths[i], "%s.crash", paths[i]);
  }
}

void write_crash_files() {
  raw_out* o = &crash_out;
  uint64_t limit = db_count() + 1;
  bool written = false;
  if (crash_paths[0][0] && raw_open(o, crash_paths[0])) {
    char line[SAVE_LINE_MAX];
    uint64_t seen = 0;
    for (db_entry* e = db_next(nullptr); e && seen < limit; e = db_next(e), ++seen) {
      if (e->origin != 0) continue;
      raw_put(o, line, static_cast<size_t>(put_save_line(line, e->st) - line));
    }
    written = raw_close(o);
  }
  if (crash_paths[1][0] && raw_open(o, crash_paths[1])) {
    uint64_t seen = 0;
    for (db_entry* e = db_next(nullptr); e && seen < limit; e = db_next(e), ++seen) {
      if (e->origin != 0) continue;
      int nodes = 0;
      for (xattr_node* x = e->xattrs; x && nodes < 65536; x = x->next, ++nodes) {
        if (!x->name || x->value_len > XA_BUF_SIZE) continue;
        char head[SAVE_LINE_MAX];
        char* p = put_xattr_head(head, e->st.dev, e->st.ino);
        raw_put(o, head, static_cast<size_t>(p - head));
        raw_put_hex(o, x->name, strnlen(x->name, XA_BUF_SIZE));
        raw_put(o, XATTR_VALUE_KEY, sizeof XATTR_VALUE_KEY - 1);
        raw_put_hex(o, x->value, x->value ? x->value_len : 0);
        raw_put(o, "\n", 1);
      }
    }
    written = raw_close(o) && written;
  }
  if (crash_paths[2][0] && raw_open(o, crash_paths[2])) {
    uint64_t seen = 0;
    for (db_entry* e = db_next(nullptr); e && seen < limit; e = db_next(e), ++seen) {
      if (e->origin != 0 || !ident_present(e->id)) continue;
      char line[SAVE_LINE_MAX];
      raw_put(o, line, static_cast<size_t>(put_ident_line(line, e->st.dev, e->st.ino, e->id) - line));
    }
    written = raw_close(o) && written;
  }
  if (!crash_paths[0][0]) return;
  put_stderr(written ? "tarnd: the database was not saved; what the daemon held is in "
                     : "tarnd: the database was not saved; what could be written is in ");
  put_stderr(crash_paths[0]);
  put_stderr("\n");
}
