// SPDX-License-Identifier: GPL-2.0-or-later
#include "fake_rules_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>

#include <algorithm>

#include "db/db.h"
#include "db/xattr.h"
#include "memory_daemon.h"
#include "settings/settings.h"

namespace {

// The table's key; copied out, as the record is packed.
std::pair<uint64_t, uint64_t> key_of(const stat_rec& st) {
  uint64_t dev = st.dev, ino = st.ino;
  return {dev, ino};
}

fake_world* world(void* ctx) { return static_cast<fake_world*>(ctx); }

// The inode number a file names, or 0: by descriptor, or by name with one
// symbolic link followed unless AT_SYMLINK_NOFOLLOW.
uint64_t resolve(fake_world* w, const rules_file* f) {
  // A null path means the descriptor whatever the flags say; an empty one does so only with
  // AT_EMPTY_PATH and is otherwise looked up as a name. Zero can stand for no inode because
  // fake_make numbers from next_ino, which starts at 100.
  if (!f->path || (!*f->path && (f->flags & AT_EMPTY_PATH))) {
    auto d = w->fds.find(f->dirfd);
    return d == w->fds.end() ? 0 : d->second;
  }
  auto n = w->names.find(f->path);
  if (n == w->names.end()) return 0;
  const fake_inode& ino = w->inodes.at(n->second);
  if (S_ISLNK(ino.st.st_mode) && !(f->flags & AT_SYMLINK_NOFOLLOW)) {
    // The target is looked up as a whole name, with no joining to the link's directory, and what
    // it finds is not followed further: a link to a link gives the second link itself. A dangling
    // link gives 0, which callers turn into -ENOENT.
    auto t = w->names.find(ino.link);
    return t == w->names.end() ? 0 : t->second;
  }
  return n->second;
}

fake_inode* inode_of(fake_world* w, const rules_file* f) {
  uint64_t i = resolve(w, f);
  return i ? &w->inodes.at(i) : nullptr;
}

// One name less; a directory's "." goes with its last name.
void drop_link(fake_inode* ino) {
  if (S_ISDIR(ino->st.st_mode))
    ino->st.st_nlink = 0;
  else
    --ino->st.st_nlink;
}

bool is_user(const char* name) { return strncmp(name, "user.", 5) == 0; }

// As the kernel: user. names only on regular files and directories.
long user_allowed(const fake_inode& ino, bool write) {
  if (S_ISREG(ino.st.st_mode) || S_ISDIR(ino.st.st_mode)) return 0;
  return write ? -EPERM : -ENODATA;
}

long io_status(void* ctx, const rules_file* f, struct stat* st, file_ident* id) {
  fake_inode* ino = inode_of(world(ctx), f);
  if (!ino) return -ENOENT;
  *st = ino->st;
  *id = ino->id;
  return 0;
}

long io_hold(void* ctx, const rules_file* f, rules_held* h) {
  fake_world* w = world(ctx);
  // Removal acts on the name itself, so the hold must not follow a link; otherwise the target's
  // inode would be the one held.
  rules_file nf{f->dirfd, f->path, f->flags | AT_SYMLINK_NOFOLLOW};
  uint64_t i = resolve(w, &nf);
  if (!i) return -ENOENT;
  // Numbers only go up, so a released descriptor is not handed out again and later use of it gives
  // -EBADF. holds is not lowered on release, which lets a test prove that no hold took place.
  h->fd = w->next_fd++;
  ++w->holds;
  w->fds[h->fd] = i;
  // A snapshot from the time of the hold. io_held_status reads the inode live, so the difference
  // between the two shows links that went in between.
  h->st = w->inodes.at(i).st;
  h->id = w->inodes.at(i).id;
  return 0;
}

long io_held_status(void* ctx, const rules_held* h, struct stat* st) {
  fake_world* w = world(ctx);
  if (w->held_status_error) return w->held_status_error;
  auto d = w->fds.find(h->fd);
  if (d == w->fds.end()) return -EBADF;
  *st = w->inodes.at(d->second).st;
  return 0;
}

void io_release(void* ctx, rules_held* h) {
  world(ctx)->fds.erase(h->fd);
  h->fd = -1;
}

// As an unprivileged owner: only to our own ids.
long io_chown(void* ctx, const rules_file* f, uid_t uid, gid_t gid) {
  fake_world* w = world(ctx);
  fake_inode* ino = inode_of(w, f);
  if (!ino) return -ENOENT;
  if (w->chown_error) return w->chown_error;
  // With real_uid 1000, a uid of 1000 or -1 passes and 0 gives -EPERM. Both ids are judged before
  // either is stored, so a refused call changes neither.
  bool uid_ok = uid == static_cast<uid_t>(-1) || uid == w->real_uid;
  bool gid_ok = gid == static_cast<gid_t>(-1) || gid == w->real_gid;
  if (ino->st.st_uid != w->real_uid || !uid_ok || !gid_ok) return -EPERM;
  if (uid != static_cast<uid_t>(-1)) ino->st.st_uid = uid;
  if (gid != static_cast<gid_t>(-1)) ino->st.st_gid = gid;
  return 0;
}

long io_chmod(void* ctx, const rules_file* f, mode_t mode) {
  fake_inode* ino = inode_of(world(ctx), f);
  if (!ino) return -ENOENT;
  if (S_ISLNK(ino->st.st_mode)) return -EOPNOTSUPP;
  ino->st.st_mode = (ino->st.st_mode & S_IFMT) | (mode & 07777);
  return 0;
}

long io_unlink(void* ctx, const rules_file* f, int flags) {
  fake_world* w = world(ctx);
  // Looked up by name alone, past resolve: a symbolic link is removed itself, and path must not be
  // null here because it becomes a std::string key.
  auto n = w->names.find(f->path);
  if (n == w->names.end()) return -ENOENT;
  fake_inode* ino = &w->inodes.at(n->second);
  bool dir = S_ISDIR(ino->st.st_mode);
  if ((flags & AT_REMOVEDIR) && !dir) return -ENOTDIR;
  if (!(flags & AT_REMOVEDIR) && dir) return -EISDIR;
  // The hook runs after the checks and before the count drops. It may erase other names, since
  // erasing from a std::map spares the other iterators, but not this one: n is used again below.
  if (w->during_unlink) w->during_unlink(*w);
  drop_link(ino);
  w->names.erase(n);
  return 0;
}

long io_rename(void* ctx, const rules_file* from, const rules_file* to, unsigned flags) {
  fake_world* w = world(ctx);
  auto a = w->names.find(from->path);
  if (a == w->names.end()) return -ENOENT;
  auto b = w->names.find(to->path);
  if (flags & RENAME_EXCHANGE) {
    if (b == w->names.end()) return -ENOENT;
    std::swap(a->second, b->second);
    return 0;
  }
  if (b != w->names.end()) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    // Two links of one file: nothing happens.
    if (b->second == a->second) return 0;
    drop_link(&w->inodes.at(b->second));
  }
  uint64_t i = a->second;
  w->names.erase(a);
  w->names[to->path] = i;
  return 0;
}

