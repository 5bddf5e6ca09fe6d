// SPDX-License-Identifier: GPL-2.0-or-later
// The status request: the recorded owner, group, mode and device number
// over the file's real status.
#include <stdio.h>

#include "settings/settings.h"
#include "db/db.h"
#include "handlers/handlers.h"
#include "settings/trace.h"

void process_stat(db& t, const daemon_settings& s, ipc_msg& msg) {
  if (s.debug) trace_stat("TARNWICK: process stat oldstate=", msg.st);
  db_entry* e = find_current(t, s, msg, msg_ident(msg));
  if (!e) {
    if (s.debug) fputs("TARNWICK:    (previously unknown)\n", stderr);
    if (!s.unknown_is_real) {
      msg.st.uid = 0;
      msg.st.gid = 0;
    }
  } else {
    // nlink stays the client's: the real link count is the one that counts.
    msg.st.uid = e->st.uid;
    msg.st.gid = e->st.gid;
    msg.st.ino = e->st.ino;
    msg.st.dev = e->st.dev;
    msg.st.rdev = e->st.rdev;
    msg.st.mode = e->st.mode;
    if (s.debug) trace_stat("TARNWICK: (previously known): fake=", msg.st);
  }
}
