// SPDX-License-Identifier: GPL-2.0-or-later
// Root's rules for file metadata: what a status, ownership, mode, device
// node, removal, rename or extended-attribute call does against the daemon,
// which requests it sends and how a reply becomes the caller's result.
//
// Two callers share them: the preload library, which makes the real calls
// itself, and the system-call supervisor of tarnwick, which makes them on a
// stopped process's behalf. The real calls and the exchanges with the daemon
// sit behind `rules_io`, so the rules themselves never touch a file.
//
// Uses the C library only (the preload library links it). Every function
// returns the kernel's way: a result >= 0, or -errno.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <linux/capability.h>

#include "ipc/ipc_msg.h"

struct statx;

// A file as the caller named it: `path` under `dirfd` (AT_FDCWD or a
// descriptor) with the *at flags AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH, or
// the descriptor `dirfd` itself when `path` is null.
struct rules_file {
  int dirfd;
  const char* path;
  int flags;
};

// An inode held open (O_PATH, not followed) while its name goes, with its
// status taken then.
struct rules_held {
  int fd;  // the holder's own descriptor, -1 when none
  struct stat st;
  file_ident id;
};

// The seam: the real calls, done as the caller would have done them, and the
// two kinds of exchange with the daemon. Each returns 0 (or a result) or
// -errno.
struct rules_io {
  void* ctx;
  // Real status and the inode's identity (absent when unknown).
  long (*status)(void* ctx, const rules_file* f, struct stat* st, file_ident* id);
  // Opens f (not followed) with O_PATH and takes its status; the status of a
  // held inode now; and its release.
  long (*hold)(void* ctx, const rules_file* f, rules_held* h);
  long (*held_status)(void* ctx, const rules_held* h, struct stat* st);
  void (*release)(void* ctx, rules_held* h);
  long (*chown)(void* ctx, const rules_file* f, uid_t uid, gid_t gid);
  long (*chmod)(void* ctx, const rules_file* f, mode_t mode);
  // unlinkat with `flags` (AT_REMOVEDIR).
  long (*unlink)(void* ctx, const rules_file* f, int flags);
  long (*rename)(void* ctx, const rules_file* from, const rules_file* to, unsigned flags);
  // The real file's extended attributes (user. names live there).
  long (*getxattr)(void* ctx, const rules_file* f, const char* name, void* value, size_t size);
  long (*setxattr)(void* ctx, const rules_file* f, const char* name, const void* value,
                   size_t size, int flags);
  long (*listxattr)(void* ctx, const rules_file* f, char* list, size_t size);
  long (*removexattr)(void* ctx, const rules_file* f, const char* name);
  // Request/reply and one-way exchanges; `fn` names the call in messages.
  long (*call)(void* ctx, const char* fn, ipc_msg* m);
  long (*send)(void* ctx, const char* fn, ipc_msg* m);
  // The caller's invented identity: file-system ids, effective (or real)
  // ids, and whether it is in a supplementary group.
  void (*fs_ids)(void* ctx, uint32_t* uid, uint32_t* gid);
  void (*creds)(void* ctx, bool effective, uint32_t* uid, uint32_t* gid);
  bool (*in_groups)(void* ctx, uint32_t gid);
  bool unknown_is_real;
  // A query answered from the daemon's read table alone, never a round
  // trip: false when the table cannot prove its answer (or there is none),
  // and without `wait` also while an update is still on its way to it.
  bool (*table_query)(void* ctx, const char* fn, ipc_msg* m, bool wait) = nullptr;
  // The HINT_* bits (ipc/shared_table.h) of records that may exist anywhere;
  // null: all of them may.
  uint32_t (*hints)(void* ctx, const char* fn) = nullptr;
};
// Both front ends fill it by field name (designated initializers), so that
// two entries of one type, such as `call` and `send`, cannot trade places.

// A request for `op` with every other byte zero.
void rules_msg(ipc_msg* m, uint32_t op);
// The key and status fields of a real status, and with its identity.
void rules_fill(stat_rec* r, const struct stat* st);
void rules_fill_ident(ipc_msg* m, const struct stat* st, const file_ident& id);

// The permission bits a real file keeps for the invented `perms`. Never a
// set-ID bit: those live in the daemon only, or every local user would get a
// program that runs as us. Always what the real owner needs to go on working
// as root could: read and write (and search, for a directory), and execute
// wherever the invented mode lets anyone execute.
inline mode_t rules_real_perms(mode_t type, mode_t perms) {
  mode_t r = (perms & 01777) | (S_ISDIR(type) ? 0700 : 0600);
  if (perms & 0111) r |= 0100;
  return r;
}

// The permission bits to record for a file that was created with `forced`
// owner bits added to the asked `mode`, from the bits it really got: the
// umask and inherited bits as the kernel applied them, the owner bits as
// asked.
inline mode_t rules_asked_perms(mode_t mode, mode_t real, mode_t forced) {
  return (real & 07777 & ~forced) | (mode & real & forced);
}

// The status that stat(2) gives, and the inode's identity (absent without
// a birth time), from what statx(2) gave: the one conversion that every
// caller uses. `id` may be null.
void rules_from_statx(const struct statx* x, struct stat* st, file_ident* id);

