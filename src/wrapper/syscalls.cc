#include "wrapper/syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>

#include <algorithm>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "rules/rules.h"

// Newer than these headers; the numbers are this architecture's.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#define SYS_getxattrat 464
#define SYS_listxattrat 465
#define SYS_removexattrat 466
#endif

namespace {

// The calls the supervisor answers. Everything else never leaves the kernel.
constexpr int NOTIFIED[] = {
    // identity
    SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid, SYS_getresuid, SYS_getresgid,
    SYS_getgroups, SYS_setuid, SYS_setgid, SYS_setreuid, SYS_setregid, SYS_setresuid,
    SYS_setresgid, SYS_setgroups, SYS_setfsuid, SYS_setfsgid, SYS_capget, SYS_capset,
    // status
    SYS_stat, SYS_lstat, SYS_fstat, SYS_newfstatat, SYS_statx,
    // updates
    SYS_chown, SYS_lchown, SYS_fchown, SYS_fchownat, SYS_chmod, SYS_fchmod, SYS_fchmodat,
    SYS_fchmodat2, SYS_mknod, SYS_mknodat, SYS_mkdir, SYS_mkdirat, SYS_unlink, SYS_unlinkat,
    SYS_rmdir, SYS_rename, SYS_renameat, SYS_renameat2,
    // extended attributes
    SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, SYS_getxattr, SYS_lgetxattr, SYS_fgetxattr,
    SYS_listxattr, SYS_llistxattr, SYS_flistxattr, SYS_removexattr, SYS_lremovexattr,
    SYS_fremovexattr,
    SYS_setxattrat, SYS_getxattrat, SYS_listxattrat, SYS_removexattrat,
};

long install_bpf(const sock_fprog* prog, unsigned flags) {
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, prog);
}

}  // namespace

uint64_t syscall_cookie() {
  uint64_t c = 0;
  while (c == 0) {
    if (getentropy(&c, sizeof c) != 0) {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      c = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(getpid());
    }
  }
  return c;
}

int syscall_filter_install(uint64_t cookie) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    errno = ENOMEM;
    return -1;
  }
  // Other architectures' calls (32-bit programs, x32) are let through: the
  // supervisor reads only this architecture's records.
  int e = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
  if (!e) seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  for (int nr : NOTIFIED) {
    if (e) break;
    // The library's and client's own real calls carry the cookie.
    e = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, nr, 1, SCMP_A5_64(SCMP_CMP_NE, cookie));
  }
  // libseccomp builds the program; it is installed here so that the listener
  // can be asked to let a received call wait out signals (a call done on the
  // caller's behalf must not be repeated by a restart).
  int mem = e ? -1 : memfd_create("tarnwick-filter", MFD_CLOEXEC);
  if (!e && mem >= 0) e = seccomp_export_bpf(ctx, mem);
  seccomp_release(ctx);
  if (e || mem < 0) {
    if (mem >= 0) close(mem);
    errno = e ? -e : errno;
    return -1;
  }
  off_t len = lseek(mem, 0, SEEK_END);
  std::vector<sock_filter> code(static_cast<size_t>(len) / sizeof(sock_filter));
  ssize_t got = pread(mem, code.data(), code.size() * sizeof(sock_filter), 0);
  close(mem);
  if (got != static_cast<ssize_t>(code.size() * sizeof(sock_filter)) || code.empty()) {
    errno = EIO;
    return -1;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  long fd = install_bpf(&prog, SECCOMP_FILTER_FLAG_NEW_LISTENER |
                                   SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV);
  if (fd < 0 && errno == EINVAL) fd = install_bpf(&prog, SECCOMP_FILTER_FLAG_NEW_LISTENER);
  return static_cast<int>(fd);
}

int send_fd(int sock, int fd) {
  char byte = 'f';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == 1) return 0;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

int recv_fd(int sock) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  for (;;) {
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return -1;
    break;
  }
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// ---- the supervisor ----

