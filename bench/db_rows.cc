// SPDX-License-Identifier: GPL-2.0-or-later
// The rows of a kept database: what `tarnwick --db FILE true` adds to
// `tarnwick true` when the run changes nothing, at 20,000 and 200,000
// entries with their identity and attribute files, runs of both taken in
// turn. Such a run must leave the files as
// they were; a row whose run rewrote them says so.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "client/client.h"
#include "db/db.h"
#include "persist/format.h"

using bench::fmt;

namespace {

// A kept set of `n` entries as a save writes it, in walk order: the save
// file, its identity file (every entry has an identity, as after any run
// whose requests carried one) and its attribute file (one entry in 50 has
// a capability, as a root file system's programs do).
struct kept_set {
  std::string save, ident, xattr;
};

kept_set save_set(size_t n) {
  std::vector<stat_rec> v;
  uint64_t x = 0x2545f4914f6cdd1dull;
  uint64_t ino = 2;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    stat_rec st{};
    st.dev = i % 2 ? 0x803 : 0xfd01;
    st.ino = ino += 1 + x % 3;
    st.mode = x % 10 < 7 ? 0100644 : x % 10 < 9 ? 040755 : 0120777;
    st.uid = x % 3 ? 0 : 1000;
    st.gid = x % 5 ? 0 : 100;
    st.nlink = (st.mode & 0170000) == 040000 ? 2 : 1;
    v.push_back(st);
  }
  std::stable_sort(v.begin(), v.end(),
                   [](const stat_rec& a, const stat_rec& b) { return db_hash(a.dev, a.ino) < db_hash(b.dev, b.ino); });
  kept_set k;
  k.save.reserve(n * 64);
  k.ident.reserve(n * 48);
  char line[SAVE_LINE_MAX];
  const char name[] = "security.capability";
  const char value[20] = {0, 0, 0, 2, 0, 0x20};  // cap_net_raw, permitted
  size_t i = 0;
  for (const stat_rec& st : v) {
    k.save.append(line, static_cast<size_t>(put_save_line(line, st) - line));
    file_ident id{static_cast<int64_t>(1766000000 + i / 4096), static_cast<uint32_t>(i * 7919 % 1000000000),
                  IDENT_PRESENT};
    k.ident.append(line, static_cast<size_t>(put_ident_line(line, st.dev, st.ino, id) - line));
    if (i % 50 == 7 && (st.mode & 0170000) == 0100000) {
      char* p = put_xattr_head(line, st.dev, st.ino);
      p = put_hex(p, name, sizeof name - 1);
      p = put_text(p, XATTR_VALUE_KEY);
      p = put_hex(p, value, sizeof value);
      *p++ = '\n';
      k.xattr.append(line, static_cast<size_t>(p - line));
    }
    ++i;
  }
  return k;
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  return f && fwrite(text.data(), 1, text.size(), f) == text.size() && fclose(f) == 0;
}

// Wall time of one run, in ms; -1 when it failed.
double run_ms(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int status = 0;
  double ms = bench::run_ms(args, env, nullptr, &status, nullptr);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

struct mark {
  ino_t ino;
  timespec mtime, ctime;
};

bool mark_of(const std::string& path, mark* m) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *m = {st.st_ino, st.st_mtim, st.st_ctim};
  return true;
}

bool same(const mark& a, const mark& b) {
  return a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
         a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

long rss_kib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  fclose(f);
  return kib;
}

// A foreground daemon on a key of its own choice; pid 0 when it did not
// announce.
struct daemon_run {
  pid_t pid = 0;
  int32_t key = 0;
};

