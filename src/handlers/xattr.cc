// SPDX-License-Identifier: GPL-2.0-or-later
// The extended-attribute requests: list, get, set and remove, over each
// entry's own list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "settings/settings.h"
#include "db/db.h"
#include "db/xattr.h"
#include "handlers/handlers.h"
#include "settings/trace.h"

namespace {

// Length of the name at the start of xa_buf, or -1 when it has no NUL there:
// nothing may be read past the buffer.
long name_length(const ipc_msg& msg) {
  const void* nul = memchr(msg.xa_buf, 0, XA_BUF_SIZE);
  return nul ? static_cast<const char*>(nul) - msg.xa_buf : -1;
}

// Clears xa_len as well, which still holds the request's length.
void reply_code(ipc_msg& msg, int32_t code) {
  msg_set_result(&msg, code);
  msg.xa_len = 0;
}

// The value as text: up to its first NUL, never past its length.
void trace_value(const xattr_node* n) {
  int len = static_cast<int>(n->value ? strnlen(n->value, n->value_len) : 0);
  fprintf(stderr, "TARNWICK: (previously known): %.*s\n", len, n->value ? n->value : "");
}

}  // namespace

void process_listxattr(db& t, const daemon_settings& s, ipc_msg& msg) {
  msg_set_result(&msg, 0);
  db_entry* e = find_current(t, s, msg, msg_ident(msg));
  if (s.debug) fputs("TARNWICK: process listxattr\n", stderr);
  if (!e || !e->xattrs) {
    if (s.debug) fputs("TARNWICK:    (previously unknown)\n", stderr);
    msg.xa_len = 0;
    return;
  }
  size_t used = 0;
  for (xattr_node* n = e->xattrs; n; n = n->next) {
    size_t len = strlen(n->name);
    if (used + len > XA_BUF_SIZE - 1) {
      msg_set_result(&msg, XA_ERANGE);
      break;
    }
    memcpy(msg.xa_buf + used, n->name, len + 1);
    used += len + 1;
  }
  msg.xa_len = static_cast<uint32_t>(used);
  if (s.debug) {
    int len = static_cast<int>(strnlen(msg.xa_buf, XA_BUF_SIZE));
    fprintf(stderr, "TARNWICK: (previously known): xattr=%.*s\n", len, msg.xa_buf);
  }
}

void process_getxattr(db& t, const daemon_settings& s, ipc_msg& msg) {
  if (name_length(msg) < 0) {
    reply_code(msg, XA_ERANGE);
    return;
  }
  msg_set_result(&msg, XA_ENODATA);
  db_entry* e = find_current(t, s, msg, msg_ident(msg));
  if (s.debug) fprintf(stderr, "TARNWICK: process getxattr key = %s\n", msg.xa_buf);
  xattr_node* n = e ? xattr_find(e, msg.xa_buf) : nullptr;
  if (n) {
    if (s.debug) trace_value(n);
    // Every stored value fits: the set request and the attribute file both
    // hold name, NUL and value within one buffer.
    msg_set_result(&msg, 0);
    msg.xa_len = n->value_len;
    if (n->value_len) memcpy(msg.xa_buf, n->value, n->value_len);
  } else {
    if (s.debug) fputs("TARNWICK:    (previously unknown)\n", stderr);
    msg.xa_len = 0;
  }
}

void process_setxattr(db& t, const daemon_settings& s, ipc_msg& msg) {
  int32_t flags = msg_set_flags(msg);
  msg_set_result(&msg, 0);
  long name_len = name_length(msg);
  // Records outside the limits get one reply and change nothing.
  if (name_len < 0 || msg.xa_len > XA_BUF_SIZE) {
    reply_code(msg, XA_ERANGE);
    return;
  }
  if (msg.xa_len < static_cast<uint32_t>(name_len) + 1) {
    reply_code(msg, XA_EINVAL);
    return;
  }
  const char* name = msg.xa_buf;
  const char* value = msg.xa_buf + name_len + 1;
  uint32_t value_len = msg.xa_len - static_cast<uint32_t>(name_len + 1);

  file_ident id = msg_ident(msg);
  db_entry* e = find_current(t, s, msg, id);
  if (s.debug) fprintf(stderr, "TARNWICK: process setxattr key = %s\n", name);
  if (!e) {
    if (s.debug) fputs("TARNWICK:    (previously unknown)\n", stderr);
    stat_rec st = msg.st;
    if (st.uid == ID_UNCHANGED) st.uid = 0;
    if (st.gid == ID_UNCHANGED) st.gid = 0;
    e = store_current(t, s, st, msg.origin, id);
    if (!e) {
      reply_code(msg, XA_ENOMEM);
      return;
    }
  }
  if (xattr_node* n = xattr_find(e, name)) {
    if (flags == XA_SET_CREATE) {
      msg_set_result(&msg, XA_EEXIST);
      if (s.debug) fputs("TARNWICK:    Already exists\n", stderr);
    } else if (xattr_replace(n, value, value_len)) {
      if (s.debug) fputs("TARNWICK:    Replaced\n", stderr);
    } else {
      report_out_of_memory();
      msg_set_result(&msg, XA_ENOMEM);
    }
  } else if (flags == XA_SET_REPLACE) {
    msg_set_result(&msg, XA_ENODATA);
    if (s.debug) fputs("TARNWICK:    Replace requested but no previous entry found\n", stderr);
  } else {
    if (xattr_add(&e->xattrs, name, value, value_len)) {
      if (s.debug) fputs("TARNWICK:    Inserted\n", stderr);
    } else {
      report_out_of_memory();
      msg_set_result(&msg, XA_ENOMEM);
    }
  }
  msg.xa_len = 0;
}

void process_removexattr(db& t, const daemon_settings& s, ipc_msg& msg) {
  if (name_length(msg) < 0) {
    reply_code(msg, XA_ERANGE);
    return;
  }
  msg_set_result(&msg, XA_ENODATA);
  db_entry* e = find_current(t, s, msg, msg_ident(msg));
  if (s.debug) fprintf(stderr, "TARNWICK: process removexattr key = %s\n", msg.xa_buf);
  xattr_node* n = e ? xattr_find(e, msg.xa_buf) : nullptr;
  if (n) {
    if (s.debug) trace_value(n);
    xattr_remove(e, msg.xa_buf);
    msg_set_result(&msg, 0);
  } else if (s.debug) {
    fputs("TARNWICK:    (previously unknown)\n", stderr);
  }
  msg.xa_len = 0;
}
