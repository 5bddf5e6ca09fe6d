// SPDX-License-Identifier: GPL-2.0-or-later
// The new files of a save until they are renamed into place: unnamed where
// the file system allows, else under a temporary name that tells whose they
// are, and the removal of those that a killed save left.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "settings/settings.h"
#include "persist/persist.h"
#include "persist/save_internal.h"

using namespace save_internal;

namespace {

// Temporary names: "NAME.tarnd-PID.XXXXXX" beside the file, so that a later
// start can tell a dead save's leftover from a running one's.
constexpr char TEMP_TAG[] = ".tarnd-";

bool temp_template(const char* target, char* out, size_t size) {
  int n = snprintf(out, size, "%s%s%d.XXXXXX", target, TEMP_TAG, static_cast<int>(getpid()));
  return n > 0 && static_cast<size_t>(n) < size;
}

// Fills the XXXXXX of a template from the clock and a counter.
void fill_suffix(persist_state& ps, char* tmpl) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
               (static_cast<uint64_t>(++ps.temp_counter) * 0x9e3779b97f4a7c15ull);
  char* p = tmpl + strlen(tmpl) - 6;
  for (int i = 0; i < 6; ++i, x /= 36) p[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
}

// The unnamed file is linked into the directory only when the set is
// complete, so a killed save leaves nothing behind; it needs /proc to be
// given a name without privilege.
bool unnamed_files_usable(persist_state& ps) {
  if (ps.unnamed_usable < 0) ps.unnamed_usable = access("/proc/self/fd", X_OK) == 0;
  return ps.unnamed_usable == 1;
}

const char* base_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

bool save_internal::open_new_file(pending* p, save_failure* why) {
  char dir[PATH_MAX];
  dir_of(p->target, dir, sizeof dir);
  if (unnamed_files_usable(*p->state)) {
    p->fd = p->sys->open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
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

// Gives an unnamed new file its temporary name.
bool save_internal::name_new_file(pending* p, save_failure* why) {
  if (p->named) return true;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", p->fd);
  if (!temp_template(p->target, p->temp, sizeof p->temp)) return fail(why, p, ENAMETOOLONG);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_suffix(*p->state, p->temp);
    if (p->sys->linkat(AT_FDCWD, proc, AT_FDCWD, p->temp, AT_SYMLINK_FOLLOW) == 0) {
      p->named = true;
      return true;
    }
    if (errno != EEXIST) break;
  }
  return fail(why, p, errno);
}

namespace {

// A leftover of a dead save of ours beside `base`: NAME.tarnd-PID.XXXXXX.
bool dead_save_leftover(const char* name, const char* base) {
  size_t base_len = strlen(base);
  if (strncmp(name, base, base_len) != 0 || strncmp(name + base_len, TEMP_TAG, sizeof TEMP_TAG - 1) != 0)
    return false;
  const char* p = name + base_len + sizeof TEMP_TAG - 1;
  char* end;
  long pid = strtol(p, &end, 10);
  if (end == p || pid <= 0 || *end != '.' || strlen(end + 1) != 6) return false;
  // A live save's file stays; a dead one's is a leftover of ours.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void remove_save_leftovers(persist_state& ps, const daemon_settings& s) {
  if (!s.save_file) return;
  save_output outs[MAX_SAVE_OUTPUTS];
  size_t n = save_outputs(s, outs);
  char targets[MAX_SAVE_OUTPUTS][PATH_MAX];
  char dirs[MAX_SAVE_OUTPUTS][PATH_MAX];
  bool have[MAX_SAVE_OUTPUTS] = {};
  for (size_t i = 0; i < n; ++i) {
    have[i] = outs[i].path && final_target(outs[i].path, targets[i], sizeof targets[i]);
    if (have[i]) dir_of(targets[i], dirs[i], sizeof dirs[i]);
  }
  // One pass over each directory for all the outputs in it (usually all of
  // them share one): a large directory costs its read once per start.
  for (size_t i = 0; i < n; ++i) {
    if (!have[i]) continue;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = have[j] && strcmp(dirs[j], dirs[i]) == 0;
    if (seen) continue;
    const char* dir = dirs[i];
    DIR* d = opendir(dir);
    if (!d) continue;
    while (dirent* de = readdir(d)) {
      const char* name = de->d_name;
      for (size_t k = i; k < n; ++k) {
        if (!have[k] || strcmp(dirs[k], dir) != 0) continue;
        const char* base = base_of(targets[k]);
        // Waiting copies are the next save's to use or remove: that save
        // must not be left out.
        if (is_pending_copy(name, base)) keep_last_save(ps);
        if (!dead_save_leftover(name, base)) continue;
        char full[PATH_MAX + NAME_MAX + 2];
        if (snprintf(full, sizeof full, "%s/%s", dir, name) >= static_cast<int>(sizeof full)) continue;
        struct stat st;
        if (lstat(full, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (unlink(full) == 0 && s.debug)
          fprintf(stderr, "tarnd: removed %s, left by a save that was killed\n", full);
      }
    }
    closedir(d);
  }
}

void save_internal::remove_pending_copies(const system_calls& sys, const char* target) {
  char dir[PATH_MAX];
  dir_of(target, dir, sizeof dir);
  const char* base = base_of(target);
  DIR* d = opendir(dir);
  if (!d) return;
  while (dirent* de = readdir(d)) {
    if (!is_pending_copy(de->d_name, base)) continue;
    char full[PATH_MAX + NAME_MAX + 2];
    snprintf(full, sizeof full, "%s/%s", dir, de->d_name);
    struct stat st;
    if (lstat(full, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) sys.unlink(full);
  }
  closedir(d);
}
