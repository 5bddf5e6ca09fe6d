// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon_util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

std::string status_text(int st) {
  if (st == -1) return "still running";
  if (WIFEXITED(st)) return exited(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "status " + std::to_string(st);
}

ipc_msg call(tarnd_proc* d, ipc_msg m) {
  int e = client_call(&d->conn, &m, TARN_CALL_MS);
  EXPECT_EQ(e, 0) << "no reply to op " << m.op << ": " << strerror(e);
  return m;
}

void send1(tarnd_proc* d, ipc_msg m) {
  // The whole record, with its ticket, as the daemon's receive trace shows
  // it (the library sends its one-way updates in short).
  m.mtype = REPLY_MTYPE;
  client_stamp(&m);
  // The ticket is opened before the send and closed only after a send that worked, so e keeps the
  // first error.
  uint64_t ticket = client_ticket_begin(&d->conn, &m);
  int e = client_send_raw(&d->conn, &m, IPC_REPLY_PAYLOAD, TARN_CALL_MS);
  if (!e) e = client_ticket_end(&d->conn, ticket, TARN_CALL_MS);
  EXPECT_EQ(e, 0) << "send of op " << m.op << ": " << strerror(e);
}

// Takes whichever message arrives next, without matching it to m. On a failed send, *reply is left
// untouched.
bool raw_call(tarnd_proc* d, const ipc_msg& m, ipc_msg* reply, int timeout_ms) {
  if (client_send_raw(&d->conn, &m, IPC_REPLY_PAYLOAD, timeout_ms) != 0) return false;
  memset(reply, 0, sizeof *reply);
  return client_recv_any(&d->conn, reply, timeout_ms) >= 0;
}

// Only -ENOMSG counts as silence: a message or any other error gives false.
bool no_reply(tarnd_proc* d, int ms) {
  ipc_msg r;
  return client_recv_any(&d->conn, &r, ms) == -ENOMSG;
}

// Sends a probe with marked opaque words. A reply left over from before would be received first
// and lack the marks; a surplus one would turn up in the 100 ms afterwards.
void expect_no_stray_reply(tarnd_proc* d) {
  ipc_msg m = tarn_msg(OP_STAT, 0x5a5a, 0xa5a5);
  m.opaque[0] = 0x51a7;
  m.opaque[1] = 0x5ca1ab1e;
  ipc_msg r;
  ASSERT_TRUE(raw_call(d, m, &r)) << "no reply to the probe";
  EXPECT_EQ(r.opaque[0], 0x51a7u) << "a reply to an earlier request came first (op " << r.op << ")";
  EXPECT_EQ(r.opaque[1], 0x5ca1ab1eu);
  EXPECT_TRUE(no_reply(d, 100)) << "more replies than requests";
}

ipc_msg stat_of(tarnd_proc* d, uint64_t dev, uint64_t ino) {
  ipc_msg m = tarn_msg(OP_STAT, dev, ino);
  m.st.uid = m.st.gid = 4321;
  m.st.mode = 07777;
  m.st.rdev = 0xabc;
  return call(d, m);
}

// Relies on the filler stat_of() sends: mode 07777 and rdev 0xabc both coming back unchanged mean
// no record. An object recorded with exactly that pair would look unrecorded.
bool recorded(tarnd_proc* d, uint64_t dev, uint64_t ino) {
  ipc_msg r = stat_of(d, dev, ino);
  return !(r.st.mode == 07777 && r.st.rdev == 0xabc);
}

void record(tarnd_proc* d, uint64_t dev, uint64_t ino, uint32_t uid, uint32_t gid, uint32_t mode,
            uint64_t rdev) {
  ipc_msg m = tarn_msg(OP_CHOWN, dev, ino);
  m.st.uid = uid;
  m.st.gid = gid;
  m.st.mode = mode;
  m.st.rdev = rdev;
  m.st.nlink = 1;
  send1(d, m);
}

ipc_msg xa_set(tarnd_proc* d, uint64_t dev, uint64_t ino, const std::string& name,
               const std::string& value, int32_t flags) {
  ipc_msg m = tarn_msg(OP_SETXATTR, dev, ino);
  tarn_set_xattr_buf(&m, name, value);
  m.xa_code = flags;
  return call(d, m);
}

ipc_msg xa_get(tarnd_proc* d, uint64_t dev, uint64_t ino, const std::string& name) {
  ipc_msg m = tarn_msg(OP_GETXATTR, dev, ino);
  tarn_set_xattr_buf(&m, name, "");
  return call(d, m);
}

ipc_msg xa_remove(tarnd_proc* d, uint64_t dev, uint64_t ino, const std::string& name) {
  ipc_msg m = tarn_msg(OP_REMOVEXATTR, dev, ino);
  tarn_set_xattr_buf(&m, name, "");
  return call(d, m);
}

ipc_msg xa_list(tarnd_proc* d, uint64_t dev, uint64_t ino) {
  ipc_msg m = tarn_msg(OP_LISTXATTR, dev, ino);
  return call(d, m);
}

// Splits at NULs: "a\0bc\0" gives "a" and "bc", while "a\0bc" gives "a" and "(unterminated)bc".
// The length is capped so that an oversized xa_len cannot read past the buffer.
std::vector<std::string> names_of(const ipc_msg& r) {
  std::vector<std::string> v;
  uint32_t n = r.xa_len > XA_BUF_SIZE ? XA_BUF_SIZE : r.xa_len;
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (r.xa_buf[i] == '\0') {
      v.emplace_back(r.xa_buf + start, i - start);
      start = i + 1;
    }
  }
  if (start != n) v.push_back("(unterminated)" + std::string(r.xa_buf + start, n - start));
  return v;
}

std::string value_of(const ipc_msg& r) {
  uint32_t n = r.xa_len > XA_BUF_SIZE ? XA_BUF_SIZE : r.xa_len;
  return std::string(r.xa_buf, n);
}

// An offset at or past the end gives an empty string, since substr() throws beyond it.
std::string stderr_since(const tarnd_proc* d, size_t from) {
  std::string s = tarnd_stderr(d);
  return from < s.size() ? s.substr(from) : std::string();
}
