// SPDX-License-Identifier: GPL-2.0-or-later
// Saves under pressure: a storm of save and dump signals while clients keep
// the daemon busy, and saves that fail half-way through (file-size limit, a
// full file system). Neither may leave a half-written save file or a daemon
// that stops serving.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "persist_util.h"

namespace {

constexpr int CLIENTS = 6;
constexpr int FILES = 8;
constexpr int REQUESTS = 3000;
// The storm the clients must see: this many signals while they are busy.
constexpr int STORM_SIGNALS = 100;

// All files of a client share one bucket, so chains of several entries are
// saved and dumped while they change.
entry file_of(int c, int f) {
  return {static_cast<uint64_t>(0x800 + c), static_cast<uint64_t>(f) * 10009 + static_cast<uint64_t>(c) * 3 + 1,
          0100644, 0, 0, 1, 0};
}

struct step {
  int file;
  int kind;  // 0 chown, 1 chmod, 2 stat
  uint32_t a, b;
};

std::vector<step> script_of(int c) {
  uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(c + 1);
  std::vector<step> v;
  for (int i = 0; i < REQUESTS; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    step s;
    s.file = static_cast<int>(x % FILES);
    s.kind = static_cast<int>((x >> 8) % 3);
    s.a = static_cast<uint32_t>((x >> 16) & 0xffff);
    s.b = static_cast<uint32_t>((x >> 32) & 0xffff);
    v.push_back(s);
  }
  return v;
}

void apply(entry* e, const step& s) {
  if (s.kind == 0) {
    e->uid = s.a;
    e->gid = s.b;
  } else if (s.kind == 1) {
    e->mode = 0100000 | (s.a & 07777);
  }
}

entry temp_of(int c, size_t i) { return {static_cast<uint64_t>(0x900 + c), 1 + i, 0100644, 0, 0, 1, 0}; }

bool churn(client_conn* conn, int c, size_t i) {
  entry t = temp_of(c, i);
  ipc_msg m = tarn_msg(OP_CHOWN, t.dev, t.ino);
  m.st.mode = t.mode;
  m.st.nlink = 1;
  if (client_send(conn, &m, 20000) != 0) return false;
  m = tarn_msg(OP_SETXATTR, t.dev, t.ino);
  tarn_set_xattr_buf(&m, "user.t", std::string(static_cast<size_t>(i % 64), 'v'));
  if (client_call(conn, &m, 20000) != 0 || m.xa_code != 0) return false;
  m = tarn_msg(OP_UNLINK, t.dev, t.ino);
  m.st.mode = t.mode;
  m.st.nlink = 1;
  return client_send(conn, &m, 20000) == 0;
}

// The client process: its requests, checking every stat against what its own
// requests imply, then entries that come and go until the storm (`*storm`,
// the signals sent so far) is over: clients that are faster than the storm
// still keep the daemon busy through all of it. Exit status 0, or 2 for a
// wrong answer, 3 for no answer.
[[noreturn]] void run_client(int32_t key, int c, int go_fd, const int* storm) {
  char b;
  if (read(go_fd, &b, 1) != 1) _exit(4);
  client_conn conn;
  if (client_open(&conn, key) != 0) _exit(3);
  std::vector<entry> model;
  for (int f = 0; f < FILES; ++f) model.push_back(file_of(c, f));
  std::vector<step> script = script_of(c);
  for (size_t i = 0; i < script.size(); ++i) {
    const step& s = script[i];
    entry& e = model[static_cast<size_t>(s.file)];
    // Entries that come and go, with an attribute each: the table and the
    // heap change under the saves and dumps, not only fields in place.
    if (i % 4 == 3 && !churn(&conn, c, i)) _exit(3);
    ipc_msg m = tarn_msg(s.kind == 0 ? OP_CHOWN : s.kind == 1 ? OP_CHMOD : OP_STAT, e.dev, e.ino);
    if (s.kind == 2) {
      if (client_call(&conn, &m, 20000) != 0) _exit(3);
      if (m.st.uid != e.uid || m.st.gid != e.gid || m.st.mode != e.mode) {
        fprintf(stderr, "client %d: stat of ino %llu gave uid %u gid %u mode %o, want %u %u %o\n", c,
                static_cast<unsigned long long>(e.ino), m.st.uid, m.st.gid, m.st.mode, e.uid, e.gid,
                e.mode);
        _exit(2);
      }
      continue;
    }
    apply(&e, s);
    m.st.uid = s.a;
    m.st.gid = s.b;
    m.st.mode = 0100000 | (s.a & 07777);
    m.st.nlink = 1;
    if (client_send(&conn, &m, 20000) != 0) _exit(3);
  }
  int64_t until = tarn_now_ms() + 20000;
  for (size_t i = script.size(); __atomic_load_n(storm, __ATOMIC_ACQUIRE) <= STORM_SIGNALS; ++i) {
    if (tarn_now_ms() > until) _exit(3);
    if (!churn(&conn, c, i)) _exit(3);
  }
  _exit(0);
}

std::string keys_of(const std::string& save) {
  std::string k;
  size_t pos = 0;
  while (pos < save.size()) {
    size_t nl = save.find('\n', pos);
    if (nl == std::string::npos) nl = save.size();
    std::string line = save.substr(pos, nl - pos);
    if (line.compare(0, 6, "dev=90") != 0) k += line.substr(0, line.find(",mode=")) + "\n";
    pos = nl + 1;
  }
  return k;
}

TEST(SaveMend, SignalStormDuringRequestsKeepsEverySaveWhole) {
  tarn_temp_dir t;
  std::string s = t / "save";
  tarnd_proc d;
  std::string x = t / "xattrs";
  ASSERT_TRUE(tarnd_up(&d, {"--save-file", s, "--xattr-file", x}));
  std::vector<entry> initial;
  for (int c = 0; c < CLIENTS; ++c)
    for (int f = 0; f < FILES; ++f) initial.push_back(file_of(c, f));
  for (const auto& e : initial) ASSERT_TRUE(put_entry(&d, e));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  ASSERT_TRUE(wait_file_is(s, expected_save(initial)));
  const std::string key_order = keys_of(expected_save(initial));

  // The signals sent so far, where the clients see them.
  void* shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  int* storm = static_cast<int*>(shared);
  *storm = 0;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> kids;
  for (int c = 0; c < CLIENTS; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      run_client(d.key, c, go[0], storm);
    }
    kids.push_back(pid);
  }
  close(go[0]);