namespace {

constexpr int TIMEOUT_MS = 10000;
constexpr uint32_t NONE = static_cast<uint32_t>(-1);
constexpr int MAX_GROUPS = 256;

using id_set = rules_id_set;

// The invented identity of one process (thread group).
struct proc_ids {
  uint64_t start;  // start time, to tell a recycled pid
  id_set uids{0, 0, 0, 0};
  id_set gids{0, 0, 0, 0};
  std::vector<uint32_t> groups{0};
};

struct supervisor {
  int listener = -1;
  const client_conn* conn = nullptr;
  bool unknown_is_real = false;
  bool debug = false;
  bool daemon_lost = false;
  std::unordered_map<pid_t, proc_ids> procs;
  // Threads seen before: their thread group, and a pidfd that tells when the
  // thread is gone (so that a recycled id is never taken for it).
  struct thread_seen {
    pid_t tgid;
    int pidfd;
  };
  std::unordered_map<pid_t, thread_seen> threads;
};

// One notification being answered.
struct notice {
  supervisor* sv;
  seccomp_notif* req;
  pid_t tid;
  bool gone;  // the call went away while we read its memory
};

// Whether the call is still waiting for us: what we read of its memory is
// then what it passed.
bool still_valid(notice* n) {
  if (n->gone) return false;
  uint64_t id = n->req->id;
  if (ioctl(n->sv->listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) n->gone = true;
  return !n->gone;
}

// Reads `len` bytes of the caller's memory. 0 or -errno.
long read_mem(notice* n, uint64_t addr, void* out, size_t len) {
  if (len == 0) return 0;
  if (addr == 0) return -EFAULT;
  iovec local{out, len};
  iovec remote{reinterpret_cast<void*>(addr), len};
  ssize_t got = process_vm_readv(n->tid, &local, 1, &remote, 1, 0);
  if (!still_valid(n)) return -EINTR;
  if (got != static_cast<ssize_t>(len)) return -EFAULT;
  return 0;
}

long write_mem(notice* n, uint64_t addr, const void* in, size_t len) {
  if (len == 0) return 0;
  if (addr == 0) return -EFAULT;
  iovec local{const_cast<void*>(in), len};
  iovec remote{reinterpret_cast<void*>(addr), len};
  ssize_t put = process_vm_writev(n->tid, &local, 1, &remote, 1, 0);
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
    iovec local{out + have, chunk};
    iovec remote{reinterpret_cast<void*>(at), chunk};
    ssize_t got = process_vm_readv(n->tid, &local, 1, &remote, 1, 0);
    if (!still_valid(n)) return -EINTR;
    if (got <= 0) return -EFAULT;
    if (memchr(out + have, '\0', static_cast<size_t>(got))) return 0;
    have += static_cast<size_t>(got);
  }
  return too_long;
}

// ---- the seam: real calls on the caller's behalf ----

// Room for such a name, on the stack: one is made for every notified call.
struct proc_path {
  char buf[4096 + 64];
  const char* c_str() const { return buf; }
};

// A caller's file name as we can reach it: through its working directory or
// its descriptor in /proc. `follow` is false when the last component is not
// to be followed.
long resolve(notice* n, const rules_file* f, proc_path* out, bool* follow) {
  *follow = !(f->flags & AT_SYMLINK_NOFOLLOW);
  int len;
  if (!f->path || (f->path[0] == '\0' && (f->flags & AT_EMPTY_PATH))) {
    // The descriptor (or directory) itself: a magic link, always followed.
    if (f->dirfd == AT_FDCWD)
      len = snprintf(out->buf, sizeof out->buf, "/proc/%d/cwd", n->tid);
    else if (f->dirfd < 0)
      return -EBADF;
    else
      len = snprintf(out->buf, sizeof out->buf, "/proc/%d/fd/%d", n->tid, f->dirfd);
    *follow = true;
    return len < static_cast<int>(sizeof out->buf) ? 0 : -ENAMETOOLONG;
  }
  if (f->path[0] == '\0') return -ENOENT;
  if (f->path[0] == '/')
    len = snprintf(out->buf, sizeof out->buf, "%s", f->path);
  else if (f->dirfd == AT_FDCWD)
    len = snprintf(out->buf, sizeof out->buf, "/proc/%d/cwd/%s", n->tid, f->path);
  else if (f->dirfd < 0)
    return -EBADF;
  else
    len = snprintf(out->buf, sizeof out->buf, "/proc/%d/fd/%d/%s", n->tid, f->dirfd, f->path);
  return len < static_cast<int>(sizeof out->buf) ? 0 : -ENAMETOOLONG;
}

long sys_result(long r) { return r < 0 ? -errno : r; }


long io_statx(notice* n, const rules_file* f, int extra_flags, unsigned mask, struct statx* x) {
  proc_path p;
  bool follow;
  if (long r = resolve(n, f, &p, &follow)) return r;
  int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | extra_flags;
  return sys_result(statx(AT_FDCWD, p.c_str(), flags, mask, x));
}

long io_status(void* ctx, const rules_file* f, struct stat* st, file_ident* id) {
  struct statx x;
  long r = io_statx(static_cast<notice*>(ctx), f, AT_STATX_SYNC_AS_STAT,
                    STATX_BASIC_STATS | STATX_BTIME, &x);
  if (r) return r;
  rules_stat_from_statx(st, &x);
  *id = file_ident{};
  if (x.stx_mask & STATX_BTIME) *id = file_ident{x.stx_btime.tv_sec, x.stx_btime.tv_nsec, IDENT_PRESENT};
  return 0;
}

long io_chown(void* ctx, const rules_file* f, uid_t uid, gid_t gid) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  return sys_result(fchownat(AT_FDCWD, p.c_str(), uid, gid, follow ? 0 : AT_SYMLINK_NOFOLLOW));
}

