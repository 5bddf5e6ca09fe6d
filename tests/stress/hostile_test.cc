// SPDX-License-Identifier: GPL-2.0-or-later
// Bad input at every door of the daemon: its command line, the saved
// database on its standard input, and the records on its request queue. The
// daemon may refuse or answer, but it never dies by a signal, never hangs and
// never ends up with a database other than the one the input defines.
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "model.h"
#include "tarn_test.h"
#include "worker.h"

namespace {

constexpr int END_MS = 30000;  // a hang shows as a timeout, not a stuck suite

std::string describe_status(int st) {
  if (st == -1) return "still running (hang)";
  if (WIFSIGNALED(st)) return "killed by signal " + std::to_string(WTERMSIG(st));
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  return "wait status " + std::to_string(st);
}

// Fixed keys (clamped, negative) would clash with other tests' daemons in the
// shared key space: such cases run in an IPC namespace of their own.
bool private_ipc_namespace() {
  static int state = -1;
  if (state < 0) state = unshare(CLONE_NEWIPC) == 0 ? 1 : 0;
  return state == 1;
}

// --- command lines -------------------------------------------------------

struct cmd_case {
  const char* name;
  std::vector<std::string> args;
  int end_status;        // -1: the daemon starts and serves
  const char* err_text;  // expected on standard error ("" for no check)
  bool fixed_key;        // needs the private namespace
  int32_t want_key;      // 0: any (random) key
  bool can_stat;         // the reply queue is reachable by key
  int stop_status = 0;   // exit status after SIGTERM (1: its save fails)
};

std::vector<std::string> repeat(const std::string& s, size_t n, std::vector<std::string> head = {}) {
  for (size_t i = 0; i < n; ++i) head.push_back(s);
  return head;
}

TEST(Hostile, CommandLines) {
  tarn_temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const bool ns = private_ipc_namespace();
  const std::string usage = "options for tarnwick: --key, --cleanup";
  std::vector<cmd_case> cases = {
      {"one argument of 100000 bytes", {std::string(100000, 'A')}, 1, usage.c_str(), false, 0, true},
      {"binary bytes", {"\x01\x02\xff\xfe\x80"}, 1, usage.c_str(), false, 0, true},
      {"option with a binary tail", {"--foreground", "--debug\xff"}, 1, usage.c_str(), false, 0, true},
      {"empty string", {""}, 1, usage.c_str(), false, 0, true},
      {"empty string after a valid option", {"--foreground", ""}, 1, usage.c_str(), false, 0, true},
      {"--key as the last of many", repeat("--foreground", 5000, {"--unknown-is-real"}), -1, "", false, 0, true},
      {"--key without its number", {"--foreground", "--key"}, 1, "--key needs numeric argument", false, 0, true},
      {"--version after junk-free flags", repeat("--debug", 1000, {"--version"}), 0, "tarnwick version 1.29",
       false, 0, true},
      {"20000 --debug", repeat("--debug", 20000, {"--foreground"}), -1, "TARNWICK: msg=", false, 0, true},
      {"30000 --port", repeat("--port", 30000, {"--foreground"}), -1, "does not support --port", false, 0, true},
      {"--key 99999999999 is clamped", {"--foreground", "--key", "99999999999"}, -1, "", true, INT32_MAX, true},
      {"--key -99999999999 is clamped", {"--foreground", "--key", "-99999999999"}, -1, "", true, INT32_MIN, true},
      {"--key with 400 digits", {"--foreground", "--key", std::string(400, '9')}, -1, "", true, INT32_MAX, true},
      {"--key negative", {"--foreground", "--key", "-5"}, -1, "", true, -5, true},
      {"--key with 5000 leading zeros", {"--foreground", "--key", std::string(5000, '0') + "4321"}, -1, "", true,
       4321, true},
      {"--key with blanks, sign and letters", {"--foreground", "--key", " \t+77xyz"}, -1, "", true, 77, true},
      {"--key of binary bytes means a random key", {"--foreground", "--key", "\xff\x01"}, -1, "", false, 0, true},
      // Key -1 puts the reply queue on key 0, IPC_PRIVATE: no client can
      // reach it, but the daemon must still start and clean up.
      {"--key -1", {"--foreground", "--key", "-1"}, -1, "", true, -1, false},
      {"--cleanup 99999999999", {"--cleanup", "99999999999"}, 0, "", true, INT32_MAX, true},
      {"--save-file of 5000 bytes", {"--foreground", "--save-file", dir / std::string(5000, 's')}, -1,
       "tarnwick: database save FAILED", false, 0, true, 1},
      {"--save-file with binary bytes", {"--foreground", "--save-file", dir / "\x01\xff\n\x7f"}, -1, "", false, 0,
       true},
      {"--save-file as the last argument", {"--foreground", "--save-file"}, 1, "", false, 0, true},
  };
  int tried = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fixed_key && !ns) {
      printf("skipped (no private IPC namespace): %s\n", c.name);
      continue;
    }
    ++tried;
    tarnd_proc d;
    // Probing a key whose reply queue or semaphore set falls on key 0
    // (IPC_PRIVATE) would create objects instead of finding them; the
    // daemon's own cleanup removes those by identifier.
    if (c.want_key && c.can_stat) tarnd_watch_key(&d, c.want_key);
    tarnd_opts o;
    o.args = c.args;
    ASSERT_TRUE(tarnd_start(&d, o));
    if (c.end_status >= 0) {
      int st = tarnd_wait(&d, END_MS);
      EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == c.end_status)
          << describe_status(st) << "; stderr: " << tarnd_stderr(&d).substr(0, 300);
      if (c.want_key && c.can_stat) {
        EXPECT_EQ(ipc_objects_of(c.want_key), 0);
      }
      EXPECT_TRUE(tarnd_read_stdout_eof(&d, END_MS));
      EXPECT_EQ(d.out, "") << "nothing may be announced";
    } else {
      bool up;
      if (c.can_stat) {
        up = tarnd_announce(&d, END_MS);
      } else {
        // Connecting would make a private queue; read the line only.
        tarnd_read_stdout_eof(&d, 2000);
        up = d.out.find('\n') != std::string::npos;
        long k = strtol(d.out.c_str(), nullptr, 10);
        d.key = static_cast<int32_t>(k);
        d.daemon_pid = d.pid;
      }
      ASSERT_TRUE(up) << describe_status(tarnd_wait(&d, 10));
      if (c.want_key) {
        EXPECT_EQ(d.key, c.want_key);
      } else {
        EXPECT_NE(d.key, 0);
      }
      if (c.can_stat) {
        ipc_msg m = tarn_msg(OP_STAT, 0xbad, 1);
        m.st.uid = 5;
        EXPECT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
        EXPECT_EQ(m.st.ino, 1u);
      }
      ASSERT_EQ(tarnd_signal(&d, SIGTERM), 0);
      int st = tarnd_wait(&d, END_MS);
      EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == c.stop_status) << describe_status(st);
      if (c.can_stat) {
        EXPECT_EQ(ipc_objects_of(d.key), 0);
      }
    }
    if (*c.err_text) {
      EXPECT_NE(tarnd_stderr(&d).find(c.err_text), std::string::npos) << tarnd_stderr(&d).substr(0, 300);
    }
  }
  printf("hostile command lines tried: %d\n", tried);
}