// After a real status call that succeeded: the daemon's owner, group, mode
// and device number replace the real ones.
long rules_merge_stat(const rules_io* io, const char* fn, struct stat* st, const file_ident& id);
long rules_merge_statx(const rules_io* io, const char* fn, struct statx* x);

// With unknown files shown as their real owner's: gives a file the daemon
// does not know yet its real owner, so that a mode change recorded next does
// not make it root's.
long rules_keep_real_owner(const rules_io* io, const char* fn, const struct stat* st,
                           const file_ident& id);
// Records a mode change (permission bits of `mode` on the type of `st`).
long rules_record_mode(const rules_io* io, const char* fn, const struct stat* st, mode_t mode,
                       const file_ident& id);
// After a chmod to `mode`: a recorded access ACL takes the new permission
// bits as the kernel gives them (owner, mask or group, other).
long rules_acl_follow_mode(const rules_io* io, const char* fn, const struct stat* st,
                           const file_ident& id, mode_t mode);

long rules_chown(const rules_io* io, const char* fn, const rules_file* f, uid_t uid, gid_t gid);
long rules_chmod(const rules_io* io, const char* fn, const rules_file* f, mode_t mode);
// unlink, rmdir and unlinkat (`flags` AT_REMOVEDIR).
long rules_unlink(const rules_io* io, const char* fn, const rules_file* f, int flags);
long rules_rename(const rules_io* io, const char* fn, const rules_file* from,
                  const rules_file* to, unsigned flags);
// Tells the daemon that the file of `st` lost its last link: the daemon
// forgets it (or keeps it while it is still open).
long rules_forget(const rules_io* io, const char* fn, const struct stat* st,
                  const file_ident& id);
// The file that a rename of `from` to `to` with `flags` may unlink, held in
// *h: an existing target that is no link of the source's file. False when
// the rename replaces nothing (RENAME_EXCHANGE swaps two inodes, whose
// records go with them; RENAME_NOREPLACE fails on an existing target).
bool rules_rename_hold(const rules_io* io, const rules_file* from, const rules_file* to,
                       unsigned flags, rules_held* h);
// After a removal or rename that may have taken the last link of the held
// file: forgets it when no link is left. 1 when it was forgotten, 0 while a
// link remains, or -errno; the hold stays the caller's to release.
long rules_forget_if_gone(const rules_io* io, const char* fn, const rules_held* h);

// The extended-attribute calls, on buffers of this process, with the sizes
// as the C library's calls take them.
long rules_getxattr(const rules_io* io, const char* fn, const rules_file* f, const char* name,
                    void* value, size_t size);
long rules_setxattr(const rules_io* io, const char* fn, const rules_file* f, const char* name,
                    const void* value, size_t size, int flags);
long rules_listxattr(const rules_io* io, const char* fn, const rules_file* f, char* list,
                     size_t size);
long rules_removexattr(const rules_io* io, const char* fn, const rules_file* f,
                       const char* name);

// The access ACL's permission bits; false when the value is no valid ACL.
bool rules_acl_mode(const void* value, size_t size, mode_t* perms, bool* minimal);

// ---- new files ----

// Tells the daemon that the file of `st` is a new inode (whatever it had
// under the key went with an earlier file); `rec`, when given, is stored as
// the new file's entry (dev and ino taken from `st`).
long rules_created(const rules_io* io, const char* fn, const struct stat* st,
                   const file_ident& id, const stat_rec* rec);

// A directory's default ACL, which what is made in it takes.
struct rules_inherited_acl {
  bool present;
  bool access_needed;
  uint32_t size;
  unsigned char dflt[512];
  unsigned char access[512];
};
long rules_acl_default_of(const rules_io* io, const char* fn, const struct stat* dir,
                          const file_ident& id, rules_inherited_acl* a);
// The new object's access ACL from the default and the asked mode; returns
// the permission bits the object gets.
mode_t rules_acl_masq(rules_inherited_acl* a, mode_t mode);
long rules_acl_give(const rules_io* io, const char* fn, const struct stat* st,
                    const rules_inherited_acl* a);

constexpr mode_t RULES_NO_MODE = static_cast<mode_t>(-1);
// The new file of `st` (made at dirfd/path, or unnamed when path is null)
// with `perms` as root's creation gave them, from the creating call's mode
// `asked` (RULES_NO_MODE when unknown): its owner is the creator's
// file-system ids, in a set-group-ID directory the directory's group (a new
// directory inherits the bit), and the directory's default ACL applies.
long rules_created_owned(const rules_io* io, const char* fn, const struct stat* st,
                         const file_ident& id, int dirfd, const char* path, mode_t perms,
                         mode_t asked);

// The mode given to the real call that makes an object of `type` asked with
// `mode`: no set-ID bits, and the owner bits that the real file keeps.
inline mode_t rules_creation_mode(mode_t type, mode_t mode) {
  return (mode & 01777) | (S_ISDIR(type) ? 0700 : 0600);
}
// After the real creation with rules_creation_mode of `made` (dirfd/path,
// or the descriptor dirfd when path is null): *st its status, *asked the
// permission bits that root's creation with `mode` would have given (the
// umask and inherited bits as the kernel applied them, the set-ID bits as
// asked), and the real object given the bits its owner needs. 0 or -errno.
long rules_mend_created(const rules_io* io, const rules_file* made, mode_t mode, struct stat* st,
                        file_ident* id, mode_t* asked);