long io_chmod(void* ctx, const rules_file* f, mode_t mode) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  if (follow) return sys_result(fchmodat(AT_FDCWD, p.c_str(), mode, 0));
  return sys_result(syscall(SYS_fchmodat2, AT_FDCWD, p.c_str(), mode, AT_SYMLINK_NOFOLLOW));
}

// The supervisor's umask is 0: a file made for the caller gets the caller's.
mode_t caller_umask(notice* n);

long io_hold(void* ctx, const rules_file* f, rules_held* h) {
  proc_path p;
  bool follow;
  h->fd = -1;
  rules_file at{f->dirfd, f->path, f->flags | AT_SYMLINK_NOFOLLOW};
  if (long r = resolve(static_cast<notice*>(ctx), &at, &p, &follow)) return r;
  h->fd = open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (h->fd < 0) return -errno;
  struct statx x;
  if (statx(h->fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &x) != 0) {
    long e = -errno;
    close(h->fd);
    h->fd = -1;
    return e;
  }
  rules_stat_from_statx(&h->st, &x);
  h->id = file_ident{};
  if (x.stx_mask & STATX_BTIME) h->id = file_ident{x.stx_btime.tv_sec, x.stx_btime.tv_nsec, IDENT_PRESENT};
  return 0;
}

long io_held_status(void*, const rules_held* h, struct stat* st) {
  return sys_result(fstat(h->fd, st));
}

void io_release(void*, rules_held* h) {
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
}

long io_getxattr(void* ctx, const rules_file* f, const char* name, void* value, size_t size) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  return sys_result(follow ? getxattr(p.c_str(), name, value, size)
                           : lgetxattr(p.c_str(), name, value, size));
}

long io_setxattr(void* ctx, const rules_file* f, const char* name, const void* value, size_t size,
                 int flags) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  return sys_result(follow ? setxattr(p.c_str(), name, value, size, flags)
                           : lsetxattr(p.c_str(), name, value, size, flags));
}

long io_listxattr(void* ctx, const rules_file* f, char* list, size_t size) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  return sys_result(follow ? listxattr(p.c_str(), list, size) : llistxattr(p.c_str(), list, size));
}

long io_removexattr(void* ctx, const rules_file* f, const char* name) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  return sys_result(follow ? removexattr(p.c_str(), name) : lremovexattr(p.c_str(), name));
}

long io_unlink(void* ctx, const rules_file* f, int flags) {
  proc_path p;
  bool follow;
  if (long r = resolve(static_cast<notice*>(ctx), f, &p, &follow)) return r;
  return sys_result(unlinkat(AT_FDCWD, p.c_str(), flags));
}

long io_rename(void* ctx, const rules_file* from, const rules_file* to, unsigned flags) {
  notice* n = static_cast<notice*>(ctx);
  proc_path a, b;
  bool follow;
  if (long r = resolve(n, from, &a, &follow)) return r;
  if (long r = resolve(n, to, &b, &follow)) return r;
  return sys_result(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags));
}

long daemon_failed(supervisor* sv, const char* fn, int e) {
  if (!sv->daemon_lost)
    fprintf(stderr, "tarnwick: %s: the daemon is not answering (%s); calls fail from now on\n", fn,
            strerror(e));
  sv->daemon_lost = true;
  return -EIO;
}

long io_call(void* ctx, const char* fn, ipc_msg* m) {
  supervisor* sv = static_cast<notice*>(ctx)->sv;
  if (sv->daemon_lost) return -EIO;
  uint32_t op = m->op;
  // As the library: a read the daemon's published table answers needs no
  // round trip.
  if (client_read_table(sv->conn, m)) return 0;
  if (int e = client_call_patient(sv->conn, m, TIMEOUT_MS)) return daemon_failed(sv, fn, e);
  if (m->op != op) return daemon_failed(sv, fn, EPROTO);
  return 0;
}

long io_send(void* ctx, const char* fn, ipc_msg* m) {
  supervisor* sv = static_cast<notice*>(ctx)->sv;
  if (sv->daemon_lost) return -EIO;
  int e = client_send_patient(sv->conn, m, TIMEOUT_MS);
  if (!e && !client_daemon_alive(sv->conn, true)) e = ESRCH;
  if (e) return daemon_failed(sv, fn, e);
  return 0;
}

// ---- /proc facts about the caller ----

// A field of /proc/TID/status ("Umask:", "Tgid:", ...), or `fallback`.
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

// Start time (field 22 of /proc/PID/stat), 0 when the process is gone.
uint64_t start_time(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char buf[1024];
  size_t len = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[len] = '\0';
  // The command name may hold blanks and parentheses: count after the last ')'.
  char* p = strrchr(buf, ')');
  if (!p) return 0;
  int field = 2;
  for (++p; *p && field < 22; ++p)
    if (*p == ' ') ++field;
  return strtoull(p, nullptr, 10);
}

bool thread_alive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

proc_ids* ids_of_slow(notice* n, pid_t* tgid);

