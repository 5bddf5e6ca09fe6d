// SPDX-License-Identifier: GPL-2.0-or-later
// One handler per operation code; each works in place on the received record
// and, for a request that is answered, leaves the reply in it; each takes
// the daemon's settings and the parts of the daemon it works on.
#pragma once

#include "ipc/ipc_msg.h"
#include "settings/settings.h"

struct db;
struct db_entry;

void process_chown(db& t, const daemon_settings& s, ipc_msg& msg);
void process_chmod(db& t, const daemon_settings& s, ipc_msg& msg);
void process_mknod(db& t, const daemon_settings& s, ipc_msg& msg);
void process_stat(db& t, const daemon_settings& s, ipc_msg& msg);
void process_unlink(db& t, const daemon_settings& s, ipc_msg& msg);
void process_listxattr(db& t, const daemon_settings& s, ipc_msg& msg);
void process_getxattr(db& t, const daemon_settings& s, ipc_msg& msg);
void process_setxattr(db& t, const daemon_settings& s, ipc_msg& msg);
void process_removexattr(db& t, const daemon_settings& s, ipc_msg& msg);
void process_create(db& t, const daemon_settings& s, ipc_msg& msg);

// The entry of the request's key, if it is the one of the file with identity
// `id` (the request's). An entry of another identity is stale: it is erased
// with its attributes, and the result is null as for an unrecorded file. An
// entry without identity takes `id`. Without `id` the entry is returned as
// it is.
db_entry* find_current(db& t, const daemon_settings& s, const ipc_msg& msg, const file_ident& id);

// Stores a new entry for an unrecorded file, with identity `id`. Null (after
// the report) when memory ran out.
db_entry* store_current(db& t, const daemon_settings& s, const stat_rec& st, uint32_t origin, const file_ident& id);