long io_getxattr(void* ctx, const rules_file* f, const char* name, void* value, size_t size) {
  fake_inode* ino = inode_of(world(ctx), f);
  if (!ino) return -ENOENT;
  if (long r = user_allowed(*ino, false)) return r;
  auto x = ino->xattrs.find(name);
  if (x == ino->xattrs.end()) return -ENODATA;
  if (size == 0) return static_cast<long>(x->second.size());
  if (size < x->second.size()) return -ERANGE;
  memcpy(value, x->second.data(), x->second.size());
  return static_cast<long>(x->second.size());
}

long io_setxattr(void* ctx, const rules_file* f, const char* name, const void* value,
                 size_t size, int flags) {
  fake_inode* ino = inode_of(world(ctx), f);
  if (!ino) return -ENOENT;
  if (!is_user(name)) return -EPERM;
  if (long r = user_allowed(*ino, true)) return r;
  bool exists = ino->xattrs.count(name) != 0;
  if ((flags & XATTR_CREATE) && exists) return -EEXIST;
  if ((flags & XATTR_REPLACE) && !exists) return -ENODATA;
  ino->xattrs[name] = std::string(static_cast<const char*>(value), size);
  return 0;
}

long io_listxattr(void* ctx, const rules_file* f, char* list, size_t size) {
  fake_world* w = world(ctx);
  fake_inode* ino = inode_of(w, f);
  if (!ino) return -ENOENT;
  if (w->listxattr_error) return w->listxattr_error;
  std::string all;
  for (const auto& [name, value] : ino->xattrs) all += name + '\0';
  if (size == 0) return static_cast<long>(all.size());
  if (size < all.size()) return -ERANGE;
  memcpy(list, all.data(), all.size());
  return static_cast<long>(all.size());
}

