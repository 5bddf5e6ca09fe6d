// SPDX-License-Identifier: GPL-2.0-or-later
// The state of a package build whose root command runs many times: with
// Rules-Requires-Root naming subcommands, debian/rules runs
// $(DEB_GAIN_ROOT_CMD) once per step (chown, chmod, dpkg-deb --build), and
// each is a run of its own. Root's state must last from the first step to
// the last, as real root's files keep it, so such runs share one database
// for the whole build without being asked.
//
// The build is the nearest dpkg-buildpackage among the run's callers, named
// by its pid and start time and by the boot, so that two builds (at once,
// or one after another in one source tree) never share a database and a
// recycled pid meets none. The databases live in a directory of the user's
// own beside the locks (only the user may make or plant anything there), are
// loaded and saved as --db would, one run of a build at a time, and go once
// their build has ended. Their identity file tells a file that a step
// removed and whose inode number a new file took from the one recorded.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/proc.h"
#include "wrapper/wrapper.h"

namespace {

constexpr const char* PREFIX = "build-";
constexpr const char* SUFFIXES[] = {".db", ".db.xattr", ".db.ident", ".db.crash", ".wait"};

// The boot's own id, shortened: start times count from the boot.
std::string boot_id() {
  char buf[64] = {};
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "noboot";
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string id;
  for (ssize_t i = 0; i < n && id.size() < 12; ++i)
    if ((buf[i] >= '0' && buf[i] <= '9') || (buf[i] >= 'a' && buf[i] <= 'f')) id += buf[i];
  return id.empty() ? "noboot" : id;
}

// The words of /proc/PID/cmdline: its program and first argument.
bool command_words(int pid, std::string* first, std::string* second) {
  char path[40];
  snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  *first = buf;
  size_t len = strlen(buf);
  *second = static_cast<ssize_t>(len + 1) < n ? buf + len + 1 : "";
  return true;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A dpkg-buildpackage process: the program itself, or its interpreter
// running it (perl names the script as its first argument).
bool is_package_build(int pid) {
  std::string first, second;
  if (!command_words(pid, &first, &second)) return false;
  return base_name(first) == "dpkg-buildpackage" || base_name(second) == "dpkg-buildpackage";
}

// The nearest package build among our callers: its pid and start time.
bool find_build(int* pid, uint64_t* start) {
  int at = getppid();
  for (int depth = 0; at > 1 && depth < 64; ++depth) {
    proc_stat st;
    if (!proc_stat_read(at, &st)) return false;
    if (is_package_build(at)) {
      *pid = at;
      *start = st.start;
      return true;
    }
    at = st.ppid;
  }
  return false;
}

// Whether the first word of the build's root command is this program.
bool root_command_is_us(const char* cmd) {
  while (*cmd == ' ' || *cmd == '\t') ++cmd;
  std::string word;
  while (*cmd && *cmd != ' ' && *cmd != '\t') word += *cmd++;
  if (word.empty()) return false;
  std::string found;
  if (word.find('/') != std::string::npos) {
    found = word;
  } else {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
      size_t colon = dirs.find(':', start);
      if (colon == std::string::npos) colon = dirs.size();
      std::string dir = dirs.substr(start, colon - start);
      std::string candidate = (dir.empty() ? "." : dir) + "/" + word;
      if (access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      start = colon + 1;
    }
  }
  struct stat named, self;
  return !found.empty() && stat(found.c_str(), &named) == 0 && stat("/proc/self/exe", &self) == 0 &&
         named.st_dev == self.st_dev && named.st_ino == self.st_ino;
}

// Removes the sets of builds that have ended: another boot's, or those whose
// process is gone (or is another one on the same pid). One whose wait lock
// a run still holds is left to that run's successor.
void sweep_ended(const std::string& dir, const std::string& boot) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> ended;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(PREFIX, 0) != 0 || name.size() < 5 || name.compare(name.size() - 5, 5, ".wait") != 0) continue;
    std::string stem = name.substr(0, name.size() - 5);
    char their_boot[64] = {};
    int pid = 0;
    unsigned long long start = 0;
    if (sscanf(stem.c_str() + strlen(PREFIX), "%63[0-9a-z]-%d-%llu", their_boot, &pid, &start) != 3) continue;
    if (their_boot == boot && pid > 0 && process_start_ticks(pid) == start) continue;
    ended.push_back(stem);
  }
  closedir(d);
  for (const std::string& stem : ended) {
    std::string wait = dir + "/" + stem + ".wait";
    int fd = open(wait.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      for (const char* s : SUFFIXES) unlink((dir + "/" + stem + s).c_str());
    }
    close(fd);
  }
}

}  // namespace

int build_state_find(build_state* b, std::string* error) {
  const char* gain = getenv("DEB_GAIN_ROOT_CMD");
  const char* rrr = getenv("DEB_RULES_REQUIRES_ROOT");
  // dpkg-buildpackage sets the root command for the rules only where they
  // call it themselves, step by step.
  if (!gain || !*gain || !rrr || !*rrr || strcmp(rrr, "no") == 0 || strcmp(rrr, "binary-targets") == 0) return 0;
  if (!root_command_is_us(gain)) return 0;
  int pid = 0;
  uint64_t start = 0;
  if (!find_build(&pid, &start)) {
    fprintf(stderr,
            "tarnwick: DEB_GAIN_ROOT_CMD names this program, but no dpkg-buildpackage is among its callers: this "
            "run keeps no state for the next step (give each step --db FILE to keep one)\n");
    return 0;
  }
  std::string dir;
  if (!private_state_dir("builds", &dir, error)) {
    *error = "cannot keep the package build's state: " + *error;
    return -1;
  }
  std::string boot = boot_id();
  sweep_ended(dir, boot);
  std::string stem = dir + "/" + PREFIX + boot + "-" + std::to_string(pid) + "-" + std::to_string(start);
  b->db = stem + ".db";
  // Steps that a parallel make runs at once take their turns: one database
  // is one run at a time.
  std::string wait = stem + ".wait";
  b->wait_fd = open(wait.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (b->wait_fd < 0) {
    *error = "cannot keep the package build's state: " + wait + ": " + strerror(errno);
    return -1;
  }
  while (flock(b->wait_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      *error = "cannot keep the package build's state: " + wait + ": " + strerror(errno);
      close(b->wait_fd);
      b->wait_fd = -1;
      return -1;
    }
  }
  return 1;
}

void build_state_release(build_state* b) {
  if (b->wait_fd >= 0) close(b->wait_fd);
  b->wait_fd = -1;
}
