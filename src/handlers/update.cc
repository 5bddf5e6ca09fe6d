// SPDX-License-Identifier: GPL-2.0-or-later
// The one-way updates: chown, chmod, mknod and the forget of an unlinked
// file.
#include <stdio.h>

#include "settings/settings.h"
#include "db/db.h"
#include "db/xattr.h"
#include "handlers/handlers.h"
#include "settings/trace.h"

namespace {

constexpr uint32_t TYPE_MASK = 0170000;
constexpr uint32_t TYPE_REG = 0100000;
constexpr uint32_t TYPE_DIR = 0040000;
constexpr uint32_t SET_UID = 04000;
constexpr uint32_t SET_GID = 02000;
constexpr uint32_t GROUP_EXEC = 00010;

// What Linux does to anything but a directory on every chown, even one by
// root that changes nothing: the set-user-ID bit goes, the set-group-ID bit
// too where the group may execute (without it, the bit asks for mandatory
// locking and stays), and so does the file capability.
void drop_privilege(stat_rec* st, db_entry* e) {
  if ((st->mode & TYPE_MASK) == TYPE_DIR) return;
  st->mode &= ~SET_UID;
  if (st->mode & GROUP_EXEC) st->mode &= ~SET_GID;
  if (e) xattr_remove(e, "security.capability");
}

}  // namespace


void process_chown(db& t, const daemon_settings& s, ipc_msg& msg) {
  if (s.debug) trace_stat("TARNWICK: chown ", msg.st);
  file_ident id = msg_ident(msg);
  db_entry* e = find_current(t, s, msg, id);
  bool drops = msg_chown_drops(msg);
  if (e) {
    if (msg.st.uid != ID_UNCHANGED) e->st.uid = msg.st.uid;
    if (msg.st.gid != ID_UNCHANGED) e->st.gid = msg.st.gid;
    if (drops) drop_privilege(&e->st, e);
    return;
  }
  stat_rec st = msg.st;
  if (st.uid == ID_UNCHANGED) st.uid = 0;
  if (st.gid == ID_UNCHANGED) st.gid = 0;
  if (drops) drop_privilege(&st, nullptr);
  store_current(t, s, st, msg.origin, id);
}

void process_chmod(db& t, const daemon_settings& s, ipc_msg& msg) {
  if (s.debug) fprintf(stderr, "TARNWICK: chmod, mode=%lo\n", static_cast<unsigned long>(msg.st.mode));
  file_ident id = msg_ident(msg);
  db_entry* e = find_current(t, s, msg, id);
  if (e) {
    uint32_t new_mode = msg.st.mode;
    uint32_t old_mode = e->st.mode;
    if ((new_mode & TYPE_MASK) != (old_mode & TYPE_MASK) && (new_mode & TYPE_MASK) != TYPE_REG) {
      fprintf(stderr, "TARNWICK: chmod mode=%lo incompatible with existing mode=%lo\n",
              static_cast<unsigned long>(new_mode), static_cast<unsigned long>(old_mode));
      e->st.mode = new_mode;
    } else {
      e->st.mode = (old_mode & TYPE_MASK) | (new_mode & ~TYPE_MASK);
    }
    return;
  }
  stat_rec st = msg.st;
  st.uid = 0;
  st.gid = 0;
  store_current(t, s, st, msg.origin, id);
}

void process_mknod(db& t, const daemon_settings& s, ipc_msg& msg) {
  if (s.debug) fprintf(stderr, "TARNWICK: mknod, mode=%lo\n", static_cast<unsigned long>(msg.st.mode));
  file_ident id = msg_ident(msg);
  db_entry* e = find_current(t, s, msg, id);
  if (e) {
    e->st.rdev = msg.st.rdev;
    e->st.mode = msg.st.mode;
    return;
  }
  stat_rec st = msg.st;
  st.uid = 0;
  st.gid = 0;
  store_current(t, s, st, msg.origin, id);
}

void process_unlink(db& t, const daemon_settings& s, ipc_msg& msg) {
  if (!takes_last_link(msg.st.mode, msg.st.nlink)) return;
  // A forget for another inode than the entry's comes late: the number has
  // been given to a new file since, and the entry is that file's.
  file_ident id = msg_ident(msg);
  db_entry* e = db_find(t, msg.st.dev, msg.st.ino, msg.origin);
  if (e && ident_present(id) && ident_present(e->id) && !ident_equal(e->id, id)) {
    if (s.debug) trace_stat("TARNWICK: unlink of an earlier inode, kept stat=", e->st);
    return;
  }
  if (e && ident_present(id) && ident_present(e->id)) {
    // It may still be open: its descriptor goes on showing the record, as
    // real root's fstat shows the owner of an unlinked file.
    if (s.debug) trace_stat("TARNWICK: unlink known file, kept while it may be open, stat=", e->st);
    db_orphan(t, e);
    return;
  }
  if (e) {
    if (s.debug) trace_stat("TARNWICK: unlink known file, old stat=", e->st);
    db_erase(t, e);
  }
  if (db_find(t, msg.st.dev, msg.st.ino, msg.origin))
    fputs("TARNWICK************************************************* cannot remove stat (a \"cannot happen\")\n",
          stderr);
}