long io_removexattr(void* ctx, const rules_file* f, const char* name) {
  fake_inode* ino = inode_of(world(ctx), f);
  if (!ino) return -ENOENT;
  if (!is_user(name)) return -EPERM;
  if (long r = user_allowed(*ino, true)) return r;
  return ino->xattrs.erase(name) ? 0 : -ENODATA;
}

// The world's table into the daemon's, whole.
void put_table(const fake_world* w) {
  memory_daemon_empty();
  for (const auto& [key, f] : w->table) {
    db_entry* e = db_insert(memory_daemon().table, f.st, 0);
    if (!e) abort();
    e->id = f.id;
    e->flags = f.flags;
    for (auto x = f.xattrs.rbegin(); x != f.xattrs.rend(); ++x)
      if (!xattr_add(&e->xattrs, x->first.c_str(), x->second.data(), static_cast<uint32_t>(x->second.size())))
        abort();
  }
}

// The daemon's table back into the world's.
void get_table(fake_world* w) {
  w->table.clear();
  const db& t = memory_daemon().table;
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
    fake_entry f{e->st, e->id, {}, e->flags};
    for (xattr_node* x = e->xattrs; x; x = x->next)
      f.xattrs.emplace_back(x->name, std::string(x->value ? x->value : "", x->value_len));
    w->table[key_of(e->st)] = f;
  }
}

// The real daemon's handling of one request; the reply is left in `m`.
void ask_daemon(fake_world* w, ipc_msg* m) {
  put_table(w);
  memory_daemon().settings.unknown_is_real = w->unknown_is_real;
  memory_daemon_handle(m);
  get_table(w);
}

long io_call(void* ctx, const char*, ipc_msg* m) {
  fake_world* w = world(ctx);
  w->requests.push_back(fake_request{false, *m});
  ask_daemon(w, m);
  return 0;
}

long io_send(void* ctx, const char*, ipc_msg* m) {
  fake_world* w = world(ctx);
  w->requests.push_back(fake_request{true, *m});
  ipc_msg copy = *m;  // a one-way request gets no reply
  ask_daemon(w, &copy);
  return 0;
}

void io_fs_ids(void* ctx, uint32_t* uid, uint32_t* gid) {
  *uid = world(ctx)->fs_uid;
  *gid = world(ctx)->fs_gid;
}

void io_creds(void* ctx, bool effective, uint32_t* uid, uint32_t* gid) {
  fake_world* w = world(ctx);
  *uid = effective ? w->euid : w->ruid;
  *gid = effective ? w->egid : w->rgid;
}

bool io_in_groups(void* ctx, uint32_t gid) {
  const auto& g = world(ctx)->groups;
  return std::find(g.begin(), g.end(), gid) != g.end();
}

}  // namespace

fake_world::~fake_world() { memory_daemon_empty(); }

bool fake_live_entry(const fake_world& w, uint64_t dev, uint64_t ino) {
  auto e = w.table.find({dev, ino});
  return e != w.table.end() && !(e->second.flags & DB_ORPHAN);
}