// The invented ids of the caller's process. A process seen for the first
// time takes its parent's (a fork copies them), or root's.
proc_ids* ids_of(notice* n) {
  supervisor* sv = n->sv;
  auto t = sv->threads.find(n->tid);
  if (t != sv->threads.end()) {
    if (thread_alive(t->second.pidfd)) {
      auto it = sv->procs.find(t->second.tgid);
      if (it != sv->procs.end()) return &it->second;
    }
    close(t->second.pidfd);
    sv->threads.erase(t);
  }
  pid_t tgid;
  proc_ids* p = ids_of_slow(n, &tgid);
  // The caller waits in its call, so the id is its own while we look.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, n->tid, PIDFD_THREAD));
  if (pidfd >= 0) {
    if (sv->threads.size() > 4096) {
      for (auto i = sv->threads.begin(); i != sv->threads.end();) {
        if (thread_alive(i->second.pidfd)) {
          ++i;
        } else {
          close(i->second.pidfd);
          i = sv->threads.erase(i);
        }
      }
    }
    sv->threads[n->tid] = supervisor::thread_seen{tgid, pidfd};
  }
  return p;
}

proc_ids* ids_of_slow(notice* n, pid_t* tgid_out) {
  supervisor* sv = n->sv;
  pid_t tgid = static_cast<pid_t>(atoi(status_field(n->tid, "Tgid:").c_str()));
  if (tgid <= 0) tgid = n->tid;
  *tgid_out = tgid;
  uint64_t start = start_time(tgid);
  auto it = sv->procs.find(tgid);
  if (it != sv->procs.end() && it->second.start == start) return &it->second;
  proc_ids fresh;
  fresh.start = start;
  pid_t ppid = static_cast<pid_t>(atoi(status_field(tgid, "PPid:").c_str()));
  auto parent = sv->procs.find(ppid);
  if (ppid > 0 && parent != sv->procs.end() && parent->second.start == start_time(ppid)) {
    fresh.uids = parent->second.uids;
    fresh.gids = parent->second.gids;
    fresh.groups = parent->second.groups;
  }
  // Forget processes that are gone now and then, so the table stays small.
  if (sv->procs.size() > 4096) {
    for (auto i = sv->procs.begin(); i != sv->procs.end();)
      i = start_time(i->first) == i->second.start ? std::next(i) : sv->procs.erase(i);
  }
  proc_ids& slot = sv->procs[tgid];
  slot = fresh;
  return &slot;
}

// ---- identity calls, as the kernel treats root and others ----

// The transitions are the shared rules'.
long set_fs(id_set* s, bool privileged, uint32_t id) {
  bool changed;
  return rules_set_fs_id(s, privileged, id, &changed);
}

long put_ids(notice* n, const id_set& s) {
  const auto* a = n->req->data.args;
  uint32_t v[3] = {s.r, s.e, s.s};
  for (int i = 0; i < 3; ++i)
    if (long r = write_mem(n, a[i], &v[i], sizeof v[i])) return r;
  return 0;
}

// The capabilities root holds: the whole bounding set.
long root_caps(notice* n) {
  const auto* a = n->req->data.args;
  __user_cap_header_struct hdr;
  if (long r = read_mem(n, a[0], &hdr, sizeof hdr)) return r;
  int words = hdr.version == _LINUX_CAPABILITY_VERSION_1 ? 1
              : hdr.version == _LINUX_CAPABILITY_VERSION_2 ||
                      hdr.version == _LINUX_CAPABILITY_VERSION_3
                  ? 2
                  : 0;
  if (!words || a[1] == 0) return 1;  // the kernel's own answer
  __user_cap_data_struct data[2] = {};
  if (long r = read_mem(n, a[1], data, sizeof data[0] * words)) return r;
  std::string bnd = status_field(n->tid, "CapBnd:");
  uint64_t set = strtoull(bnd.c_str(), nullptr, 16);
  for (int i = 0; i < words; ++i) {
    data[i].effective = data[i].permitted = static_cast<uint32_t>(set >> (32 * i));
  }
  return write_mem(n, a[1], data, sizeof data[0] * words);
}

// ---- dispatch ----

// A call's answer: the result, or the call goes on in the kernel.
struct answer {
  long val;
  bool go_on;
};

answer done(long v) { return answer{v, false}; }
constexpr answer GO_ON{0, true};

constexpr size_t PATH_CAP = 4096;

// The caller's invented identity, for the owner of what is made for it.
void io_fs_ids(void* ctx, uint32_t* uid, uint32_t* gid) {
  proc_ids* p = ids_of(static_cast<notice*>(ctx));
  *uid = p->uids.fs;
  *gid = p->gids.fs;
}

void io_creds(void* ctx, bool effective, uint32_t* uid, uint32_t* gid) {
  proc_ids* p = ids_of(static_cast<notice*>(ctx));
  *uid = effective ? p->uids.e : p->uids.r;
  *gid = effective ? p->gids.e : p->gids.r;
}

