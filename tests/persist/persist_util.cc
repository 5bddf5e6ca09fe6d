// SPDX-License-Identifier: GPL-2.0-or-later
#include "persist_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "save_line.h"

std::vector<std::string> dir_names(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_file_is(const std::string& path, const std::string& want, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  std::string got;
  for (;;) {
    // The file is read before the clock is checked, so a timeout of 0 still gives one look. A file
    // that cannot be read yet counts as not matching.
    if (tarn_read_file(path, &got) && got == want) return true;
    if (tarn_now_ms() >= deadline) return false;
    tarn_sleep_ms(5);
  }
}

bool sync_daemon(tarnd_proc* d) {
  ipc_msg m = tarn_msg(OP_STAT, 0xdead, 0xbeef);
  return client_call(&d->conn, &m, TARN_CALL_MS) == 0;
}

uint32_t bucket_of(uint64_t dev, uint64_t ino) {
  // The 64-bit sum wraps before the remainder is taken. Device 2051, inode 5: 2051 * 8328 + 5 =
  // 17080733, bucket 5379.
  return static_cast<uint32_t>((dev * 8328u + ino) % 10009u);
}

stat_rec stat_of(const entry& e) {
  stat_rec st{};
  st.dev = e.dev;
  st.ino = e.ino;
  st.mode = e.mode;
  st.uid = e.uid;
  st.gid = e.gid;
  st.nlink = e.nlink;
  st.rdev = e.rdev;
  return st;
}

std::string save_line(const entry& e) { return save_line(stat_of(e)); }

std::string expected_save(const std::vector<entry>& inserted) {
  std::vector<entry> v = inserted;
  // The sort compares buckets alone and must be stable: inodes 20021, 3 and 10012 of device 0
  // share bucket 3 and keep their insertion order.
  std::stable_sort(v.begin(), v.end(), [](const entry& a, const entry& b) {
    return bucket_of(a.dev, a.ino) < bucket_of(b.dev, b.ino);
  });
  std::string s;
  for (const auto& e : v) s += save_line(e);
  return s;
}

bool send_op(tarnd_proc* d, uint32_t op, const entry& e) {
  ipc_msg m = tarn_msg(op, e.dev, e.ino);
  m.st.mode = e.mode;
  m.st.uid = e.uid;
  m.st.gid = e.gid;
  m.st.nlink = e.nlink;
  m.st.rdev = e.rdev;
  return client_send(&d->conn, &m, TARN_CALL_MS) == 0;
}

bool put_entry(tarnd_proc* d, const entry& e) { return send_op(d, OP_CHOWN, e); }

run_result run_tarnd(const std::vector<std::string>& args, const std::string* stdin_data,
                     const std::vector<int32_t>& watch_keys) {
  run_result r;
  tarnd_proc p;
  for (int32_t k : watch_keys) tarnd_watch_key(&p, k);
  tarnd_opts o;
  o.args = args;
  if (stdin_data) {
    o.feed_stdin = true;
    o.stdin_data = *stdin_data;
  }
  // After a failed start the status is still -1, which exit_code() passes on as -1.
  if (!tarnd_start(&p, o)) return r;
  r.status = tarnd_wait(&p, TARN_START_MS);
  tarnd_read_stdout_eof(&p, 1000);
  r.out = p.out;
  r.err = tarnd_stderr(&p);
  return r;
}

int exit_code(int st) { return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

int stop_with(tarnd_proc* d, int sig) {
  if (tarnd_signal(d, sig) != 0) return -1;
  return exit_code(tarnd_wait(d, TARN_START_MS));
}

bool well_formed_save(const std::string& text, size_t* lines) {
  *lines = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    std::string line = text.substr(pos, nl - pos + 1);
    unsigned long long v[SAVE_FIELD_COUNT];
    int used;
    if (!scan_save_line(line.c_str(), v, &used)) return false;
    // Values too wide for a 32-bit field are cut here, so the line made from them differs and is
    // rejected below.
    entry e{v[0], v[1], static_cast<uint32_t>(v[2]), static_cast<uint32_t>(v[3]),
            static_cast<uint32_t>(v[4]), static_cast<uint32_t>(v[5]), v[6]};
    // Shortest form, no blanks: the line is exactly what the format makes.
    if (save_line(e) != line) return false;
    ++*lines;
    pos = nl + 1;
  }
  return true;
}

std::string save_failed(const std::string& path, const std::string& reason) {
  return "tarnwick: database save FAILED\ntarnd: cannot save " + path + ": " + reason + "\n";
}
