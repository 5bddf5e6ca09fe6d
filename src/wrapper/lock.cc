// SPDX-License-Identifier: GPL-2.0-or-later
// One run per database: a run that saves takes exclusive locks for as long
// as it runs, one for the name of its save file (the directory's device
// and inode and the file's name in it, so that every symbolic link and bind
// mount of the directory meets at it) and one for the file itself (its
// device and inode, so that a hard link meets at it too). The lock files
// live in a directory of the user's own, where no neighbour can make them
// first: a lock file beside the database, in a directory that others may
// write, could be taken by anyone. The daemon inherits the locked
// descriptors, so the locks also cover the last save of a daemon that
// outlives a killed wrapper. Each lock file holds the pid of the run, for
// the message of the one refused; the run that took it removes it at its end,
// and the next run those that nobody holds any more.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ipc/owned_file.h"
#include "wrapper/wrapper.h"

namespace {

std::string holder_of(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  buf[n] = 0;
  long pid = strtol(buf, nullptr, 10);
  return pid > 0 ? " (pid " + std::to_string(pid) + ")" : "";
}

// Our user's number as the namespace above ours knows it: a run started
// inside a run's own user namespace (where we are 0) must find the same lock
// directory as one started outside.
unsigned long outer_uid() {
  unsigned long me = geteuid();
  FILE* f = fopen("/proc/self/uid_map", "re");
  if (!f) return me;
  unsigned long inside, outside, count;
  while (fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3) {
    if (me >= inside && me - inside < count) {
      fclose(f);
      return outside + (me - inside);
    }
  }
  fclose(f);
  return me;
}

bool private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::string dir_refusal(const std::string& dir, const struct stat& st) {
  char owner[300];
  owned_user_name(st.st_uid, owner, sizeof owner);
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "cannot use the lock directory " + dir + ": it is not a directory of yours that only you may write (owner " +
         owner + ", mode " + mode + "); have it removed, so that the next run makes its own";
}

// Makes `dir` (0700) where it is missing; true where it is ours alone.
bool usable_dir(const std::string& dir, std::string* error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make the lock directory " + dir + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    *error = "cannot use the lock directory " + dir + ": " + strerror(errno);
    return false;
  }
  if (!private_dir(st)) {
    *error = dir_refusal(dir, st);
    return false;
  }
  return true;
}

// Where the locks go: /tmp/tarnwick-UID, made for the purpose and refused
// when it is not ours alone, and besides it the runtime directory
// /run/user/UID where there is one (nobody else can make anything in
// /run/user). A run started outside a login session finds no runtime
// directory, so both take their locks in /tmp; a neighbour who squats that
// name before us keeps only the runs without a runtime directory from
// their database.
bool lock_dirs(std::vector<std::string>* dirs, std::string* error) {
  std::string id = std::to_string(outer_uid());
  std::string runtime = "/run/user/" + id;
  struct stat st;
  bool have_runtime = lstat(runtime.c_str(), &st) == 0 && private_dir(st);
  std::string tmp = "/tmp/tarnwick-" + id;
  if (have_runtime) {
    std::string r = runtime + "/tarnwick";
    if (!usable_dir(r, error)) return false;
    dirs->push_back(r);
    std::string ignored;
    if (usable_dir(tmp, &ignored)) dirs->push_back(tmp);
    return true;
  }
  if (!usable_dir(tmp, error)) return false;
  dirs->push_back(tmp);
  return true;
}

std::string hex(uint64_t v) {
  char buf[20];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

uint64_t name_hash(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Takes one lock file. 1: taken; 0: another run holds it (*holder says
// which); -1: failed, with *error set.
int take(db_lock::slot* s, std::string* holder, std::string* error) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = open(s->path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = s->path + ": " + strerror(errno);
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      *holder = holder_of(fd);
      close(fd);
      if (e == EWOULDBLOCK) return 0;
      *error = s->path + ": " + strerror(e);
      return -1;
    }
    // The run before us may have removed the file after we opened it: the
    // lock counts only while the name still leads to the locked file.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(s->path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      }
      s->fd = fd;
      s->ino = held.st_ino;
      s->dev = held.st_dev;
      return 1;
    }
    close(fd);
  }
  *error = s->path + " keeps changing";
  return -1;
}