bool io_in_groups(void* ctx, uint32_t gid) {
  proc_ids* p = ids_of(static_cast<notice*>(ctx));
  for (uint32_t g : p->groups)
    if (g == gid) return true;
  return false;
}

const rules_io IO_TEMPLATE = {nullptr,        io_status,   io_hold,      io_held_status,
                              io_release,     io_chown,    io_chmod,     io_unlink,
                              io_rename,      io_getxattr, io_setxattr,  io_listxattr,
                              io_removexattr, io_call,     io_send,      io_fs_ids,
                              io_creds,       io_in_groups, false};

answer identity_call(notice* n, int nr) {
  const auto* a = n->req->data.args;
  proc_ids* p = ids_of(n);
  bool priv = p->uids.e == 0;
  auto u32 = [&](int i) { return static_cast<uint32_t>(a[i]); };
  switch (nr) {
    case SYS_getuid: return done(p->uids.r);
    case SYS_geteuid: return done(p->uids.e);
    case SYS_getgid: return done(p->gids.r);
    case SYS_getegid: return done(p->gids.e);
    case SYS_getresuid: return done(put_ids(n, p->uids));
    case SYS_getresgid: return done(put_ids(n, p->gids));
    case SYS_getgroups: {
      int size = static_cast<int>(a[0]);
      int count = static_cast<int>(p->groups.size());
      if (size < 0) return done(-EINVAL);
      if (size == 0) return done(count);
      if (size < count) return done(-EINVAL);
      long r = write_mem(n, a[1], p->groups.data(), p->groups.size() * sizeof(uint32_t));
      return done(r ? r : count);
    }
    case SYS_setgroups: {
      size_t size = a[0];
      if (size > MAX_GROUPS) return done(-EINVAL);
      if (!priv) return done(-EPERM);
      std::vector<uint32_t> g(size);
      if (long r = read_mem(n, a[1], g.data(), size * sizeof(uint32_t))) return done(r);
      p->groups = g;
      return done(0);
    }
    case SYS_setuid: return done(rules_set_id(&p->uids, priv, u32(0)));
    case SYS_setgid: return done(rules_set_id(&p->gids, priv, u32(0)));
    case SYS_setreuid: return done(rules_set_re_ids(&p->uids, priv, u32(0), u32(1)));
    case SYS_setregid: return done(rules_set_re_ids(&p->gids, priv, u32(0), u32(1)));
    case SYS_setresuid: return done(rules_set_res_ids(&p->uids, priv, u32(0), u32(1), u32(2)));
    case SYS_setresgid: return done(rules_set_res_ids(&p->gids, priv, u32(0), u32(1), u32(2)));
    case SYS_setfsuid: return done(set_fs(&p->uids, priv, u32(0)));
    case SYS_setfsgid: return done(set_fs(&p->gids, priv, u32(0)));
    case SYS_capget: {
      if (!priv) return GO_ON;
      long r = root_caps(n);
      return r == 1 ? GO_ON : done(r);
    }
    case SYS_capset:
      // As for root: what the bounding set allows is granted.
      return priv ? done(0) : GO_ON;
  }
  return GO_ON;
}

// Stat results: the real status on the caller's behalf, merged.
answer stat_call(notice* n, const rules_io* io, const char* fn, const rules_file* f,
                 uint64_t buf) {
  struct stat st;
  file_ident id;
  long r = io_status(n, f, &st, &id);
  if (r == 0) r = rules_merge_stat(io, fn, &st, id);
  if (r == 0) r = write_mem(n, buf, &st, sizeof st);
  return done(r);
}

answer statx_call(notice* n, const rules_io* io, const rules_file* f, int flags, unsigned mask,
                  uint64_t buf) {
  struct statx x;
  memset(&x, 0, sizeof x);
  long r = io_statx(n, f, flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), mask | STATX_BTIME, &x);
  if (r == 0) r = rules_merge_statx(io, "statx", &x);
  if (r == 0) r = write_mem(n, buf, &x, sizeof x);
  return done(r);
}