// Tells the daemon of the new object of `st`, made by a call with `mode`
// (type included) and given `perms`: its owner as rules_created_owned says,
// and for a device node (an empty regular file) its type and number `dev`.
long rules_record_created(const rules_io* io, const char* fn, const struct stat* st,
                          const file_ident& id, int dirfd, const char* path, mode_t perms,
                          mode_t mode, dev_t dev);

// ---- identity ----
//
// The invented ids of a process, changed as the kernel changes real ones:
// a privileged process (CAP_SETUID for the user calls, CAP_SETGID for the
// group ones; see rules_capable) may take any id, others only one they
// already hold. Each returns 0, -EINVAL or -EPERM, and
// changes the set only on success.
struct rules_id_set {
  uint32_t r, e, s, fs;
};
long rules_set_id(rules_id_set* s, bool privileged, uint32_t id);            // setuid, setgid
long rules_set_effective_id(rules_id_set* s, bool privileged, uint32_t id);  // seteuid
long rules_set_re_ids(rules_id_set* s, bool privileged, uint32_t rid, uint32_t eid);
long rules_set_res_ids(rules_id_set* s, bool privileged, uint32_t rid, uint32_t eid,
                       uint32_t sid);
// setfsuid, setfsgid: the old id; *changed says whether the set changed.
uint32_t rules_set_fs_id(rules_id_set* s, bool privileged, uint32_t id, bool* changed);

// The supplementary groups: at most this many (the kernel allows more; no
// build needs them, and the identity's record keeps a fixed array).
constexpr int RULES_MAX_GROUPS = 256;
// getgroups(size) of a list of `count`: the count (copied out unless size
// is 0, which asks for it alone), or -EINVAL for a negative size or one too
// small.
long rules_getgroups(long size, int count);
// setgroups(size): 0 when it may set them, -EINVAL past the limit (before
// the privilege is looked at, as the kernel does), -EPERM without
// CAP_SETGID.
long rules_setgroups(size_t size, bool privileged);

// ---- capabilities ----
//
// A process's invented capabilities (capget, capset): made on first use
// from the bounding set (effective and permitted, as root's) and the
// inheritable set it really has; changed as root's are.
constexpr int RULES_CAP_WORDS = 2;
struct rules_caps {
  bool made = false;
  __user_cap_data_struct data[RULES_CAP_WORDS] = {};
};
// The data words of a capability header's version: 1, 2, or 0 for one the
// kernel refuses.
int rules_cap_words(uint32_t version);
// Made as exec makes them for a process with these user ids: a real or
// effective uid 0 permits the bounding set, an effective uid 0 makes it
// effective too; any other process holds none.
void rules_caps_make(rules_caps* c, uint64_t bounding, uint64_t inheritable, const rules_id_set& uids);
void rules_capget(const rules_caps* c, __user_cap_data_struct* data, int words);
void rules_capset(rules_caps* c, const __user_cap_data_struct* data, int words);
// Whether `cap` is effective; caps not made yet are those that exec makes
// for these uids (see rules_caps_make).
bool rules_capable(const rules_caps* c, const rules_id_set& uids, int cap);
// The kernel's change of the sets when the user ids change from `old` to
// `now` (made caps only): leaving uid 0 in all three of real, effective and
// saved drops every capability, but for the permitted set when `keep_caps`
// (PR_SET_KEEPCAPS) is set; an effective uid that leaves 0 drops the
// effective set, one that comes to 0 makes the permitted set effective; a
// file-system uid that leaves 0 drops the file capabilities from the
// effective set, one that comes to 0 raises those that are permitted.
void rules_caps_uids_changed(rules_caps* c, const rules_id_set& old, const rules_id_set& now, bool keep_caps);

// What a process really holds, read when its invented sets are first made:
// its bounding and inheritable sets. Each front end reads them its own way
// (the library its own through prctl and capget, which need no /proc; the
// supervisor the caller's from /proc); what is made of them is decided here.
struct rules_caps_source {
  void* ctx;
  void (*read)(void* ctx, uint64_t* bounding, uint64_t* inheritable);
};
// Made from the source on first use, as exec makes them for `uids`.
void rules_caps_ensure(rules_caps* c, const rules_caps_source& src, const rules_id_set& uids);
// A change of the user ids from `old` to `now`: the sets made as they stood
// before it when not yet, then changed as rules_caps_uids_changed says.
void rules_caps_ids_changed(rules_caps* c, const rules_caps_source& src, const rules_id_set& old,
                            const rules_id_set& now, bool keep_caps);

// ---- live device nodes ----
//
// The name under the host's /dev of the device that a node of `mode` and
// `rdev` (as its record says) is opened as inside the environment, or null
// for a node that stays an empty file.
const char* rules_live_device(mode_t mode, dev_t rdev);