// Lock files that no run holds any more (left by a wrapper and a daemon
// that were both killed): removed while we hold them, as let_go does, so
// that a run that opened one meanwhile sees that it went and makes another.
void sweep(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    size_t len = strlen(e->d_name);
    if (len < 5 || strcmp(e->d_name + len - 5, ".lock") != 0) continue;
    std::string path = dir + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      unlink(path.c_str());
    close(fd);
  }
  closedir(d);
}

void let_go(db_lock::slot* s) {
  if (s->fd < 0) return;
  // Removed while still held, so that a run waiting to open it finds either
  // the locked file or none.
  struct stat named;
  if (stat(s->path.c_str(), &named) == 0 && named.st_dev == s->dev && named.st_ino == s->ino)
    unlink(s->path.c_str());
  close(s->fd);
  s->fd = -1;
}

}  // namespace

bool lock_database(const std::string& named, const std::string& save_file, db_lock* lock,
                   std::string* error) {
  std::vector<std::string> dirs;
  if (!lock_dirs(&dirs, error)) {
    *error = "cannot lock the database " + named + ": " + *error;
    return false;
  }
  std::string parent = parent_of(save_file);
  struct stat ds;
  if (stat(parent.c_str(), &ds) != 0) {
    *error = "cannot lock the database " + named + ": " + parent + ": " + strerror(errno);
    return false;
  }
  std::string by_name = "/name-" + hex(ds.st_dev) + "-" + hex(ds.st_ino) + "-" +
                        hex(name_hash(save_file.substr(save_file.rfind('/') + 1))) + ".lock";
  // A database that does not exist yet has no other name.
  struct stat fs;
  std::string by_file;
  if (stat(save_file.c_str(), &fs) == 0) by_file = "/file-" + hex(fs.st_dev) + "-" + hex(fs.st_ino) + ".lock";
  for (const std::string& dir : dirs) {
    sweep(dir);
    lock->slots.push_back({dir + by_name, false});
    if (!by_file.empty()) lock->slots.push_back({dir + by_file, true});
  }
  for (db_lock::slot& s : lock->slots) {
    std::string holder;
    int got = take(&s, &holder, error);
    if (got == 1) continue;
    unlock_database(lock);
    if (got < 0) {
      *error = "cannot lock the database " + named + ": " + *error;
    } else if (s.of_file) {
      // A hard link, or a bind mount of the file itself.
      *error = "the database " + named + " is in use by another run" + holder + " through another name of the file " +
               save_file + " (a hard link or a mount of it), and only one run at a time may use it";
    } else if (named != save_file) {
      // The other run may have come through another name: say which file
      // both names lead to.
      *error = "the database " + named + " is in use by another run" + holder + ": it is the file " + save_file +
               ", and only one run at a time may use it";
    } else {
      *error = "the database " + named + " is in use by another run" + holder + "; only one run at a time may use it";
    }
    return false;
  }
  return true;
}

bool private_state_dir(const char* name, std::string* dir, std::string* error) {
  std::vector<std::string> dirs;
  if (!lock_dirs(&dirs, error)) return false;
  *dir = dirs[0] + "/" + name;
  return usable_dir(*dir, error);
}

void unlock_database(db_lock* lock) {
  for (db_lock::slot& s : lock->slots) let_go(&s);
}

int hand_down_locks(const db_lock& lock, int first) {
  // Moved out of the way first, so that one placed where another goes is
  // not closed by the other's dup2.
  std::vector<int> moved;
  int above = first + static_cast<int>(lock.slots.size());
  for (const db_lock::slot& s : lock.slots)
    if (s.fd >= 0) moved.push_back(fcntl(s.fd, F_DUPFD_CLOEXEC, above));
  int next = first;
  for (int fd : moved) {
    if (fd < 0 || dup2(fd, next) < 0) return -1;
    close(fd);
    ++next;
  }
  return next;
}
