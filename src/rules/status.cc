// SPDX-License-Identifier: GPL-2.0-or-later
// The requests' common parts and the status calls: the daemon's owner,
// group, mode and device number over the real ones.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "rules/internal.h"
#include "rules/rules.h"

// Builds a request from a file's real status, sends it through the io callbacks and copies the
// answered owner, group, mode and device number back. Stat and statx results pass through the same
// conversion, so both ask with the same key. The two table queries at the end use io->table_query
// alone and change no status.
void rules_msg(ipc_msg* m, uint32_t op) {
  memset(m, 0, sizeof *m);
  m->mtype = 1;
  m->op = op;
}

void rules_fill(stat_rec* r, const struct stat* st) {
  r->uid = st->st_uid;
  r->gid = st->st_gid;
  r->ino = st->st_ino;
  r->dev = st->st_dev;
  r->rdev = st->st_rdev;
  r->mode = st->st_mode;
  r->nlink = static_cast<uint32_t>(st->st_nlink);
}

void rules_fill_ident(ipc_msg* m, const struct stat* st, const file_ident& id) {
  rules_fill(&m->st, st);
  msg_set_ident(m, id);
}

// `id` may be null. Otherwise it is cleared first, so a file system that reports no birth time
// leaves it without IDENT_PRESENT.
void rules_from_statx(const struct statx* x, struct stat* st, file_ident* id) {
  if (id) {
    *id = file_ident{};
    if (x->stx_mask & STATX_BTIME)
      *id = file_ident{x->stx_btime.tv_sec, x->stx_btime.tv_nsec, IDENT_PRESENT};
  }
  memset(st, 0, sizeof *st);
  st->st_dev = makedev(x->stx_dev_major, x->stx_dev_minor);
  st->st_ino = x->stx_ino;
  st->st_nlink = x->stx_nlink;
  st->st_mode = x->stx_mode;
  st->st_uid = x->stx_uid;
  st->st_gid = x->stx_gid;
  st->st_rdev = makedev(x->stx_rdev_major, x->stx_rdev_minor);
  st->st_size = static_cast<off_t>(x->stx_size);
  st->st_blksize = x->stx_blksize;
  st->st_blocks = static_cast<blkcnt_t>(x->stx_blocks);
  st->st_atim.tv_sec = x->stx_atime.tv_sec;
  st->st_atim.tv_nsec = x->stx_atime.tv_nsec;
  st->st_mtim.tv_sec = x->stx_mtime.tv_sec;
  st->st_mtim.tv_nsec = x->stx_mtime.tv_nsec;
  st->st_ctim.tv_sec = x->stx_ctime.tv_sec;
  st->st_ctim.tv_nsec = x->stx_ctime.tv_nsec;
}

long rules_merge_stat(const rules_io* io, const char* fn, struct stat* st, const file_ident& id) {
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  rules_fill_ident(&m, st, id);
  // On an error `st` keeps the real values, as nothing has been copied yet.
  if (long r = io->call(io->ctx, fn, &m)) return r;
  st->st_uid = m.st.uid;
  st->st_gid = m.st.gid;
  st->st_mode = m.st.mode;
  st->st_rdev = m.st.rdev;
  return 0;
}

long rules_merge_statx(const rules_io* io, const char* fn, struct statx* x) {
  // The key as the other calls make it: one dev_t from major and minor.
  ipc_msg m;
  rules_msg(&m, OP_STAT);
  struct stat st;
  file_ident id;
  rules_from_statx(x, &st, &id);
  rules_fill_ident(&m, &st, id);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  x->stx_uid = m.st.uid;
  x->stx_gid = m.st.gid;
  // The type and permission bits fit in 16 bits: 0100644 is 0x81a4.
  x->stx_mode = static_cast<uint16_t>(m.st.mode);
  x->stx_rdev_major = major(m.st.rdev);
  x->stx_rdev_minor = minor(m.st.rdev);
  return 0;
}

bool rules_internal::unrecorded_now(const rules_io* io, const char* fn, const struct stat* st,
                                    const file_ident& id) {
  // False here means not proven, rather than recorded.
  if (!io->table_query) return false;
  // A recorded file's answer carries its recorded mode, never this one.
  constexpr uint32_t UNSEEN = 0xffffffffu;
  ipc_msg q;
  rules_msg(&q, OP_STAT);
  rules_fill_ident(&q, st, id);
  // Set after the fill, which has just stored the real mode there. A query that succeeds and
  // leaves the marker in place found no record.
  q.st.mode = UNSEEN;
  return io->table_query(io->ctx, fn, &q, false) && q.st.mode == UNSEEN;
}

bool rules_internal::recorded_now(const rules_io* io, const char* fn, const struct stat* st,
                                  const file_ident& id, stat_rec* rec) {
  // Without an identity the answer is false, whatever the table holds.
  if (!io->table_query || !ident_present(id)) return false;
  constexpr uint32_t UNSEEN = 0xffffffffu;
  ipc_msg q;
  rules_msg(&q, OP_STAT);
  rules_fill_ident(&q, st, id);
  q.st.mode = UNSEEN;
  if (!io->table_query(io->ctx, fn, &q, false) || q.st.mode == UNSEEN) return false;
  *rec = q.st;
  // The table answers a list only for a file without attributes.
  rules_msg(&q, OP_LISTXATTR);
  // rules_msg zeroed the whole request, so the key and identity go in again; the record was copied
  // out before that.
  rules_fill_ident(&q, st, id);
  // On false here `*rec` is already filled, so only the return value tells whether both conditions
  // hold.
  return io->table_query(io->ctx, fn, &q, false);
}
