// SPDX-License-Identifier: GPL-2.0-or-later
// The request record at the receive loop: dropped codes, reply type, origin,
// odd sizes, and what the loop does when memory runs out.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "daemon_util.h"

namespace {

struct raw_record {
  long mtype;
  char payload[16384];
};

int send_raw(tarnd_proc* d, const raw_record& r, size_t len) {
  return client_send_raw(&d->conn, &r, len, TARN_CALL_MS);
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

long vm_data_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmData:", 0) == 0) return atol(line.c_str() + 7);
  return -1;
}

}  // namespace

TEST(records, codes_without_handler_are_dropped) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug"}));
  ASSERT_TRUE(tarnd_stderr_has(&d, "TARNWICK: msg="));  // start-up traces done
  const uint32_t codes[] = {5, 6, 11, 12, 0x7fffffffu, 0x80000000u, 0xffffffffu};
  for (uint32_t op : codes) {
    SCOPED_TRACE(op);
    // Filled as a set request would be, so that a wrong dispatch shows.
    ipc_msg m = tarn_msg(op, 9, 9);
    tarn_set_xattr_buf(&m, "user.x", "v");
    size_t before = tarnd_stderr(&d).size();
    send1(&d, m);
    expect_no_stray_reply(&d);
    std::string err = stderr_since(&d, before);
    std::string line = "TARNWICK: r=1088, received message type=1, message=" +
                       std::to_string(static_cast<int>(op)) + "\n";
    EXPECT_EQ(err.substr(0, line.size()), line) << "the only trace of a dropped request is its receive line";
    EXPECT_EQ(err.find("TARNWICK: r=", line.size()), line.size()) << err;
  }
  EXPECT_FALSE(recorded(&d, 9, 9));
  EXPECT_TRUE(names_of(xa_list(&d, 9, 9)).empty());
}

// A one-way update sent in short (as the library sends them) does exactly
// what the whole record does; a short record that carries anything but a
// one-way update is dropped like a code without handler.
TEST(records, a_one_way_update_in_short_is_the_update_itself) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  struct update {
    const char* what;
    uint32_t op;
    uint32_t uid, gid, mode;
    uint64_t rdev;
    int32_t code;
  };
  const update UPDATES[] = {
      {"chown of root's set-ID file", OP_CHOWN, 5, 6, 0104755, 0, CHOWN_DROPS_PRIVILEGE},
      {"chmod", OP_CHMOD, 0, 0, 0100640, 0, 0},
      {"mknod", OP_MKNOD, 0, 0, 0020600, 0x0103, 0},
      {"create that stores", OP_CREATE, 7, 8, 0102755, 0, CREATE_STORE},
  };
  uint64_t ino = 100;
  for (const update& u : UPDATES) {
    SCOPED_TRACE(u.what);
    uint64_t whole = ++ino, in_short = ++ino;
    record(&d, 9, whole, 0, 0, 0104755);
    record(&d, 9, in_short, 0, 0, 0104755);
    ipc_msg m = tarn_msg(u.op, 9, whole);
    m.st.uid = u.uid;
    m.st.gid = u.gid;
    m.st.mode = u.mode;
    m.st.rdev = u.rdev;
    m.st.nlink = 1;
    m.xa_code = u.code;
    send1(&d, m);
    m.st.ino = in_short;
    ipc_msg q;
    memset(&q, 0x5a, sizeof q);  // bytes beyond the short form must not count
    compact_pack(m, &q);
    ASSERT_EQ(client_send_raw(&d.conn, &q, COMPACT_PAYLOAD, TARN_CALL_MS), 0);
    ipc_msg a = stat_of(&d, 9, whole), b = stat_of(&d, 9, in_short);
    EXPECT_EQ(b.st.uid, a.st.uid);
    EXPECT_EQ(b.st.gid, a.st.gid);
    EXPECT_EQ(b.st.mode, a.st.mode);
    EXPECT_EQ(b.st.rdev, a.st.rdev);
  }
  // The unlink of the last link, in short, forgets.
  ipc_msg u = tarn_msg(OP_UNLINK, 9, ino);
  u.st.nlink = 1;
  u.st.mode = 0100644;
  ipc_msg q;
  compact_pack(u, &q);
  ASSERT_EQ(client_send_raw(&d.conn, &q, COMPACT_PAYLOAD, TARN_CALL_MS), 0);
  EXPECT_FALSE(recorded(&d, 9, ino));
  // Anything else in short: dropped, no reply, nothing recorded.
  for (uint32_t op : {uint32_t{OP_STAT}, uint32_t{OP_SETXATTR}, uint32_t{OP_FETCH}, uint32_t{OP_COMPACT}, 99u}) {
    SCOPED_TRACE(op);
    ipc_msg m = tarn_msg(OP_CHOWN, 9, 900);
    m.st.uid = 3;
    compact_pack(m, &q);
    memcpy(q.xa_buf + COMPACT_OP_AT, &op, sizeof op);
    ASSERT_EQ(client_send_raw(&d.conn, &q, COMPACT_PAYLOAD, TARN_CALL_MS), 0);
    expect_no_stray_reply(&d);
    EXPECT_FALSE(recorded(&d, 9, 900));
  }
}

