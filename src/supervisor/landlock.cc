// SPDX-License-Identifier: GPL-2.0-or-later
// Landlock domains of callers, and the device nodes made inside them. The
// supervisor makes a device node's empty file itself, outside every domain
// of the caller's; so the rulesets that a caller restricts itself with are
// kept, and such a file is made by a short-lived child that restricts
// itself with the same rulesets first. A domain is the ruleset as it was
// at the call; the child takes it as it is now, which is the same unless
// the caller adds rules to it afterwards. The domain is kept for the whole
// process, though the kernel gives it to the calling thread only: a thread
// that did not restrict itself is held to it too.
#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>

#include "ipc/proc.h"
#include "supervisor/internal.h"
#include "supervisor/numbers.h"

#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

landlock_layer::~landlock_layer() {
  if (fd >= 0) close(fd);
}

void landlock_taken(notice* n) {
  const auto* a = n->req->data.args;
  int ruleset = static_cast<int>(a[0]);
  // Newer kernels take -1 with flags that only change what is logged: no
  // new domain.
  if (ruleset < 0) return;
  int fd = -1;
  if (supervisor::thread_seen* t = thread_of(n)) {
    fd = static_cast<int>(syscall(SYS_pidfd_getfd, t->pidfd, ruleset, 0));
    // No such descriptor: the kernel refuses the call too.
    if (fd < 0 && errno == EBADF) return;
  }
  proc_ids* p = ids_of(n);
  if (fd < 0) {
    p->landlock = landlock_unknown(p->landlock);
    return;
  }
  auto layer = std::make_shared<landlock_layer>();
  layer->fd = fd;
  layer->below = p->landlock;
  p->landlock = std::move(layer);
}

// Kept as one that allows nothing: better a refused node than one made
// outside the domain.
std::shared_ptr<const landlock_layer> landlock_unknown(std::shared_ptr<const landlock_layer> below) {
  auto layer = std::make_shared<landlock_layer>();
  layer->below = std::move(below);
  return layer;
}

void landlock_unseen(supervisor* sv, pid_t pid) {
  uint64_t start = process_start_ticks(static_cast<int>(pid));
  if (pid <= 0 || !start) return;
  auto seen = sv->procs.find(pid);
  if (seen != sv->procs.end() && seen->second.start == start) {
    seen->second.landlock = landlock_unknown(seen->second.landlock);
    return;
  }
  // Forget those that are gone now and then, so the table stays small.
  if (sv->unseen_domains.size() > 4096) {
    for (auto i = sv->unseen_domains.begin(); i != sv->unseen_domains.end();)
      i = process_start_ticks(static_cast<int>(i->first)) == i->second ? std::next(i)
                                                                        : sv->unseen_domains.erase(i);
  }
  sv->unseen_domains[pid] = start;
}

namespace {

// Landlock's own limit of stacked domains.
constexpr int MAX_LAYERS = 16;

// Made as the library makes it: the real call first, which fails with
// EPERM only once every other check passed (a security module's, such as
// Landlock's rights to make each kind of node, comes before it). A caller
// that may make the node itself (a whiteout, 0:0) has made it: it goes
// again, for the empty file. Only system calls: it runs in a child of a
// threaded process.
long make_empty(int dir, const char* last, mode_t type, dev_t dev, mode_t made) {
  if (mknodat(dir, last, type, dev) == 0) {
    if (unlinkat(dir, last, 0) != 0) return -errno;
  } else if (errno != EPERM) {
    return -errno;
  }
  int fd = openat(dir, last, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, made);
  if (fd < 0) return -errno;
  close(fd);
  return 0;
}

}  // namespace

long make_placeholder(notice* n, int dir, const char* last, mode_t type, dev_t dev, mode_t made) {
  const landlock_layer* top = ids_of(n)->landlock.get();
  if (!top) return make_empty(dir, last, type, dev, made);
  // The rulesets, the oldest first, gathered before the fork.
  int fds[MAX_LAYERS];
  int count = 0;
  for (const landlock_layer* l = top; l; l = l->below.get()) {
    if (count == MAX_LAYERS || l->fd < 0) return -EACCES;
    fds[count++] = l->fd;
  }
  pid_t pid = fork();
  if (pid < 0) return -errno;
  if (pid == 0) {
    long r = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : -EACCES;
    // A ruleset that is no ruleset, or one domain too many: the caller's
    // own call failed alike.
    for (int i = count - 1; r == 0 && i >= 0; --i)
      if (syscall(SYS_landlock_restrict_self, fds[i], 0) != 0 && errno != EBADFD && errno != E2BIG)
        r = -EACCES;
    if (r == 0) r = make_empty(dir, last, type, dev, made);
    _exit(static_cast<int>(-r));
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -EIO;
  if (!WIFEXITED(status)) return -EIO;
  return -static_cast<long>(WEXITSTATUS(status));
}
