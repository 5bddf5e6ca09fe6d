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

// The seam: the real calls, done as the caller would have done them, and the
// two kinds of exchange with the daemon. Each returns 0 (or a result) or
// -errno.
struct rules_io {
  void* ctx;
  // Real status and the inode's identity (absent when unknown).
  long (*status)(void* ctx, const rules_file* f, struct stat* st, file_ident* id);
  long (*chown)(void* ctx, const rules_file* f, uid_t uid, gid_t gid);
  long (*chmod)(void* ctx, const rules_file* f, mode_t mode);
  // Creates f as an empty regular file with `mode` (exclusive), for a device
  // node that the caller may not make.
  long (*create_file)(void* ctx, const rules_file* f, mode_t mode);
  long (*mknod)(void* ctx, const rules_file* f, mode_t mode, dev_t dev);
  long (*mkdir)(void* ctx, const rules_file* f, mode_t mode);
  // unlinkat with `flags` (AT_REMOVEDIR).
  long (*unlink)(void* ctx, const rules_file* f, int flags);
  long (*rename)(void* ctx, const rules_file* from, const rules_file* to, unsigned flags);
  // Request/reply and one-way exchanges; `fn` names the call in messages.
  long (*call)(void* ctx, const char* fn, ipc_msg* m);
  long (*send)(void* ctx, const char* fn, ipc_msg* m);
  // The caller's umask, for files made on its behalf.
  mode_t (*umask)(void* ctx);
  bool unknown_is_real;
};

// A request for `op` with every other byte zero.
void rules_msg(ipc_msg* m, uint32_t op);
// The key and status fields of a real status.
void rules_fill(stat_rec* r, const struct stat* st);

// After a real status call that succeeded: the daemon's owner, group, mode
// and device number replace the real ones.
long rules_merge_stat(const rules_io* io, const char* fn, struct stat* st, const file_ident* id);
long rules_merge_statx(const rules_io* io, const char* fn, struct statx* x);

long rules_chown(const rules_io* io, const char* fn, const rules_file* f, uid_t uid, gid_t gid);
long rules_chmod(const rules_io* io, const char* fn, const rules_file* f, mode_t mode);
// Records a mode change (permission bits of `mode` on the type of `st`).
long rules_record_mode(const rules_io* io, const char* fn, const struct stat* st,
                       const file_ident* id, mode_t mode);
long rules_mknod(const rules_io* io, const char* fn, const rules_file* f, mode_t mode, dev_t dev);
long rules_mkdir(const rules_io* io, const char* fn, const rules_file* f, mode_t mode);
// unlink, rmdir and unlinkat (`flags` AT_REMOVEDIR).
long rules_unlink(const rules_io* io, const char* fn, const rules_file* f, int flags);
long rules_rename(const rules_io* io, const char* fn, const rules_file* from,
                  const rules_file* to, unsigned flags);

// The extended-attribute calls. `value`/`list` are the caller's buffers
// (already in this process); sizes as the C library's calls take them.
long rules_getxattr(const rules_io* io, const char* fn, const rules_file* f, const char* name,
                    void* value, size_t size);
long rules_setxattr(const rules_io* io, const char* fn, const rules_file* f, const char* name,
                    const void* value, size_t size, int flags);
long rules_listxattr(const rules_io* io, const char* fn, const rules_file* f, char* list,
                     size_t size);
long rules_removexattr(const rules_io* io, const char* fn, const rules_file* f,
                       const char* name);