TEST(records, reply_has_type_one_whatever_the_request_type) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  const long types[] = {1, 2, 3, 77, 1L << 40, LONG_MAX};
  for (long t : types) {
    SCOPED_TRACE(t);
    for (uint32_t op : {OP_STAT, OP_LISTXATTR, OP_GETXATTR, OP_SETXATTR, OP_REMOVEXATTR}) {
      ipc_msg m = tarn_msg(op, 1, 1);
      tarn_set_xattr_buf(&m, "user.t", "x");
      m.mtype = t;
      m.opaque[0] = static_cast<uint32_t>(t);
      m.opaque[1] = op;
      ipc_msg r;
      ASSERT_TRUE(raw_call(&d, m, &r)) << "op " << op;
      EXPECT_EQ(r.mtype, 1) << "op " << op;
      EXPECT_EQ(r.op, op);
      EXPECT_EQ(r.opaque[1], op);
    }
  }
  EXPECT_TRUE(no_reply(&d, 100));
}

TEST(records, origin_is_reset_before_dispatch) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  // Recorded under origin 5: found under origin 0 and under any other.
  ipc_msg m = tarn_msg(OP_CHOWN, 4, 4);
  m.st.uid = 600;
  m.st.gid = 601;
  m.st.mode = 0100644;
  m.origin = 5;
  send1(&d, m);
  for (uint32_t origin : {0u, 5u, 0xffffffffu}) {
    ipc_msg s = tarn_msg(OP_STAT, 4, 4);
    s.origin = origin;
    s.opaque[0] = origin;
    ipc_msg r;
    ASSERT_TRUE(raw_call(&d, s, &r));
    EXPECT_EQ(r.origin, 0u) << origin;
    EXPECT_EQ(r.st.uid, 600u) << origin;
  }
  ipc_msg x = tarn_msg(OP_SETXATTR, 4, 4);
  tarn_set_xattr_buf(&x, "user.o", "1");
  x.origin = 9;
  ipc_msg r;
  ASSERT_TRUE(raw_call(&d, x, &r));
  EXPECT_EQ(r.origin, 0u);
  EXPECT_EQ(r.xa_code, 0);
  ipc_msg l = tarn_msg(OP_LISTXATTR, 4, 4);
  l.origin = 123;
  ASSERT_TRUE(raw_call(&d, l, &r));
  EXPECT_EQ(r.origin, 0u);
  EXPECT_EQ(names_of(r), std::vector<std::string>{"user.o"});
}

// This host's record is 1096 bytes; a payload of up to 1096 is received.
TEST(records, payload_of_the_whole_record_size_is_served) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  raw_record raw;
  memset(&raw, 0x7e, sizeof raw);
  ipc_msg m = tarn_msg(OP_STAT, 2, 2);
  m.opaque[0] = 0x1096;
  memcpy(&raw, &m, sizeof m);
  ASSERT_EQ(send_raw(&d, raw, IPC_RECV_LIMIT), 0);
  ipc_msg r;
  ASSERT_GE(client_recv_any(&d.conn, &r, TARN_CALL_MS), 0);
  EXPECT_EQ(r.opaque[0], 0x1096u);
  EXPECT_EQ(r.st.uid, 0u);
  EXPECT_EQ(r.origin, 0u);
}

