// One run per database: a run that saves takes an exclusive lock on
// FILE.lock beside its save file for as long as it runs. FILE is the real
// file (links followed, see resolve_db), so that two names of one database
// meet at one lock. The daemon inherits
// the locked descriptor, so the lock also covers the last save of a daemon
// that outlives a killed wrapper. The lock file holds the pid of the run, for
// the message of the one refused; the run that took it removes it at its end.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

bool lock_database(const std::string& named, const std::string& save_file, db_lock* lock,
                   std::string* error) {
  lock->path = save_file + ".lock";
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Never through a link: a neighbour's link must not make us create or
    // truncate a file elsewhere.
    int fd = open(lock->path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EACCES) fd = open(lock->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot lock the database " + named + ": " + lock->path + ": " + strerror(errno);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      std::string who = holder_of(fd);
      close(fd);
      // The other run may have come through another name: say which file
      // both names lead to.
      if (e == EWOULDBLOCK && named != save_file)
        *error = "the database " + named + " is in use by another run" + who + ": it is the file " + save_file +
                 ", and only one run at a time may use it";
      else if (e == EWOULDBLOCK)
        *error = "the database " + named + " is in use by another run" + who +
                 "; only one run at a time may use it";
      else
        *error = "cannot lock the database " + named + ": " + strerror(e);
      return false;
    }
    // The run before us may have removed the file after we opened it: the
    // lock counts only while the name still leads to the locked file.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(lock->path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      }
      lock->fd = fd;
      lock->ino = held.st_ino;
      lock->dev = held.st_dev;
      return true;
    }
    close(fd);
  }
  *error = "cannot lock the database " + named + ": " + lock->path + " keeps changing";
  return false;
}

void unlock_database(db_lock* lock) {
  if (lock->fd < 0) return;
  // Removed while still held, so that a run waiting to open it finds either
  // the locked file or none.
  struct stat named;
  if (stat(lock->path.c_str(), &named) == 0 && named.st_dev == lock->dev && named.st_ino == lock->ino)
    unlink(lock->path.c_str());
  close(lock->fd);
  lock->fd = -1;
}
