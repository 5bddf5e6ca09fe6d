// SPDX-License-Identifier: GPL-2.0-or-later
// Identities of entries, and the request that says an inode is new.
//
// A file system hands an inode number out again once its file is gone, also
// while the daemon still has an entry for it (the file was removed outside
// the environment, or its last descriptor closed after a change). The entry
// then belongs to a file that no longer exists. Each entry keeps the identity
// of the inode it was made for; a request about a file of another identity
// shows the entry to be stale.
#include <stdio.h>

#include "settings/settings.h"
#include "db/db.h"
#include "handlers/handlers.h"
#include "settings/trace.h"

db_entry* find_current(db& t, const daemon_settings& s, const ipc_msg& msg, const file_ident& id) {
  db_entry* e = db_find(t, msg.st.dev, msg.st.ino, msg.origin);
  if (e && (e->flags & DB_ORPHAN) && !(ident_present(id) && ident_equal(e->id, id))) {
    // An unlinked file's entry answers only for that very inode.
    if (s.debug) trace_stat("TARNWICK: entry of an unlinked file dropped, old stat=", e->st);
    db_erase(t, e);
    return nullptr;
  }
  if (!e || !ident_present(id)) return e;
  if (!ident_present(e->id)) {
    // Made without an identity (an older save file, an older client): this
    // is the first word about which inode it is for.
    e->id = id;
    return e;
  }
  if (ident_equal(e->id, id)) return e;
  if (s.debug) trace_stat("TARNWICK: stale entry dropped, old stat=", e->st);
  db_erase(t, e);
  return nullptr;
}

db_entry* store_current(db& t, const daemon_settings& s, const stat_rec& st, uint32_t origin, const file_ident& id) {
  db_entry* e = insert_or_overwrite(t, st, origin, s.debug);
  if (!e) {
    report_out_of_memory();
    return nullptr;
  }
  e->id = id;
  e->flags &= ~DB_ORPHAN;
  return e;
}

void process_create(db& t, const daemon_settings& s, ipc_msg& msg) {
  file_ident id = msg_ident(msg);
  if (s.debug) trace_stat("TARNWICK: create ", msg.st);
  if (db_entry* e = db_find(t, msg.st.dev, msg.st.ino, msg.origin)) {
    if (s.debug) trace_stat("TARNWICK: create drops old stat=", e->st);
    db_erase(t, e);
  }
  if (msg_create_stores(msg)) store_current(t, s, msg.st, msg.origin, id);
}