// --- saved databases on standard input ------------------------------------

struct load_case {
  const char* name;
  std::string input;
  bool fails;                      // "Database load failed", status 1
  std::vector<std::string> lines;  // what a save then writes; "*" matches any value
};

std::string rec(const char* dev, const char* ino, const char* mode = "100644", const char* uid = "1",
                const char* gid = "2", const char* nlink = "1", const char* rdev = "0") {
  return std::string("dev=") + dev + ",ino=" + ino + ",mode=" + mode + ",uid=" + uid + ",gid=" + gid +
         ",nlink=" + nlink + ",rdev=" + rdev;
}

bool line_matches(const std::string& pattern, const std::string& line) {
  size_t p = 0, l = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '*') {
      ++p;
      size_t start = l;
      while (l < line.size() && line[l] != ',') ++l;
      if (l == start) return false;
      continue;
    }
    if (l >= line.size() || pattern[p] != line[l]) return false;
    ++p;
    ++l;
  }
  return l == line.size();
}

std::string garbage(uint64_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  s[0] = '\x01';  // neither white space nor the start of a record
  return s;
}

TEST(Hostile, SavedDatabasesOnStandardInput) {
  const std::string big_f(1 << 20, 'f');
  std::vector<load_case> cases = {
      {"64 KiB of binary garbage", garbage(1, 65536), false, {}},
      {"a record, then binary garbage", rec("1", "2") + "\n" + garbage(2, 65536), false, {rec("1", "2")}},
      {"numbers longer than 64 bits",
       rec(std::string(40, 'f').c_str(), std::string(30, '9').c_str(), std::string(30, '7').c_str(),
           std::string(25, '9').c_str(), "5", "1", std::string(40, '9').c_str()) +
           "\n" + rec("2", "3") + "\n",
       false,
       {"dev=*,ino=*,mode=*,uid=*,gid=5,nlink=1,rdev=*", rec("2", "3")}},
      {"1 MB of leading zeros", rec((std::string(1 << 20, '0') + "abc").c_str(), "5") + "\n", false,
       {rec("abc", "5")}},
      {"1 MB of hexadecimal digits", rec(big_f.c_str(), "6") + "\n", false, {"dev=*,ino=6,mode=100644,uid=1,gid=2,nlink=1,rdev=0"}},
      {"1 MB line of letters", std::string(1 << 20, 'x') + "\n" + rec("1", "2") + "\n", false, {}},
      {"a record with a 1 MB further field", rec("1", "2") + ",junk=" + std::string(1 << 20, 'y') + "\n" +
                                                 rec("3", "4") + "\n",
       false, {rec("1", "2")}},
      {"1 MB of line feeds between records", rec("1", "2") + std::string(1 << 20, '\n') + rec("3", "4"), false,
       {rec("1", "2"), rec("3", "4")}},
      {"input cut after 1 MB of digits", "dev=" + big_f, true, {}},
      {"a NUL inside a record", rec("1", "2").insert(11, 1, '\0') + "\n", true, {}},
      {"a NUL before the first record", std::string(1, '\0') + rec("1", "2") + "\n", false, {}},
      {"a NUL after a record", rec("1", "2") + "\n" + std::string(1, '\0') + rec("3", "4") + "\n", false,
       {rec("1", "2")}},
      {"NULs only", std::string(4096, '\0'), false, {}},
      {"minus signs everywhere", rec("-1", "-1", "-1", "-1", "-2", "-0", "-5") + "\n", false,
       {rec("ffffffffffffffff", "18446744073709551615", "37777777777", "4294967295", "4294967294", "0",
            "18446744073709551611")}},
      {"extreme keys", rec("0", "0") + "\n" + rec("ffffffffffffffff", "18446744073709551615") + "\n", false,
       {rec("0", "0"), rec("ffffffffffffffff", "18446744073709551615")}},
      {"the last record cut in its mode", rec("1", "2") + "\n" + "dev=3,ino=4,mode=", true, {}},
  };
  {
    // 20000 records of one file: one entry, holding the last of them.
    std::string many;
    for (int i = 0; i < 20000; ++i) many += rec("77", "7", "100600", std::to_string(i).c_str()) + "\n";
    cases.push_back({"20000 records of one file", many, false, {rec("77", "7", "100600", "19999")}});
  }
  int tried = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++tried;
    tarn_temp_dir dir;
    tarnd_proc d;
    int32_t key = free_key();
    tarnd_watch_key(&d, key);
    tarnd_opts o;
    o.args = {"--foreground", "--key", std::to_string(key), "--load", "--save-file", dir / "save"};
    o.feed_stdin = true;
    o.stdin_data = c.input;
    ASSERT_TRUE(tarnd_start(&d, o));
    if (c.fails) {
      int st = tarnd_wait(&d, END_MS);
      EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << describe_status(st);
      EXPECT_NE(tarnd_stderr(&d).find("Database load failed\n"), std::string::npos) << tarnd_stderr(&d);
      EXPECT_EQ(ipc_objects_of(key), 0) << "a failed load must create nothing";
      EXPECT_EQ(tarn_file_or(dir / "save", ""), "");
      continue;
    }
    ASSERT_TRUE(tarnd_announce(&d, END_MS)) << describe_status(tarnd_wait(&d, 10));
    EXPECT_EQ(d.key, key);
    // The daemon serves, and a loaded entry answers with its loaded owner.
    ipc_msg m = tarn_msg(OP_STAT, 1, 2);
    m.st.uid = 9;
    ASSERT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
    bool has_1_2 = std::find(c.lines.begin(), c.lines.end(), rec("1", "2")) != c.lines.end();
    EXPECT_EQ(m.st.uid, has_1_2 ? 1u : 0u);
    ASSERT_EQ(tarnd_signal(&d, SIGTERM), 0);
    int st = tarnd_wait(&d, END_MS);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << describe_status(st);
    bool whole;
    std::vector<std::string> got = split_lines(tarn_file_or(dir / "save", ""), &whole);
    EXPECT_TRUE(whole);
    EXPECT_EQ(got.size(), c.lines.size());
    std::vector<bool> used(got.size());
    for (const auto& want : c.lines) {
      bool found = false;
      for (size_t i = 0; i < got.size() && !found; ++i)
        if (!used[i] && line_matches(want, got[i])) used[i] = found = true;
      EXPECT_TRUE(found) << "no saved line matches " << want;
    }
  }
  printf("hostile save files tried: %d\n", tried);
}