// Agreed: a request over the receive limit is taken off the queue and dropped
// with a message; the daemon goes on.
TEST(records, oversized_request_is_dropped_and_daemon_goes_on) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  const std::string msg = "tarnd: dropped a request larger than 1096 bytes\n";
  const size_t sizes[] = {IPC_RECV_LIMIT + 1, 1200, 8192};
  size_t n = 0;
  for (size_t len : sizes) {
    SCOPED_TRACE(len);
    raw_record raw;
    memset(&raw, 0, sizeof raw);
    ipc_msg m = tarn_msg(OP_CHOWN, 3, len);  // would record the file if it were served
    m.st.uid = 55;
    memcpy(&raw, &m, sizeof m);
    ASSERT_EQ(send_raw(&d, raw, len), 0);
    ++n;
    expect_no_stray_reply(&d);
    EXPECT_EQ(count_of(tarnd_stderr(&d), msg), n) << tarnd_stderr(&d);
    EXPECT_FALSE(recorded(&d, 3, len));
  }
  EXPECT_EQ(tarnd_wait(&d, 50), -1) << "the daemon ended";
  EXPECT_EQ(tarnd_stderr(&d), msg + msg + msg);
}

// Agreed: the bytes past a short request read as zero, never as what an
// earlier request left in the receive area.
TEST(records, short_request_sees_zeros_past_its_end) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ipc_msg full = tarn_msg(OP_STAT, 0x1111, 0x2222);
  memset(full.xa_buf, 'A', sizeof full.xa_buf);
  full.xa_len = 0x41414141;
  full.xa_code = 0x41414141;
  full.st.mode = 0100777;
  full.st.rdev = 0x4141;
  full.st.nlink = 0x41;
  full.opaque[0] = 1;
  full.opaque[1] = 2;
  ipc_msg r;
  ASSERT_TRUE(raw_call(&d, full, &r));

  // 20 payload bytes: op, opaque, uid and gid.
  raw_record raw;
  memset(&raw, 0, sizeof raw);
  ipc_msg s = tarn_msg(OP_STAT, 0, 0);
  s.opaque[0] = 3;
  s.opaque[1] = 4;
  s.st.uid = 9;
  s.st.gid = 9;
  memcpy(&raw, &s, sizeof s);
  ASSERT_EQ(send_raw(&d, raw, 20), 0);
  ASSERT_GE(client_recv_any(&d.conn, &r, TARN_CALL_MS), 0);
  EXPECT_EQ(r.opaque[0], 3u);
  EXPECT_EQ(r.opaque[1], 4u);
  EXPECT_EQ(r.st.uid, 0u);
  EXPECT_EQ(r.st.ino, 0u);
  EXPECT_EQ(r.st.dev, 0u);
  EXPECT_EQ(r.st.rdev, 0u);
  EXPECT_EQ(r.st.mode, 0u);
  EXPECT_EQ(r.st.nlink, 0u);
  EXPECT_EQ(r.xa_len, 0u);
  EXPECT_EQ(r.xa_code, 0);
  EXPECT_EQ(std::string(r.xa_buf, sizeof r.xa_buf), std::string(sizeof r.xa_buf, '\0'));

  // A short set must not pick up another client's name and value: with the
  // rest zero it stores an empty name with a value of zero bytes.
  ipc_msg secret = tarn_msg(OP_SETXATTR, 0x33, 0x33);
  tarn_set_xattr_buf(&secret, "user.secret", "hunter2 hunter2 hunter2");
  ASSERT_EQ(call(&d, secret).xa_code, 0);
  ipc_msg shortset = tarn_msg(OP_SETXATTR, 0x44, 0x44);
  shortset.xa_len = 20;
  shortset.opaque[0] = 0x5e7;
  memset(&raw, 0, sizeof raw);
  memcpy(&raw, &shortset, sizeof shortset);
  ASSERT_EQ(send_raw(&d, raw, offsetof(ipc_msg, xa_buf) - sizeof(long)), 0);
  ASSERT_GE(client_recv_any(&d.conn, &r, TARN_CALL_MS), 0);
  EXPECT_EQ(r.opaque[0], 0x5e7u);
  EXPECT_EQ(r.xa_code, 0);
  ipc_msg l = xa_list(&d, 0x44, 0x44);
  EXPECT_EQ(names_of(l), std::vector<std::string>{""});
  ipc_msg g = xa_get(&d, 0x44, 0x44, "");
  EXPECT_EQ(g.xa_code, 0);
  EXPECT_EQ(value_of(g), std::string(19, '\0'));
  EXPECT_EQ(xa_get(&d, 0x44, 0x44, "user.secret").xa_code, 61);
}