  std::atomic<bool> stop{false};
  std::atomic<int> signals_sent{0};
  std::thread signaler([&] {
    // Bounded, so that a slow disk (every save syncs) cannot stretch the test.
    int64_t until = tarn_now_ms() + 20000;
    while (!stop && tarn_now_ms() < until) {
      tarnd_signal(&d, SIGUSR1);
      tarn_sleep_ms(1);
      tarnd_signal(&d, SIGUSR2);
      tarn_sleep_ms(2);
      signals_sent += 2;
      __atomic_store_n(storm, signals_sent.load(), __ATOMIC_RELEASE);
    }
  });
  std::vector<std::string> snapshots;
  std::vector<std::string> bad;
  std::thread reader([&] {
    std::string last = tarn_file_or(s);
    while (!stop) {
      std::string now;
      if (!tarn_read_file(s, &now)) {
        if (bad.size() < 10) bad.push_back("<missing>");
        continue;
      }
      if (now == last) continue;
      last = now;
      size_t lines = 0;
      if (!well_formed_save(now, &lines) || lines < initial.size() || keys_of(now) != key_order)
        bad.size() < 10 ? bad.push_back(now) : void();
      else if (snapshots.size() < 2000)
        snapshots.push_back(now);
    }
  });

  ASSERT_EQ(write(go[1], std::string(CLIENTS, 'g').data(), CLIENTS), CLIENTS);
  close(go[1]);
  int failed_clients = 0;
  for (pid_t k : kids) {
    int st = wait_pid_for(k, 150000);
    if (st == -1) {
      kill(k, SIGKILL);
      wait_pid_for(k, 5000);
    }
    if (exit_code(st) != 0) ++failed_clients;
  }
  stop = true;
  signaler.join();
  reader.join();
  EXPECT_EQ(failed_clients, 0) << "clients got wrong or no answers (see their stderr)";
  EXPECT_GT(signals_sent.load(), STORM_SIGNALS);
  munmap(shared, sizeof(int));
  printf("storm: %d signals, %zu distinct save files seen\n", signals_sent.load(), snapshots.size());
  EXPECT_GT(snapshots.size(), 1u) << "no save was seen during the storm";
  EXPECT_TRUE(bad.empty()) << bad.size() << " broken save files seen, the first:\n" << bad[0];