// --- records on the request queue -----------------------------------------

struct record_run {
  tarnd_proc* d;
  ref_db db;
  int sent = 0, answered = 0, oversized = 0, refused = 0;
  std::vector<std::string> faults;

  // Sends `len` payload bytes of `bytes` (whose first word is the mtype) and
  // checks the one reply the model predicts, or that none comes.
  void send(const std::vector<unsigned char>& bytes, size_t len, const std::string& what) {
    int e = client_send_raw(&d->conn, bytes.data(), len, TARN_CALL_MS);
    long mtype;
    memcpy(&mtype, bytes.data(), sizeof mtype);
    if (mtype <= 0) {
      // The queue itself refuses a type below 1; nothing reaches the daemon.
      if (e != EINVAL) faults.push_back(what + ": a record of type " + std::to_string(mtype) + " was not refused");
      ++refused;
      return;
    }
    if (e) {
      faults.push_back(what + ": send failed: " + strerror(e));
      return;
    }
    ++sent;
    if (len > IPC_RECV_LIMIT) {
      ++oversized;
      return;
    }
    ipc_msg full;
    memset(&full, 0, sizeof full);
    memcpy(&full, bytes.data(), std::min(sizeof full, sizeof(long) + len));
    ipc_msg want;
    if (!ref_apply(&db, full, &want)) return;
    ipc_msg got;
    long n = client_recv_any(&d->conn, &got, TARN_CALL_MS);
    if (n < 0) {
      faults.push_back(what + ": no reply");
      return;
    }
    ++answered;
    std::string diff = record_diff(want, got);
    if (n != static_cast<long>(IPC_REPLY_PAYLOAD)) diff += "reply length " + std::to_string(n) + "; ";
    if (!diff.empty()) faults.push_back(what + ": " + diff);
  }