// A directory, device node, FIFO or socket made on the caller's behalf, as
// the library makes them: the real object keeps the bits its owner needs
// (a device node is an empty regular file), and the daemon hears that the
// inode is new, with the owner and mode the shared rules give it.
long create_for(notice* n, const rules_io* io, const char* fn, const rules_file* f, mode_t mode,
                dev_t dev) {
  mode_t type = mode & S_IFMT;
  bool dir = S_ISDIR(type);
  bool device = S_ISCHR(type) || S_ISBLK(type);
  mode_t forced = dir ? 0700 : 0600;
  proc_path p;
  bool follow;
  rules_file at{f->dirfd, f->path, AT_SYMLINK_NOFOLLOW};
  if (long r = resolve(n, &at, &p, &follow)) return r;
  mode_t made = ((mode & 01777) | forced) & ~caller_umask(n);
  long r;
  if (dir) {
    r = sys_result(mkdir(p.c_str(), made));
  } else if (device || S_ISREG(type) || type == 0) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, made);
    r = fd < 0 ? -errno : 0;
    if (fd >= 0) close(fd);
  } else {
    r = sys_result(mknod(p.c_str(), type | made, 0));
  }
  if (r) return r;
  struct stat st;
  file_ident id;
  r = io_status(n, &at, &st, &id);
  mode_t asked = rules_asked_perms(mode, st.st_mode, forced) | (dir ? 0 : mode & 06000);
  mode_t want = rules_real_perms(st.st_mode, asked);
  if (r == 0 && (st.st_mode & 07777) != want) {
    r = sys_result(chmod(p.c_str(), want));
    st.st_mode = (st.st_mode & S_IFMT) | want;
  }
  if (r == 0) r = rules_created_owned(io, fn, &st, id, f->dirfd, f->path, asked, mode & 07777);
  if (r == 0 && device) {
    ipc_msg m;
    rules_msg(&m, OP_MKNOD);
    rules_fill_ident(&m, &st, id);
    m.st.mode = type | (asked & 07777);
    m.st.rdev = dev;
    r = io->send(io->ctx, fn, &m);
  }
  // The caller is told that its creation failed: the new object goes again.
  if (r) unlinkat(AT_FDCWD, p.c_str(), dir ? AT_REMOVEDIR : 0);
  return r;
}

// The seam through which the shared rules act for the caller of `n`.
rules_io io_for(notice* n) {
  rules_io io = IO_TEMPLATE;
  io.ctx = n;
  io.unknown_is_real = n->sv->unknown_is_real;
  return io;
}

answer file_call(notice* n, int nr) {
  const auto* a = n->req->data.args;
  rules_io io = io_for(n);
  char path[PATH_CAP], path2[PATH_CAP];
  auto fd_of = [&](int i) { return static_cast<int>(a[i]); };
  auto get_path = [&](int i, char* out) {
    return read_string(n, a[i], out, PATH_CAP, -ENAMETOOLONG);
  };
  // A path argument that may be null with AT_EMPTY_PATH (the *at calls).
  auto get_at_path = [&](int i, char* out, int flags, const char** p) -> long {
    *p = out;
    if (a[i] == 0 && (flags & AT_EMPTY_PATH)) {
      *p = nullptr;
      return 0;
    }
    return get_path(i, out);
  };
  long r;
  switch (nr) {
    case SYS_stat:
    case SYS_lstat: {
      if ((r = get_path(0, path))) return done(r);
      rules_file f{AT_FDCWD, path, nr == SYS_lstat ? AT_SYMLINK_NOFOLLOW : 0};
      return stat_call(n, &io, nr == SYS_lstat ? "lstat" : "stat", &f, a[1]);
    }
    case SYS_fstat: {
      rules_file f{fd_of(0), nullptr, 0};
      return stat_call(n, &io, "fstat", &f, a[1]);
    }
    case SYS_newfstatat: {
      int flags = static_cast<int>(a[3]);
      const char* p;
      if ((r = get_at_path(1, path, flags, &p))) return done(r);
      rules_file f{fd_of(0), p, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)};
      return stat_call(n, &io, "fstatat", &f, a[2]);
    }
    case SYS_statx: {
      int flags = static_cast<int>(a[2]);
      const char* p;
      if ((r = get_at_path(1, path, flags, &p))) return done(r);
      rules_file f{fd_of(0), p, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)};
      return statx_call(n, &io, &f, flags, static_cast<unsigned>(a[3]), a[4]);
    }
    case SYS_chown:
    case SYS_lchown: {
      if ((r = get_path(0, path))) return done(r);
      rules_file f{AT_FDCWD, path, nr == SYS_lchown ? AT_SYMLINK_NOFOLLOW : 0};
      return done(rules_chown(&io, nr == SYS_lchown ? "lchown" : "chown", &f,
                              static_cast<uid_t>(a[1]), static_cast<gid_t>(a[2])));
    }
    case SYS_fchown: {
      rules_file f{fd_of(0), nullptr, 0};
      return done(rules_chown(&io, "fchown", &f, static_cast<uid_t>(a[1]),
                              static_cast<gid_t>(a[2])));
    }
    case SYS_fchownat: {
      int flags = static_cast<int>(a[4]);
      const char* p;
      if ((r = get_at_path(1, path, flags, &p))) return done(r);
      rules_file f{fd_of(0), p, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)};
      return done(rules_chown(&io, "fchownat", &f, static_cast<uid_t>(a[2]),
                              static_cast<gid_t>(a[3])));
    }
    case SYS_chmod: {
      if ((r = get_path(0, path))) return done(r);
      rules_file f{AT_FDCWD, path, 0};
      return done(rules_chmod(&io, "chmod", &f, static_cast<mode_t>(a[1])));
    }
    case SYS_fchmod: {
      rules_file f{fd_of(0), nullptr, 0};
      return done(rules_chmod(&io, "fchmod", &f, static_cast<mode_t>(a[1])));
    }
    case SYS_fchmodat:
    case SYS_fchmodat2: {
      int flags = nr == SYS_fchmodat2 ? static_cast<int>(a[3]) : 0;
      const char* p;
      if ((r = get_at_path(1, path, flags, &p))) return done(r);
      rules_file f{fd_of(0), p, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)};
      return done(rules_chmod(&io, "fchmodat", &f, static_cast<mode_t>(a[2])));
    }
    case SYS_mknod:
    case SYS_mknodat: {
      int i = nr == SYS_mknodat ? 1 : 0;
      if ((r = get_path(i, path))) return done(r);
      rules_file f{nr == SYS_mknodat ? fd_of(0) : AT_FDCWD, path, 0};
      mode_t mode = static_cast<mode_t>(a[i + 1]);
      // The kernel's 32-bit encoding is the C library's for such numbers.
      dev_t dev = static_cast<dev_t>(static_cast<uint32_t>(a[i + 2]));
      mode_t type = mode & S_IFMT;
      if (type != 0 && !S_ISREG(type) && !S_ISCHR(type) && !S_ISBLK(type) && !S_ISFIFO(type) &&
          !S_ISSOCK(type))
        return done(-EINVAL);
      return done(create_for(n, &io, "mknod", &f, mode ? mode : S_IFREG, dev));
    }
    case SYS_mkdir:
    case SYS_mkdirat: {
      int i = nr == SYS_mkdirat ? 1 : 0;
      mode_t mode = static_cast<mode_t>(a[i + 1]);
      if ((r = get_path(i, path))) return done(r);
      rules_file f{nr == SYS_mkdirat ? fd_of(0) : AT_FDCWD, path, 0};
      return done(create_for(n, &io, "mkdir", &f, S_IFDIR | (mode & 07777), 0));
    }
    case SYS_unlink:
    case SYS_rmdir: {
      if ((r = get_path(0, path))) return done(r);
      rules_file f{AT_FDCWD, path, 0};
      return done(rules_unlink(&io, nr == SYS_rmdir ? "rmdir" : "unlink", &f,
                               nr == SYS_rmdir ? AT_REMOVEDIR : 0));
    }
    case SYS_unlinkat: {
      if ((r = get_path(1, path))) return done(r);
      rules_file f{fd_of(0), path, 0};
      return done(rules_unlink(&io, "unlinkat", &f, static_cast<int>(a[2])));
    }
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2: {
      bool at = nr != SYS_rename;
      if ((r = get_path(at ? 1 : 0, path)) || (r = get_path(at ? 3 : 1, path2))) return done(r);
      rules_file from{at ? fd_of(0) : AT_FDCWD, path, 0};
      rules_file to{at ? fd_of(2) : AT_FDCWD, path2, 0};
      unsigned flags = nr == SYS_renameat2 ? static_cast<unsigned>(a[4]) : 0;
      return done(rules_rename(&io, "rename", &from, &to, flags));
    }
  }
  return GO_ON;
}