  // Final state: what the requests imply.
  std::vector<entry> want = initial;
  for (int c = 0; c < CLIENTS; ++c)
    for (const step& st : script_of(c)) apply(&want[static_cast<size_t>(c * FILES + st.file)], st);
  for (const auto& e : want) {
    ipc_msg m = tarn_msg(OP_STAT, e.dev, e.ino);
    ASSERT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
    EXPECT_EQ(m.st.uid, e.uid);
    EXPECT_EQ(m.st.gid, e.gid);
    EXPECT_EQ(m.st.mode, e.mode);
  }
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarn_file_or(s), expected_save(want));
  EXPECT_EQ(ipc_objects_of(d.key), 0);
  EXPECT_EQ(dir_names(t.path), (std::vector<std::string>{"save", "xattrs"}));
  EXPECT_EQ(tarn_file_or(x), "") << "attributes of unlinked entries were saved";

  // Every dump whole: its count, then one line per entry in walk order.
  std::string err = tarnd_stderr(&d);
  EXPECT_EQ(err.find("FAILED"), std::string::npos);
  size_t pos = 0, dumps = 0, broken_dumps = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) {
      ++broken_dumps;
      break;
    }
    std::string line = err.substr(pos, nl + 1 - pos);
    pos = nl + 1;
    unsigned count = 0;
    int used = 0;
    if (sscanf(line.c_str(), " TARND keeps data of %u inodes:\n%n", &count, &used) != 1 ||
        static_cast<size_t>(used) != line.size() || count < initial.size()) {
      ++broken_dumps;
      continue;
    }
    ++dumps;
    for (size_t i = 0; i < count; ++i) {
      nl = err.find('\n', pos);
      if (nl == std::string::npos || err.compare(pos, 9, "dev:ino=(") != 0) {
        ++broken_dumps;
        break;
      }
      pos = nl + 1;
    }
  }
  EXPECT_GT(dumps, 0u);
  EXPECT_EQ(broken_dumps, 0u);

  // Each file seen during the storm loads back whole, into the same file.
  size_t step_n = snapshots.size() / 40 + 1;
  for (size_t i = 0; i < snapshots.size(); i += step_n) {
    int32_t key = free_key();
    std::string out = t / "reload";
    run_result r = run_tarnd({"--cleanup", std::to_string(key), "--load", "--save-file", out}, &snapshots[i], {key});
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tarn_file_or(out), snapshots[i]);
  }
}

std::vector<entry> many_entries(size_t n) {
  std::vector<entry> v;
  for (size_t i = 0; i < n; ++i)
    v.push_back({0x10000 + i, 1000000 + i * 7, 0100644, static_cast<uint32_t>(i), 100, 1, 0});
  return v;
}

const char OLD[] = "dev=1,ino=1,mode=100644,uid=0,gid=0,nlink=1,rdev=0\n";

bool unlink_entry(tarnd_proc* d, const entry& e) {
  entry u = e;
  u.nlink = 1;
  return send_op(d, OP_UNLINK, u);
}

struct limit_case {
  const char* name;
  int sig;
};

class SaveOverFileSizeLimit : public ::testing::TestWithParam<limit_case> {};

// The daemon's own failing write raises SIGXFSZ; that signal must not end it
// as a shutdown request would, and the earlier file must stay.
TEST_P(SaveOverFileSizeLimit, OldFileKeptDaemonGoesOn) {
  const limit_case& c = GetParam();
  tarn_temp_dir t;
  std::string s = t / "save";
  ASSERT_TRUE(tarn_write_file(s, OLD, 0640));
  tarnd_proc d;
  tarnd_opts o;
  o.args = {"--foreground", "--save-file", s};
  o.rlimits = {{RLIMIT_FSIZE, 4096}};
  ASSERT_TRUE(tarnd_start(&d, o));
  ASSERT_TRUE(tarnd_announce(&d));
  std::vector<entry> in = many_entries(150);  // about 9 kB of lines
  for (const auto& e : in) ASSERT_TRUE(put_entry(&d, e));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, c.sig), 0);
  if (c.sig == SIGTERM) {
    int st = tarnd_wait(&d);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFEXITED(st)) << "killed by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(exit_code(st), 1) << "a shutdown whose save failed must not end with status 0";
    EXPECT_EQ(ipc_objects_of(d.key), 0);
  } else {
    EXPECT_TRUE(tarnd_stderr_has(&d, "tarnwick: database save FAILED\n"));
    EXPECT_TRUE(sync_daemon(&d)) << "the daemon stopped serving after the failed save";
    EXPECT_EQ(tarnd_wait(&d, 0), -1) << "the daemon ended";
  }
  EXPECT_EQ(tarnd_stderr(&d), save_failed(s, "File too large"));
  EXPECT_EQ(tarn_file_or(s), OLD);
  struct stat st;
  ASSERT_EQ(stat(s.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir_names(t.path), std::vector<std::string>{"save"});
  if (c.sig == SIGTERM) return;

  // Small enough again: the next save goes through.
  for (size_t i = 3; i < in.size(); ++i) ASSERT_TRUE(unlink_entry(&d, in[i]));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  std::vector<entry> rest(in.begin(), in.begin() + 3);
  EXPECT_TRUE(wait_file_is(s, expected_save(rest))) << tarn_file_or(s);
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarnd_stderr(&d), save_failed(s, "File too large"));
  EXPECT_EQ(tarn_file_or(s), expected_save(rest));
}