  void send_msg(const ipc_msg& m, size_t len, const std::string& what) {
    std::vector<unsigned char> b(std::max(sizeof m, sizeof(long) + len));
    memcpy(b.data(), &m, sizeof m);
    send(b, len, what);
  }
};

TEST(Hostile, RecordsOnTheRequestQueue) {
  tarn_temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--save-file", dir / "save"}));
  record_run r;
  r.d = &d;
  std::mt19937_64 rng(0x5eedbad);
  auto random_bytes = [&](size_t n) {
    std::vector<unsigned char> b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
  };

  // Oversized: dropped with a message; a stat inside must not be answered.
  for (size_t len : {size_t{1097}, size_t{2000}, size_t{8000}}) {
    std::vector<unsigned char> b = random_bytes(sizeof(long) + len);
    long one = 1;
    uint32_t op = OP_STAT;
    memcpy(b.data(), &one, sizeof one);
    memcpy(b.data() + sizeof(long), &op, sizeof op);
    r.send(b, len, "oversized " + std::to_string(len));
  }
  // Truncated: the rest reads as zero. The first word asks for a stat
  // wherever it fits, so the cut record is answered.
  for (size_t len : {size_t{0}, size_t{1}, size_t{4}, size_t{7}, size_t{100}, size_t{1087}}) {
    std::vector<unsigned char> b = random_bytes(sizeof(long) + std::max<size_t>(len, 4));
    long one = 1;
    uint32_t op = OP_STAT;
    memcpy(b.data(), &one, sizeof one);
    memcpy(b.data() + sizeof(long), &op, sizeof op);
    r.send(b, len, "truncated " + std::to_string(len));
  }
  // Full and longer-than-record lengths up to the receive limit.
  for (size_t len : {size_t{1088}, size_t{1092}, size_t{1096}}) {
    ipc_msg m = tarn_msg(OP_STAT, 3, 4);
    r.send_msg(m, len, "length " + std::to_string(len));
  }

  // Every field at its extremes.
  const uint64_t keys[] = {0, 1, ~0ull, 0x8000000000000000ull};
  const uint32_t ops[] = {OP_CHOWN, OP_CHMOD, OP_MKNOD, OP_STAT, OP_UNLINK, 5, 6, OP_LISTXATTR,
                          OP_GETXATTR, OP_SETXATTR, OP_REMOVEXATTR, 11, 0x7fffffffu, 0x80000000u, 0xffffffffu};
  const uint32_t words[] = {0, 1, 0x7fffffffu, 0x80000000u, 0xffffffffu};
  const long mtypes[] = {1, LONG_MAX, 0x100000000L, 0, -1, LONG_MIN};
  int extremes = 0;
  for (uint64_t dev : keys)
    for (uint64_t ino : keys)
      for (uint32_t op : ops) {
        uint32_t w = words[static_cast<size_t>(extremes) % 5];
        ipc_msg m = tarn_msg(op, dev, ino);
        m.mtype = mtypes[static_cast<size_t>(extremes) % 3];
        m.opaque[0] = w;
        m.opaque[1] = ~w;
        m.st.uid = m.st.gid = m.st.mode = m.st.nlink = w;
        m.st.rdev = ~0ull;
        m.xa_code = static_cast<int32_t>(words[static_cast<size_t>(extremes / 5) % 5]);
        m.origin = words[static_cast<size_t>(extremes / 2) % 5];
        memcpy(m.xa_buf, "user.x\0value", 12);
        m.xa_len = extremes % 4 == 0 ? 0xffffffffu : 12;
        if (extremes % 7 == 3) memset(m.xa_buf, 0xff, sizeof m.xa_buf);
        r.send_msg(m, IPC_REPLY_PAYLOAD, "extreme #" + std::to_string(extremes));
        ++extremes;
      }
  // Types the queue itself refuses, and one huge type.
  for (long t : mtypes) {
    ipc_msg m = tarn_msg(OP_STAT, 5, 5);
    m.mtype = t;
    r.send_msg(m, IPC_REPLY_PAYLOAD, "mtype " + std::to_string(t));
  }
  // Boundary sets: no NUL, xa_len just over 1024, below the name, exactly
  // the whole buffer.
  {
    struct {
      uint32_t xa_len;
      bool nul;
    } sets[] = {{1024, false}, {1025, true}, {0xffffffffu, true}, {0, true}, {6, true}, {7, true}, {1024, true}};
    int i = 0;
    for (const auto& s : sets) {
      ipc_msg m = tarn_msg(OP_SETXATTR, 9, 9);
      memset(m.xa_buf, 'v', sizeof m.xa_buf);
      if (s.nul) m.xa_buf[6] = '\0';  // name "vvvvvv"
      m.xa_len = s.xa_len;
      r.send_msg(m, IPC_REPLY_PAYLOAD, "set boundary #" + std::to_string(i++));
      ipc_msg g = tarn_msg(OP_GETXATTR, 9, 9);
      memcpy(g.xa_buf, "vvvvvv", 7);
      r.send_msg(g, IPC_REPLY_PAYLOAD, "get after set boundary #" + std::to_string(i));
      ipc_msg l = tarn_msg(OP_LISTXATTR, 9, 9);
      r.send_msg(l, IPC_REPLY_PAYLOAD, "list after set boundary #" + std::to_string(i));
    }
  }

  // A few thousand seeded random records.
  const uint64_t few[] = {0, 1, 2, 3, ~0ull};
  constexpr int RANDOM = 4000;
  for (int i = 0; i < RANDOM; ++i) {
    size_t len;
    switch (rng() % 8) {
      case 0: len = rng() % (IPC_RECV_LIMIT + 1); break;
      case 1: len = IPC_RECV_LIMIT + 1 + rng() % 3000; break;
      default: len = IPC_REPLY_PAYLOAD;
    }
    std::vector<unsigned char> b = random_bytes(sizeof(long) + std::max(len, sizeof(ipc_msg)));
    ipc_msg m;
    memcpy(&m, b.data(), sizeof m);
    if (rng() % 8) m.mtype = 1 + static_cast<long>(rng() >> 2);
    if (rng() % 5) m.op = static_cast<uint32_t>(rng() % 12);
    if (rng() % 4) {
      m.st.dev = few[rng() % 5];
      m.st.ino = few[rng() % 5];
    }
    if (rng() % 3 == 0) m.origin = 0;
    if (rng() % 2) {
      // A name from a tiny pool, so that sets, gets and removes meet.
      static const char* names[] = {"", "a", "user.b", "\xff"};
      const char* nm = names[rng() % 4];
      memcpy(m.xa_buf, nm, strlen(nm) + 1);
      if (rng() % 2) m.xa_len = static_cast<uint32_t>(strlen(nm) + 1 + rng() % (XA_BUF_SIZE - strlen(nm)));
      if (rng() % 2) m.xa_code = static_cast<int32_t>(rng() % 4);
    }
    memcpy(b.data(), &m, sizeof m);
    r.send(b, len, "random #" + std::to_string(i));
  }

  // Still up, and a well-formed stat of a known file is answered correctly.
  EXPECT_EQ(kill(d.daemon_pid, 0), 0) << "the daemon died";
  ipc_msg chown = tarn_msg(OP_CHOWN, 0xc0ffee, 42);
  chown.st.uid = 4242;
  chown.st.gid = 99;
  chown.st.mode = 0100640;
  r.send_msg(chown, IPC_REPLY_PAYLOAD, "final chown");
  ipc_msg stat = tarn_msg(OP_STAT, 0xc0ffee, 42);
  r.send_msg(stat, IPC_REPLY_PAYLOAD, "final stat");
  ipc_msg extra;
  EXPECT_LT(client_recv_any(&d.conn, &extra, 200), 0) << "a reply nobody asked for";

  std::string err = tarnd_stderr(&d);
  int dropped = 0;
  for (size_t p = 0; (p = err.find("tarnd: dropped a request larger than 1096 bytes\n", p)) != std::string::npos; ++p)
    ++dropped;
  EXPECT_EQ(dropped, r.oversized);

  ASSERT_EQ(tarnd_signal(&d, SIGTERM), 0);
  int st = tarnd_wait(&d, END_MS);
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << describe_status(st);
  // The saved database is exactly the one the records define.
  bool whole;
  std::vector<std::string> got = split_lines(tarn_file_or(dir / "save", ""), &whole);
  std::vector<std::string> want = save_lines(r.db);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  std::string first;
  for (size_t i = 0; i < r.faults.size() && i < 10; ++i) first += r.faults[i] + "\n";
  EXPECT_TRUE(r.faults.empty()) << r.faults.size() << " faults:\n" << first;
  printf("hostile records: %d sent (%d oversized, %d extremes, %d random), %d refused by the queue, "
         "%d answered, %zu faults\n",
         r.sent, r.oversized, extremes, RANDOM, r.refused, r.answered, r.faults.size());
}

}  // namespace