answer xattr_call(notice* n, int nr) {
  const auto* a = n->req->data.args;
  rules_io io = io_for(n);
  char path[PATH_CAP];
  char name[255 + 2];  // XATTR_NAME_MAX, its NUL and one more
  char value[XA_BUF_SIZE];
  long r;
  // Which file: a path followed or not, or a descriptor.
  bool by_fd = nr == SYS_fsetxattr || nr == SYS_fgetxattr || nr == SYS_flistxattr ||
               nr == SYS_fremovexattr;
  bool nofollow = nr == SYS_lsetxattr || nr == SYS_lgetxattr || nr == SYS_llistxattr ||
                  nr == SYS_lremovexattr;
  rules_file f{static_cast<int>(a[0]), nullptr, nofollow ? AT_SYMLINK_NOFOLLOW : 0};
  if (!by_fd) {
    if ((r = read_string(n, a[0], path, PATH_CAP, -ENAMETOOLONG))) return done(r);
    f = rules_file{AT_FDCWD, path, nofollow ? AT_SYMLINK_NOFOLLOW : 0};
  }
  bool lists = nr == SYS_listxattr || nr == SYS_llistxattr || nr == SYS_flistxattr;
  if (!lists) {
    // Longer than any name: the rules report it as too long.
    r = read_string(n, a[1], name, sizeof name, 0);
    if (r) return done(r);
    name[sizeof name - 1] = '\0';
  }
  switch (nr) {
    case SYS_setxattr:
    case SYS_lsetxattr:
    case SYS_fsetxattr: {
      size_t size = a[3];
      if (size > XA_BUF_SIZE) return done(-E2BIG);
      if (size && (r = read_mem(n, a[2], value, size))) return done(r);
      return done(rules_setxattr(&io, "setxattr", &f, name, a[2] ? value : nullptr, size,
                                 static_cast<int>(a[4])));
    }
    case SYS_getxattr:
    case SYS_lgetxattr:
    case SYS_fgetxattr: {
      size_t size = a[3] > XA_BUF_SIZE ? XA_BUF_SIZE : a[3];
      r = rules_getxattr(&io, "getxattr", &f, name, value, size);
      if (r > 0 && a[3]) {
        if (long w = write_mem(n, a[2], value, static_cast<size_t>(r))) return done(w);
      }
      return done(r);
    }
    case SYS_listxattr:
    case SYS_llistxattr:
    case SYS_flistxattr: {
      size_t size = a[2] > XA_BUF_SIZE ? XA_BUF_SIZE : a[2];
      r = rules_listxattr(&io, "listxattr", &f, value, size);
      if (r > 0 && a[2]) {
        if (long w = write_mem(n, a[1], value, static_cast<size_t>(r))) return done(w);
      }
      return done(r);
    }
    case SYS_removexattr:
    case SYS_lremovexattr:
    case SYS_fremovexattr:
      return done(rules_removexattr(&io, "removexattr", &f, name));
  }
  return GO_ON;
}