namespace {

// As the client's table: a status of an entry for another inode (or one
// without an identity) and anything about a file with attributes is left to
// the daemon; a file without an entry shows root's or its real owner.
bool io_table_query(void* ctx, const char*, ipc_msg* m, bool) {
  fake_world* w = world(ctx);
  if (!w->table_answers) return false;
  if (m->op != OP_STAT && m->op != OP_LISTXATTR) return false;
  uint64_t dev = m->st.dev, ino = m->st.ino;
  auto e = w->table.find({dev, ino});
  file_ident id = msg_ident(*m);
  if (e != w->table.end()) {
    // An unlinked file's entry answers only in the daemon, for its inode.
    if (e->second.flags & DB_ORPHAN) return false;
    if (ident_present(id) && !(ident_present(e->second.id) && ident_equal(e->second.id, id)))
      return false;
    if (m->op == OP_LISTXATTR) {
      if (!e->second.xattrs.empty()) return false;
    } else {
      m->st.uid = e->second.st.uid;
      m->st.gid = e->second.st.gid;
      m->st.mode = e->second.st.mode;
      m->st.rdev = e->second.st.rdev;
    }
  } else if (m->op == OP_STAT && !w->unknown_is_real) {
    m->st.uid = m->st.gid = 0;
  }
  if (m->op == OP_LISTXATTR) {
    msg_set_result(m, 0);
    m->xa_len = 0;
  }
  m->mtype = REPLY_MTYPE;
  return true;
}

}  // namespace

rules_io fake_io(fake_world* w) {
  // Filled by position, so the order must follow rules_io's members. unknown_is_real is passed
  // apart from w, so it should be set in the world before this call.
  return rules_io{w,           io_status,   io_hold,         io_held_status, io_release,
                  io_chown,    io_chmod,    io_unlink,       io_rename,      io_getxattr,
                  io_setxattr, io_listxattr, io_removexattr, io_call,        io_send,
                  io_fs_ids,   io_creds,    io_in_groups,    w->unknown_is_real,
                  io_table_query};
}

fake_inode& fake_make(fake_world* w, const std::string& path, mode_t mode, bool ident) {
  uint64_t i = w->next_ino++;
  fake_inode& ino = w->inodes[i];
  ino = fake_inode{};
  ino.st.st_dev = w->dev;
  ino.st.st_ino = i;
  ino.st.st_mode = mode;
  ino.st.st_nlink = S_ISDIR(mode) ? 2 : 1;
  ino.st.st_uid = w->real_uid;
  ino.st.st_gid = w->real_gid;
  ino.st.st_size = S_ISREG(mode) ? 3 : 0;
  // Each inode made with an identity gets a birth second of its own, so no two share one; without
  // it the id stays empty from the reset above.
  if (ident) ino.id = file_ident{w->next_birth++, 250, IDENT_PRESENT};
  w->names[path] = i;
  return ino;
}

fake_inode& fake_symlink(fake_world* w, const std::string& path, const std::string& target) {
  fake_inode& ino = fake_make(w, path, S_IFLNK | 0777);
  ino.link = target;
  return ino;
}

void fake_hard_link(fake_world* w, const std::string& from, const std::string& to) {
  uint64_t i = w->names.at(from);
  ++w->inodes.at(i).st.st_nlink;
  w->names[to] = i;
}

fake_inode* fake_find(fake_world* w, const std::string& path) {
  auto n = w->names.find(path);
  return n == w->names.end() ? nullptr : &w->inodes.at(n->second);
}

fake_entry& fake_record(fake_world* w, const std::string& path) {
  const fake_inode& ino = *fake_find(w, path);
  fake_entry& e = w->table[{ino.st.st_dev, ino.st.st_ino}];
  e = fake_entry{};
  rules_fill(&e.st, &ino.st);
  e.st.uid = e.st.gid = 0;
  e.id = ino.id;
  return e;
}

fake_entry* fake_entry_of(fake_world* w, const fake_inode& ino) {
  // Found by number alone, without comparing identities, so a stale entry is returned too.
  auto e = w->table.find({ino.st.st_dev, ino.st.st_ino});
  return e == w->table.end() ? nullptr : &e->second;
}

fake_entry* fake_entry_of(fake_world* w, const std::string& path) {
  fake_inode* ino = fake_find(w, path);
  return ino ? fake_entry_of(w, *ino) : nullptr;
}

std::vector<fake_request> fake_requests(const fake_world& w, uint32_t op) {
  std::vector<fake_request> v;
  for (const auto& r : w.requests)
    if (r.m.op == op) v.push_back(r);
  return v;
}