// Agreed: a failed allocation drops the request with a message (a set still
// gets its one reply, with ENOMEM) and the database stays sound.
TEST(records, out_of_memory_drops_requests_and_keeps_database) {
  long base_kb;
  {
    tarnd_proc probe;
    ASSERT_TRUE(tarnd_up(&probe));
    stat_of(&probe, 1, 1);
    base_kb = vm_data_kb(probe.pid);
  }
  ASSERT_GT(base_kb, 0);
  tarnd_proc d;
  tarnd_opts o;
  o.args = {"--foreground"};
  o.rlimits.emplace_back(RLIMIT_DATA, static_cast<rlim_t>(base_kb + 6 * 1024) * 1024);
  ASSERT_TRUE(tarnd_start(&d, o));
  ASSERT_TRUE(tarnd_announce(&d));
  const std::string oom = "tarnd: out of memory, request dropped\n";
  for (uint64_t i = 0; i < 5; ++i) record(&d, 3, i, 500 + static_cast<uint32_t>(i), 5, 0100640);
  std::string value(900, 'v');
  int sets = 0, enomem = 0;
  for (; sets < 200000 && enomem < 20; ++sets) {
    value[0] = static_cast<char>('a' + sets % 26);
    ipc_msg m = tarn_msg(OP_SETXATTR, 1, static_cast<uint64_t>(sets));
    tarn_set_xattr_buf(&m, "user.v", value);
    int e = client_call(&d.conn, &m, TARN_CALL_MS);
    ASSERT_EQ(e, 0) << "set " << sets << " got no reply: " << strerror(e) << "; stderr: " << tarnd_stderr(&d);
    if (m.xa_code == 12)
      ++enomem;
    else
      ASSERT_EQ(m.xa_code, 0) << "set " << sets;
  }
  ASSERT_EQ(enomem, 20) << "memory never ran out in " << sets << " sets";
  EXPECT_GE(count_of(tarnd_stderr(&d), oom), 1u) << tarnd_stderr(&d);
  // New entries through one-way requests until one is refused.
  size_t before = count_of(tarnd_stderr(&d), oom);
  int chowns = 0;
  for (int batch = 0; batch < 2000 && count_of(tarnd_stderr(&d), oom) == before; ++batch) {
    for (int i = 0; i < 50; ++i, ++chowns) {
      ipc_msg m = tarn_msg(OP_CHOWN, 2, static_cast<uint64_t>(chowns));
      m.st.uid = 77;
      m.st.mode = 0100600;
      send1(&d, m);
    }
    stat_of(&d, 0, 0);
  }
  EXPECT_GT(count_of(tarnd_stderr(&d), oom), before) << "no chown was refused after " << chowns;
  // What was stored before is intact.
  for (int i : {0, 1, sets / 2, sets - 25}) {
    SCOPED_TRACE(i);
    ipc_msg g = xa_get(&d, 1, static_cast<uint64_t>(i), "user.v");
    ASSERT_EQ(g.xa_code, 0);
    std::string want = value;
    want[0] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(value_of(g), want);
    EXPECT_EQ(names_of(xa_list(&d, 1, static_cast<uint64_t>(i))), std::vector<std::string>{"user.v"});
  }
  for (uint64_t i = 0; i < 5; ++i) {
    ipc_msg r = stat_of(&d, 3, i);
    EXPECT_EQ(r.st.uid, 500 + i);
    EXPECT_EQ(r.st.mode, 0100640u);
  }
  // A chown was either stored whole or not at all.
  for (int i = 0; i < chowns; i += chowns / 50 + 1) {
    ipc_msg r = stat_of(&d, 2, static_cast<uint64_t>(i));
    EXPECT_EQ(r.st.uid == 77u, r.st.mode == 0100600u) << "chown " << i << " half stored";
  }
  // The refused sets stored nothing.
  EXPECT_EQ(xa_get(&d, 1, static_cast<uint64_t>(sets - 1), "user.v").xa_code, 61);
  EXPECT_EQ(tarnd_wait(&d, 50), -1) << "the daemon ended";
  std::string err = tarnd_stderr(&d);
  EXPECT_EQ(count_of(err, oom) * oom.size(), err.size()) << "other messages: " << err;
}