answer dispatch(notice* n) {
  int nr = n->req->data.nr;
  if (n->req->data.arch != AUDIT_ARCH_X86_64) return GO_ON;
  switch (nr) {
    case SYS_getuid: case SYS_geteuid: case SYS_getgid: case SYS_getegid:
    case SYS_getresuid: case SYS_getresgid: case SYS_getgroups: case SYS_setuid:
    case SYS_setgid: case SYS_setreuid: case SYS_setregid: case SYS_setresuid:
    case SYS_setresgid: case SYS_setgroups: case SYS_setfsuid: case SYS_setfsgid:
    case SYS_capget: case SYS_capset:
      return identity_call(n, nr);
    case SYS_setxattr: case SYS_lsetxattr: case SYS_fsetxattr: case SYS_getxattr:
    case SYS_lgetxattr: case SYS_fgetxattr: case SYS_listxattr: case SYS_llistxattr:
    case SYS_flistxattr: case SYS_removexattr: case SYS_lremovexattr: case SYS_fremovexattr:
      return xattr_call(n, nr);
    case SYS_setxattrat: case SYS_getxattrat: case SYS_listxattrat: case SYS_removexattrat:
      // Not covered yet: better refused than done on the real file.
      return done(-ENOSYS);
  }
  return file_call(n, nr);
}

void* supervise(void* arg) {
  supervisor* sv = static_cast<supervisor*>(arg);
  // Our own working directory and umask: files made for a caller get the
  // caller's umask, applied by hand.
  if (unshare(CLONE_FS) == 0) umask(0);
  // The kernel's records may be larger than these headers' ones.
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return nullptr;
  std::vector<char> req_area(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> resp_area(
      std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  seccomp_notif* req = reinterpret_cast<seccomp_notif*>(req_area.data());
  seccomp_notif_resp* resp = reinterpret_cast<seccomp_notif_resp*>(resp_area.data());
  // The caller and this thread hand the CPU to each other directly instead
  // of waking through the scheduler (Linux 6.6; older kernels refuse it).
  uint64_t sync_flags = SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP;
  ioctl(sv->listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, sync_flags);
  for (;;) {
    memset(req_area.data(), 0, req_area.size());
    if (ioctl(sv->listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR) continue;
      if (errno != ENOENT) break;
      // The caller went away before we took it, or every process under the
      // filter is gone.
      pollfd p{sv->listener, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) break;
      continue;
    }
    notice n{sv, req, static_cast<pid_t>(req->pid), false};
    int saved_errno = errno;
    answer ans = dispatch(&n);
    errno = saved_errno;
    if (n.gone) continue;
    memset(resp_area.data(), 0, resp_area.size());
    resp->id = req->id;
    if (ans.go_on) {
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (ans.val < 0) {
      resp->error = static_cast<int32_t>(ans.val);
    } else {
      resp->val = ans.val;
    }
    if (sv->debug)
      fprintf(stderr, "tarnwick: pid %d call %d -> %s %ld\n", n.tid, req->data.nr,
              ans.go_on ? "kernel" : "answered", ans.val);
    // The caller may be gone meanwhile.
    while (ioctl(sv->listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno == EINTR) {
    }
  }
  close(sv->listener);
  return nullptr;
}

}  // namespace

bool supervisor_start(int listener, const client_conn* conn, bool unknown_is_real, bool debug) {
  // One per wrapper; it lives until the process ends.
  static supervisor the_supervisor;
  supervisor* sv = &the_supervisor;
  sv->listener = listener;
  sv->conn = conn;
  sv->unknown_is_real = unknown_is_real;
  sv->debug = debug;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Signals are the main thread's business.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t t;
  int e = pthread_create(&t, &attr, supervise, sv);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return e == 0;
}