INSTANTIATE_TEST_SUITE_P(Triggers, SaveOverFileSizeLimit,
                         ::testing::Values(limit_case{"sigusr1", SIGUSR1}, limit_case{"sigterm", SIGTERM}),
                         [](const auto& i) { return std::string(i.param.name); });

// The same failing save while clients keep the daemon busy, so that some of
// the saves start between two requests rather than in the wait.
TEST(SaveMend, FileSizeLimitWhileServingKeepsDaemonUp) {
  tarn_temp_dir t;
  std::string s = t / "save";
  ASSERT_TRUE(tarn_write_file(s, OLD, 0640));
  tarnd_proc d;
  tarnd_opts o;
  o.args = {"--foreground", "--save-file", s};
  o.rlimits = {{RLIMIT_FSIZE, 4096}};
  ASSERT_TRUE(tarnd_start(&d, o));
  ASSERT_TRUE(tarnd_announce(&d));
  // One long chain, and requests for its last entry: handling a request
  // takes long, so many saves begin between requests rather than in the wait.
  std::vector<entry> in;
  for (uint64_t k = 0; k < 3000; ++k) in.push_back({0, k * 10009 + 5, 0100644, 1, 1, 1, 0});
  for (const auto& e : in) ASSERT_TRUE(put_entry(&d, e));
  ASSERT_TRUE(sync_daemon(&d));

  std::vector<pid_t> kids;
  for (int c = 0; c < 4; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      client_conn conn;
      if (client_open(&conn, d.key) != 0) _exit(3);
      for (int i = 0; i < 1000000; ++i) {
        ipc_msg m = tarn_msg(i % 16 ? OP_CHOWN : OP_STAT, in.back().dev, in.back().ino);
        m.st.uid = 7;
        m.st.gid = 7;
        int r = i % 16 ? client_send(&conn, &m, 2000) : client_call(&conn, &m, 2000);
        if (r != 0) _exit(3);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  tarn_sleep_ms(50);
  // At most 30 saves: their reports must stay below the limit, which holds
  // for the daemon's standard error too.
  int sent = 0;
  for (; sent < 30 && tarnd_wait(&d, 0) == -1; ++sent) {
    tarnd_signal(&d, SIGUSR1);
    tarn_sleep_ms(2);
  }
  for (pid_t k : kids) {
    kill(k, SIGKILL);
    wait_pid_for(k, 5000);
  }
  // Answered after the last signal, which it takes before the request: it
  // went on after every save.
  EXPECT_TRUE(sync_daemon(&d));
  int st = tarnd_wait(&d, 0);
  EXPECT_EQ(st, -1) << "the daemon ended after " << sent << " saves over the size limit: "
                    << (st != -1 && WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st))
                                                  : "killed");
  EXPECT_EQ(ipc_objects_of(d.key), IPC_ALL);
  EXPECT_EQ(tarn_file_or(s), OLD);
  EXPECT_EQ(dir_names(t.path), std::vector<std::string>{"save"});
  std::string err = tarnd_stderr(&d);
  std::string only_failed;
  while (only_failed.size() < err.size()) only_failed += save_failed(s, "File too large");
  EXPECT_EQ(err, only_failed);
}

struct mount_guard {
  std::string path;
  ~mount_guard() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

TEST(SaveMend, FullFileSystemKeepsOldFile) {
  tarn_temp_dir t;
  std::string mnt = t / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  mount_guard g;
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  g.path = mnt;
  std::string s = mnt + "/save";
  ASSERT_TRUE(tarn_write_file(s, OLD, 0600));
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--save-file", s}));
  std::vector<entry> in = many_entries(1500);  // about 90 kB of lines
  for (const auto& e : in) ASSERT_TRUE(put_entry(&d, e));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  EXPECT_TRUE(tarnd_stderr_has(&d, "tarnwick: database save FAILED\n"));
  EXPECT_TRUE(sync_daemon(&d));
  EXPECT_EQ(tarn_file_or(s), OLD);
  EXPECT_EQ(dir_names(mnt), std::vector<std::string>{"save"});

  // The space of the failed attempt is free again: a smaller save fits.
  for (size_t i = 10; i < in.size(); ++i) ASSERT_TRUE(unlink_entry(&d, in[i]));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  std::vector<entry> rest(in.begin(), in.begin() + 10);
  EXPECT_TRUE(wait_file_is(s, expected_save(rest))) << tarn_file_or(s);
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(tarnd_stderr(&d), save_failed(s, "No space left on device"));
  EXPECT_EQ(dir_names(mnt), std::vector<std::string>{"save"});
}

}  // namespace
