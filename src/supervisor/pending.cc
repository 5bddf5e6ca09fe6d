// SPDX-License-Identifier: GPL-2.0-or-later
// Changes that a caller's own call makes: removals, renames over a file and
// creations are left to the kernel, so that every confinement of the caller
// applies to them. What the database must hear is settled once the call is
// over: the removed inode is held until then, so its number cannot pass to
// a new file, and a new name is recorded before any further call of ours.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "supervisor/internal.h"
#include "supervisor/numbers.h"

namespace {

using change = supervisor::pending_change;

bool thread_gone(int pidfd) {
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Settles c when its outcome shows; true when it is done with.
bool settle(supervisor* sv, change* c, bool over) {
  notice n{sv, nullptr, c->tid, false};
  n.settled_as = &c->ids;
  rules_io io = io_for(&n);
  if (c->removal) {
    // Gone at its last link, as the rules say; kept while the call may
    // still run.
    rules_held h{c->fd, c->st, c->id};
    return rules_forget_if_gone(&io, "unlink", &h) != 0 || over;
  }
  struct stat st;
  if (fstatat(c->fd, c->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return over;
  file_ident id;
  mode_t asked;
  rules_file made{c->fd, c->last.c_str(), 0};
  const char* fn = S_ISDIR(c->mode) ? "mkdir" : "mknod";
  if (rules_mend_created(&io, &made, c->mode, &st, &id, &asked) == 0)
    rules_record_created(&io, fn, &st, id, c->fd, c->last.c_str(), asked, c->mode, 0);
  return true;
}

change make_change(notice* n, bool removal, int fd) {
  change c;
  c.tid = n->tid;
  c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, n->tid, PIDFD_THREAD));
  c.removal = removal;
  c.fd = fd;
  c.mode = 0;
  return c;
}

}  // namespace

void pending_removal(notice* n, const rules_held& held) {
  change c = make_change(n, true, held.fd);
  c.st = held.st;
  c.id = held.id;
  n->sv->pending.push_back(std::move(c));
}

void pending_creation(notice* n, int dir_fd, const char* last, mode_t mode) {
  change c = make_change(n, false, dir_fd);
  c.last = last;
  c.mode = mode;
  c.ids = *ids_of(n);
  n->sv->pending.push_back(std::move(c));
}

void pending_settle(supervisor* sv, pid_t tid) {
  auto& list = sv->pending;
  for (size_t i = 0; i < list.size();) {
    change& c = list[i];
    // The thread is in a new call, or gone: its earlier call is over.
    bool over = c.tid == tid || thread_gone(c.pidfd);
    if (!settle(sv, &c, over)) {
      ++i;
      continue;
    }
    close(c.fd);
    if (c.pidfd >= 0) close(c.pidfd);
    list[i] = std::move(list.back());
    list.pop_back();
  }
}

bool pending_any(const supervisor* sv) { return !sv->pending.empty(); }