daemon_run start_tarnd(const std::string& tarnd) {
  daemon_run d;
  int out[2];
  if (pipe(out) < 0) return d;
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(null_fd, 2);
    close(out[0]);
    unsetenv("TARNWICKKEY");
    execl(tarnd.c_str(), tarnd.c_str(), "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buf[64] = {};
  ssize_t n = pid > 0 ? read(out[0], buf, sizeof buf - 1) : -1;
  close(out[0]);
  long key = 0, announced = 0;
  if (n > 0 && sscanf(buf, "%ld:%ld", &key, &announced) == 2 && announced == pid) {
    d.pid = pid;
    d.key = static_cast<int32_t>(key);
  } else if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return d;
}

void stop_tarnd(daemon_run* d) {
  if (!d->pid) return;
  kill(d->pid, SIGTERM);
  waitpid(d->pid, nullptr, 0);
  d->pid = 0;
}

// What a user's chown -R of `n` files leaves in the daemon: one one-way
// chown per file, each with the identity of its inode, as the library sends
// them (the table, its index and the read table all grow on the way). The
// resident size per file beyond an empty daemon's; -1 when it failed.
double chown_run_bytes_per_file(const std::string& tarnd, size_t n) {
  daemon_run empty = start_tarnd(tarnd), d = start_tarnd(tarnd);
  long base = empty.pid ? rss_kib(empty.pid) : -1;
  stop_tarnd(&empty);
  client_conn c;
  if (!d.pid || base < 0 || client_open(&c, d.key) != 0) {
    stop_tarnd(&d);
    return -1;
  }
  ipc_msg m;
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    memset(&m, 0, sizeof m);
    m.op = OP_CHOWN;
    m.st.dev = 0x803;
    m.st.ino = 2 + i;
    m.st.mode = i % 10 ? 0100644 : 040755;
    m.st.nlink = i % 10 ? 1 : 2;
    file_ident id{static_cast<int64_t>(1766000000 + i / 4096), static_cast<uint32_t>(i % 1000000000),
                  IDENT_PRESENT};
    memcpy(m.xa_buf + IDENT_HEAD_AT, &id, sizeof id);
    ok = client_send(&c, &m, 10000) == 0;
  }
  memset(&m, 0, sizeof m);
  m.op = OP_STAT;
  ok = ok && client_call(&c, &m, 10000) == 0;  // every chown was taken
  long rss = rss_kib(d.pid);
  stop_tarnd(&d);
  return ok && rss > 0 ? static_cast<double>(rss - base) * 1024.0 / static_cast<double>(n) : -1;
}

}  // namespace

void db_rows(const std::string& bin_dir, const std::string& work_dir, int rounds, const std::vector<std::string>& env,
             void (*add)(const std::string* cells)) {
  std::string tarnwick = bin_dir + "/tarnwick";
  struct size_case {
    size_t n;
    const char* name;
    double limit_ms;
  };
  const size_case cases[] = {{20000, "20,000", 5}, {200000, "200,000", 10}};
  printf("kept database: unchanged --db runs at 20,000 and 200,000 entries...\n");
  for (const size_case& c : cases) {
    std::string db = work_dir + "/kept_" + std::to_string(c.n) + ".db";
    kept_set k = save_set(c.n);
    if (!write_text(db, k.save) || !write_text(db + ".ident", k.ident) || !write_text(db + ".xattr", k.xattr)) {
      std::string cells[7] = {"tarnwick --db true, " + std::string(c.name) + " entries", "skipped",
                              "cannot write " + db, "", "", "", ""};
      add(cells);
      continue;
    }
    // The first run reads the file into the page cache.
    run_ms({tarnwick, "--db", db, "/bin/true"}, env);
    mark before[3]{};
    const std::string files[3] = {db, db + ".ident", db + ".xattr"};
    for (int f = 0; f < 3; ++f) mark_of(files[f], &before[f]);
    std::vector<double> bare, kept, extra;
    bool failed = false;
    for (int i = -1; i < rounds; ++i) {  // round -1 warms up
      double b = run_ms({tarnwick, "/bin/true"}, env);
      double k = run_ms({tarnwick, "--db", db, "/bin/true"}, env);
      if (b < 0 || k < 0) failed = true;
      if (i < 0) continue;
      bare.push_back(b);
      kept.push_back(k);
      extra.push_back(k - b);
    }
    bool left = true;
    for (int f = 0; f < 3; ++f) {
      mark after{};
      left = left && mark_of(files[f], &after) && same(before[f], after);
    }
    double added = bench::median(extra);
    std::string what = "tarnwick --db true, " + std::string(c.name) + " entries with .ident and .xattr, unchanged";
    if (failed) what += " (a run FAILED)";
    if (!left) what += " (the run REWROTE the file)";
    std::string cells[7] = {what,
                            fmt("%.2f ms", bench::median(kept)),
                            "tarnwick true",
                            fmt("%.2f ms", bench::median(bare)),
                            fmt("+%.2f ms", added),
                            fmt("≤ +%.0f ms", c.limit_ms),
                            added <= c.limit_ms && left && !failed ? "met" : "MISSED"};
    add(cells);
  }

  printf("kept database: the memory of a chown -R of 1,000,000 files...\n");
  double per_file = chown_run_bytes_per_file(bin_dir + "/tarnd", 1000000);
  std::string cells[7] = {"resident size per recorded file, after 1M chowns as chown -R sends them",
                          per_file < 0 ? "FAILED" : fmt("%.1f B", per_file),
                          "VmRSS beyond an empty daemon's",
                          "",
                          "",
                          "≤ 160 B",
                          per_file >= 0 && per_file <= 160 ? "met" : "MISSED"};
  add(cells);
}
