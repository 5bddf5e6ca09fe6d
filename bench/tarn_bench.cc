// SPDX-License-Identifier: GPL-2.0-or-later
// tarn_bench: measures tarnd next to reference figures taken in the same run
// on the same machine, and prints one table of medians over rounds.
//
//   floor      a minimal echo server on its own queues, spoken to with the
//              same client calls: what the queues cost before any daemon work
//   daemon     stat round trip and one-way chown throughput, against the floor
//   scale      stat latency with 1k, 100k and 1M recorded files
//   load/save  a 1M-line save file, against fscanf and a buffered fwrite
//   memory     resident bytes per recorded file at 1M files
//   end to end tar of 20,000 files and the start of /bin/true, wrapped and
//              bare (only when the wrapper and the preload library are built)
//   chroot     programs started in a chroot, an ordinary user's run against
//              real root outside any run (chroot_rows.cc; as root only)
//
// Rounds of the different measurements are interleaved, and their order is
// reversed every other round, so that slow drift of the machine (frequency,
// other load) hits figure and reference alike.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "daemon/daemon.h"
#include "ipc/clock.h"
#include "ipc/ipc_msg.h"
#include "ipc/shared_table.h"
#include "persist/format.h"
#include "bench_util.h"

extern char** environ;
void db_rows(const std::string& bin_dir, const std::string& work_dir, int rounds, const std::vector<std::string>& env,
             void (*add)(const std::string* cells));  // db_rows.cc

double notify_floor_us(int calls);

namespace bench {

constexpr int CALL_TIMEOUT_MS = 10000;

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "tarn_bench: %s: %s\n", what, strerror(errno));
  exit(1);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of the ratios of figures taken in the same round: a pair shares
// the machine's state of the moment, so drift cancels out of each ratio.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return median(r);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Deterministic, so that every run measures the same tree.
struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// ---------------------------------------------------------------- IPC keys

int32_t key_base;

// Each server gets its own block of three keys (queue, reply queue, set).
int32_t key_of(int slot) { return key_base + slot * 4; }

void remove_ipc(int32_t key) {
  int q = msgget(key, 0);
  if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  q = msgget(reply_key_of(key), 0);
  if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  int s = semget(sem_key_of(key), 1, 0);
  if (s >= 0) semctl(s, 0, IPC_RMID);
}

bool key_free(int32_t key) {
  return msgget(key, 0) < 0 && msgget(reply_key_of(key), 0) < 0 && semget(sem_key_of(key), 1, 0) < 0;
}

// ------------------------------------------------------------ the floor

int echo_req = -1, echo_reply = -1, echo_sem = -1;

void echo_quit(int) {
  msgctl(echo_req, IPC_RMID, nullptr);
  msgctl(echo_reply, IPC_RMID, nullptr);
  semctl(echo_sem, 0, IPC_RMID);
  _exit(0);
}

// The least a server on these queues can do: receive with the daemon's limit,
// and send the record back with the reply size for the operations that
// answer. Runs until its queues are removed.
[[noreturn]] void echo_serve(int32_t key, int ready_fd) {
  int flags = IPC_CREAT | IPC_EXCL | 0600;
  echo_req = msgget(key, flags);
  echo_reply = echo_req >= 0 ? msgget(reply_key_of(key), flags) : -1;
  echo_sem = echo_reply >= 0 ? semget(sem_key_of(key), 1, flags) : -1;
  signal(SIGTERM, echo_quit);
  if (echo_sem < 0 || semctl(echo_sem, 0, SETVAL, 1) < 0) {
    if (write(ready_fd, "E", 1) < 0) _exit(1);
    echo_quit(0);
  }
  if (write(ready_fd, "R", 1) < 0) echo_quit(0);
  close(ready_fd);
  static unsigned char area[IPC_RECV_AREA];
  ipc_msg& m = *reinterpret_cast<ipc_msg*>(area);
  // The daemon's receive wants the daemon; this one has the echo's queue.
  static daemon_state echo;
  echo.ch.req_queue = echo_req;
  for (;;) {
    // The daemon's own receive (a short poll, then a blocking wait), so that
    // the floor differs from the daemon only by what the daemon does.
    ssize_t r = receive_request(echo, area);
    if (r < 0) {
      if (errno == EINTR) continue;
      _exit(0);
    }
    if (m.op == OP_STAT) {
      // Addressed as the daemon addresses it: to the asker, with the payload
      // its operation needs.
      long asker = request_asker(area, r);
      m.mtype = asker ? asker : REPLY_MTYPE;
      size_t len = asker ? typed_reply_payload(m.op) : IPC_REPLY_PAYLOAD;
      while (msgsnd(echo_reply, area, len, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

pid_t start_echo(int32_t key) {
  int p[2];
  if (pipe(p) < 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(p[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    echo_serve(key, p[1]);
  }
  close(p[1]);
  char c = 0;
  if (read(p[0], &c, 1) != 1 || c != 'R') {
    fprintf(stderr, "tarn_bench: the echo server could not create its queues on key %d\n", key);
    exit(1);
  }
  close(p[0]);
  return pid;
}

void stop_echo(pid_t pid, int32_t key) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  remove_ipc(key);
}

// ------------------------------------------------------------ the daemon

std::string bin_dir;
std::string self_exe;

struct daemon_proc {
  pid_t pid = -1;
  int32_t key = 0;
  int64_t start_ns = 0;     // just before fork
  int64_t announce_ns = 0;  // the announcement line has been read
};

// Starts `tarnd --foreground --key K` with `extra` options, standard input
// from `stdin_fd` (-1: /dev/null) and standard error to `stderr_path` (null:
// /dev/null), and waits for its announcement.
daemon_proc start_daemon(int32_t key, const std::vector<std::string>& extra, int stdin_fd,
                         const char* stderr_path) {
  daemon_proc d;
  d.key = key;
  std::string tarnd = bin_dir + "/tarnd";
  std::string key_text = std::to_string(key);
  std::vector<const char*> argv = {tarnd.c_str(), "--foreground", "--key", key_text.c_str()};
  for (const std::string& e : extra) argv.push_back(e.c_str());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) < 0) die("pipe");
  d.start_ns = monotonic_ns();
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // A benchmark that dies must not leave daemons and their queues behind:
    // SIGTERM makes the daemon remove its objects.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
    int err = stderr_path ? open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : open("/dev/null", O_WRONLY);
    if (in < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err, 2);
    close(out[0]);
    unsetenv("TARNWICKKEY");
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char buf[64];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  d.announce_ns = monotonic_ns();
  close(out[0]);
  if (line.find('\n') == std::string::npos || atol(line.c_str()) != key) {
    fprintf(stderr, "tarn_bench: %s did not announce key %d (got \"%s\")\n", tarnd.c_str(), key, line.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    remove_ipc(key);
    exit(1);
  }
  d.pid = pid;
  return d;
}

void stop_daemon(daemon_proc* d) {
  if (d->pid < 0) return;
  kill(d->pid, SIGTERM);
  waitpid(d->pid, nullptr, 0);
  remove_ipc(d->key);
  d->pid = -1;
}

long rss_kib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  }
  fclose(f);
  return kib;
}

client_conn open_conn(int32_t key) {
  client_conn c;
  int err = client_open(&c, key);
  if (err) {
    fprintf(stderr, "tarn_bench: client_open(%d): %s\n", key, strerror(err));
    exit(1);
  }
  return c;
}

// ------------------------------------------------------------ the data

// A tree as a real one gives it: four devices, each with runs of
// consecutive inodes separated by gaps, and a mix of file types.
std::vector<stat_rec> make_tree(size_t n, uint64_t seed) {
  static const uint64_t devs[4] = {0x803, 0x811, 0xfd01, 0x2c};
  static const uint64_t first_ino[4] = {2, 131074, 1u << 20, 12345678};
  std::vector<stat_rec> v;
  v.reserve(n);
  rng r{seed};
  for (int d = 0; d < 4; ++d) {
    size_t count = n / 4 + (static_cast<size_t>(d) < n % 4 ? 1 : 0);
    uint64_t ino = first_ino[d];
    size_t made = 0;
    while (made < count) {
      size_t run = 1 + r.below(200);
      for (size_t i = 0; i < run && made < count; ++i, ++made) {
        stat_rec st{};
        st.dev = devs[d];
        st.ino = ino++;
        uint64_t kind = r.below(100);
        st.mode = kind < 70 ? 0100644 : kind < 85 ? 040755 : kind < 95 ? 0120777 : kind < 98 ? 0100755 : 020660;
        st.uid = kind % 3 ? 0 : 1000;
        st.gid = kind % 5 ? 0 : 100;
        st.nlink = (st.mode & 0170000) == 040000 ? 2 + static_cast<uint32_t>(r.below(10)) : 1;
        st.rdev = (st.mode & 0170000) == 020000 ? (1u << 8) | r.below(16) : 0;
        v.push_back(st);
      }
      ino += 1 + r.below(5000);
    }
  }
  return v;
}


std::string save_text(const std::vector<stat_rec>& v) {
  std::string s;
  s.reserve(v.size() * 72);
  char line[160];
  for (const stat_rec& st : v) {
    int n = snprintf(line, sizeof line, SAVE_LINE_FORMAT, static_cast<unsigned long long>(st.dev),
                     static_cast<unsigned long long>(st.ino), static_cast<unsigned long long>(st.mode),
                     static_cast<unsigned long long>(st.uid), static_cast<unsigned long long>(st.gid),
                     static_cast<unsigned long long>(st.nlink), static_cast<unsigned long long>(st.rdev));
    s.append(line, static_cast<size_t>(n));
  }
  return s;
}

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) die(path.c_str());
}

// The end-to-end rows' tree in `tree` (made already): 200 directories of 100
// files of 100 bytes.
void fill_tree(const std::string& tree) {
  std::string content(100, 'x');
  for (int d = 0; d < 200; ++d) {
    char dir[64];
    snprintf(dir, sizeof dir, "/d%03d", d);
    std::string dpath = tree + dir;
    mkdir(dpath.c_str(), 0755);
    for (int f = 0; f < 100; ++f) {
      char name[32];
      snprintf(name, sizeof name, "/f%03d", f);
      write_file(dpath + name, content);
    }
  }
}

// ------------------------------------------------------------ measurements

// Round trips of OP_STAT for files drawn at random from `files` (or an
// arbitrary file when empty). Returns the latency of each call in µs.
std::vector<double> stat_round_trips(const client_conn& c, const std::vector<stat_rec>& files, int calls,
                                     rng* r) {
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(calls));
  ipc_msg m;
  for (int i = 0; i < calls; ++i) {
    memset(&m, 0, sizeof m);
    m.op = OP_STAT;
    if (!files.empty()) {
      m.st = files[r->below(files.size())];
    } else {
      m.st.dev = 0x803;
      m.st.ino = 1000 + static_cast<uint64_t>(i);
    }
    int64_t t0 = monotonic_ns();
    int err = client_call(&c, &m, CALL_TIMEOUT_MS);
    int64_t t1 = monotonic_ns();
    if (err) {
      fprintf(stderr, "tarn_bench: client_call on key %d: %s\n", c.key, strerror(err));
      exit(1);
    }
    lat.push_back(static_cast<double>(t1 - t0) / 1000.0);
  }
  return lat;
}

// One-way OP_CHOWN of files taken in turn from `files`, then one round trip
// that can only be answered once all of them were taken off the queue.
// Returns messages per second.
double chown_throughput(const client_conn& c, const std::vector<stat_rec>& files, int count) {
  ipc_msg m;
  memset(&m, 0, sizeof m);
  int64_t t0 = monotonic_ns();
  for (int i = 0; i < count; ++i) {
    m.op = OP_CHOWN;
    if (!files.empty()) m.st = files[static_cast<size_t>(i) % files.size()];
    m.st.uid = static_cast<uint32_t>(i & 0xffff);
    m.st.gid = ID_UNCHANGED;
    int err = client_send(&c, &m, CALL_TIMEOUT_MS);
    if (err) {
      fprintf(stderr, "tarn_bench: client_send on key %d: %s\n", c.key, strerror(err));
      exit(1);
    }
  }
  memset(&m, 0, sizeof m);
  m.op = OP_STAT;
  int err = client_call(&c, &m, CALL_TIMEOUT_MS);
  int64_t t1 = monotonic_ns();
  if (err) {
    fprintf(stderr, "tarn_bench: client_call on key %d: %s\n", c.key, strerror(err));
    exit(1);
  }
  return static_cast<double>(count) * 1e9 / static_cast<double>(t1 - t0);
}

// fscanf of the whole file with the daemon's own format, nothing stored.
double scanf_ms(const std::string& path, size_t expect) {
  int64_t t0 = monotonic_ns();
  FILE* f = fopen(path.c_str(), "r");
  if (!f) die(path.c_str());
  size_t n = 0;
  unsigned long long dev, ino, mode, uid, gid, nlink, rdev;
  while (fscanf(f, SAVE_LINE_FORMAT, &dev, &ino, &mode, &uid, &gid, &nlink, &rdev) == 7) ++n;
  fclose(f);
  int64_t t1 = monotonic_ns();
  if (n != expect) {
    fprintf(stderr, "tarn_bench: fscanf read %zu records of %zu\n", n, expect);
    exit(1);
  }
  return static_cast<double>(t1 - t0) / 1e6;
}

// The same bytes through one buffered stream, line by line as a save writes
// them; with `sync`, flushed and fsynced before the close.
double fwrite_ms(const std::string& path, const std::string& text, bool sync) {
  unlink(path.c_str());
  int64_t t0 = monotonic_ns();
  FILE* f = fopen(path.c_str(), "w");
  if (!f) die(path.c_str());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos) + 1;
    fwrite(text.data() + pos, 1, end - pos, f);
    pos = end;
  }
  if (sync && (fflush(f) != 0 || fsync(fileno(f)) != 0)) die(path.c_str());
  if (fclose(f) != 0) die(path.c_str());
  return static_cast<double>(monotonic_ns() - t0) / 1e6;
}

// SIGUSR1 until the save file is complete. The daemon writes a new file and
// renames it over the old one, so "complete" is a new inode of full size; a
// save in place would show the old inode growing to full size.
double save_ms(const daemon_proc& d, const std::string& path, off_t expect) {
  struct stat st;
  ino_t old_ino = stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  bool had_file = old_ino != 0;
  int64_t t0 = monotonic_ns();
  kill(d.pid, SIGUSR1);
  bool seen_empty = !had_file;
  for (;;) {
    if (stat(path.c_str(), &st) == 0) {
      if (st.st_size < expect) seen_empty = true;
      if (st.st_size == expect && (st.st_ino != old_ino || seen_empty)) break;
    }
    if (monotonic_ns() - t0 > 60 * 1000000000ll) {
      fprintf(stderr, "tarn_bench: the save did not complete within 60 s\n");
      exit(1);
    }
    timespec ts{0, 20000};
    nanosleep(&ts, nullptr);
  }
  return static_cast<double>(monotonic_ns() - t0) / 1e6;
}

// Runs argv with `env`, standard input from /dev/null and output to
// /dev/null unless `out_to_null` is false; returns the wall time in ms.
double run_ms(const std::vector<std::string>& args, const std::vector<std::string>& env, const char* cwd,
              int* status, const char* err_path = nullptr) {
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Spawned, not forked: a fork of this process, which holds the loaded
  // databases, would take longer than many of the commands it times.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  if (err_path) posix_spawn_file_actions_addopen(&fa, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int64_t t0 = monotonic_ns();
  pid_t pid;
  int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  if (e != 0) {
    ws = 127 << 8;
  } else {
    waitpid(pid, &ws, 0);
  }
  double ms = static_cast<double>(monotonic_ns() - t0) / 1e6;
  *status = ws;
  return ms;
}

// Starts `count` /bin/true processes one after the other; ms per process.
double true_starts_ms(const std::vector<std::string>& env, int count) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  int64_t t0 = monotonic_ns();
  for (int i = 0; i < count; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp.data()) != 0) die("posix_spawn");
    int ws;
    waitpid(pid, &ws, 0);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
      fprintf(stderr, "tarn_bench: /bin/true failed (wait status %d)\n", ws);
      exit(1);
    }
  }
  return static_cast<double>(monotonic_ns() - t0) / 1e6 / count;
}

// --open-close FILE N OUT: what one open and close of FILE costs a program
// of its own (after one status call, as programs begin: under the library
// that connects it to the daemon); the ns per pair, best of 5, into OUT.
int open_close_main(const char* file, int n, const char* out) {
  struct stat st;
  if (stat(file, &st) != 0) return 1;
  int64_t best = INT64_MAX;
  for (int r = 0; r < 5; ++r) {
    int64_t t0 = monotonic_ns();
    for (int i = 0; i < n; ++i) {
      int fd = open(file, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 1;
      close(fd);
    }
    int64_t t = monotonic_ns() - t0;
    if (t < best) best = t;
  }
  FILE* f = fopen(out, "w");
  if (!f) return 1;
  fprintf(f, "%.1f\n", static_cast<double>(best) / n);
  return fclose(f) == 0 ? 0 : 1;
}

// Status calls of `file` made straight to the kernel, never through the
// C library (so that under --syscalls each is a notified call, answered by
// the supervisor); the median ns of one over 5 rounds of `n`, to `out`.
int status_loop_main(const char* file, int n, const char* out) {
  std::vector<double> per;
  for (int r = 0; r < 5; ++r) {
    struct stat st;
    int64_t t0 = monotonic_ns();
    for (int i = 0; i < n; ++i)
      if (syscall(SYS_newfstatat, AT_FDCWD, file, &st, AT_SYMLINK_NOFOLLOW) != 0) return 1;
    per.push_back(static_cast<double>(monotonic_ns() - t0) / n);
  }
  FILE* f = fopen(out, "w");
  if (!f) return 1;
  fprintf(f, "%.1f\n", median(per));
  return fclose(f) == 0 ? 0 : 1;
}

// The µs of one open and close, measured by a program of its own.
double open_close_us(const std::string& exe, const std::vector<std::string>& env, const std::string& dir) {
  std::string file = dir + "/open-close", out = dir + "/open-close.ns";
  int st;
  run_ms({exe, "--open-close", file, "100000", out}, env, dir.c_str(), &st, nullptr);
  FILE* f = fopen(out.c_str(), "r");
  double ns = -1;
  if (!f || fscanf(f, "%lf", &ns) != 1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    fprintf(stderr, "tarn_bench: the open+close loop failed (wait status %d)\n", st);
    exit(1);
  }
  fclose(f);
  return ns / 1000;
}

std::vector<std::string> clean_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "TARNWICKKEY=", 12) == 0 || strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
    env.push_back(*e);
  }
  return env;
}

// The first three fields of /proc/loadavg: other work on the machine moves
// every figure here, so the table says how busy it was.
std::string load_average() {
  char buf[128] = "";
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
    fclose(f);
  }
  std::string s = buf;
  size_t cut = 0;
  for (int i = 0; i < 3 && cut != std::string::npos; ++i) cut = s.find(' ', cut ? cut + 1 : 0);
  return cut == std::string::npos ? s : s.substr(0, cut);
}

// ------------------------------------------------------------ the table

struct row {
  std::string what, value, ref_what, ref_value, ratio, target, verdict;
};
std::vector<row> rows;

std::string fmt(const char* f, double v) {
  char b[64];
  snprintf(b, sizeof b, f, v);
  return b;
}

void add_ratio_row(const std::string& what, const std::string& value, const std::string& ref_what,
                   const std::string& ref_value, double ratio, const char* cmp, double limit) {
  bool at_most = strcmp(cmp, "<=") == 0;
  bool ok = at_most ? ratio <= limit : ratio >= limit;
  rows.push_back({what, value, ref_what, ref_value, fmt("%.3f", ratio),
                  std::string(at_most ? "≤ " : "≥ ") + fmt("%.2f", limit), ok ? "met" : "MISSED"});
}

void rows_add_plain(const std::string& what, const std::string& value, const std::string& ref_what,
                    const std::string& ref_value, const std::string& ratio, const std::string& target,
                    const std::string& verdict) {
  rows.push_back({what, value, ref_what, ref_value, ratio, target, verdict});
}

void print_table() {
  printf("| measure | figure | reference | reference figure | ratio | target | |\n");
  printf("|---|---:|---|---:|---:|---|---|\n");
  for (const row& r : rows)
    printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.what.c_str(), r.value.c_str(), r.ref_what.c_str(),
           r.ref_value.c_str(), r.ratio.c_str(), r.target.c_str(), r.verdict.c_str());
}


// ------------------------------------------------------------ cleanup

std::string work_dir;
std::vector<pid_t> echo_pids;

// ------------------------------------------------------------ the read path

// A tree of `dirs` directories of `files` empty files under `root`.
void make_files(const std::string& root, int dirs, int files) {
  mkdir(root.c_str(), 0755);
  for (int d = 0; d < dirs; ++d) {
    char dir[32];
    snprintf(dir, sizeof dir, "/d%03d", d);
    std::string dpath = root + dir;
    mkdir(dpath.c_str(), 0755);
    for (int f = 0; f < files; ++f) {
      char name[32];
      snprintf(name, sizeof name, "/f%03d", f);
      int fd = open((dpath + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) die("open");
      close(fd);
    }
  }
}

// The CPUs this process may run on (taskset narrows them).
int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

// Rows for the reads that the daemon's read table answers, and for round
// trips of many clients at once: each command wrapped and bare (or, for the
// round trips, at once and one after another), in alternating order.
void read_path_rows(const std::string& tarnwick, const std::vector<std::string>& env, int e2e_rounds) {
  printf("read path: making a tree of 20,000 files and one of 200,000 (8 parts)...\n");
  std::string small = work_dir + "/rp_small", big = work_dir + "/rp_big";
  make_files(small, 200, 100);
  mkdir(big.c_str(), 0755);
  for (int i = 0; i < 8; ++i) make_files(big + "/part" + std::to_string(i), 250, 100);
  std::vector<std::string> env_off = env;
  env_off.push_back("TARNWICK_FAST_PATH=0");
  auto sh = [&](const std::string& script, bool wrapped, const std::vector<std::string>& e, const std::string& cwd) {
    std::vector<std::string> cmd;
    if (wrapped) cmd.push_back(tarnwick);
    cmd.insert(cmd.end(), {"/bin/sh", "-c", script});
    int st = 0;
    double ms = run_ms(cmd, e, cwd.c_str(), &st);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fprintf(stderr, "tarn_bench: failed: %s\n", script.c_str());
    return ms;
  };
  struct pair_row {
    const char* what;
    const char* ref_what;
    std::string script, ref_script;
    bool ref_wrapped;
    const std::vector<std::string>* env;
    std::string cwd;
    double limit;
  };
  std::string me = std::to_string(getuid()) + ":" + std::to_string(getgid());
  auto at_once = [](const std::string& each) {
    return "for i in 0 1 2 3 4 5 6 7; do " + each + " & done; wait";
  };
  auto one_by_one = [](const std::string& each) { return "for i in 0 1 2 3 4 5 6 7; do " + each + "; done"; };
  const std::string tar_part = "tar -cf - part$i | cat >/dev/null";
  const std::string getfattr_part = "getfattr -R -d part$i/d00* >/dev/null 2>&1";
  std::vector<pair_row> pairs = {
      {"tar -cf - of 20,000 files \\| cat, under tarnwick", "bare", "tar -cf - . | cat >/dev/null",
       "tar -cf - . | cat >/dev/null", false, &env, small, 1.3},
      {"ls -lR of 20,000 files, under tarnwick", "bare", "ls -lR . >/dev/null", "ls -lR . >/dev/null", false,
       &env, small, 1.3},
      {"find -ls of 20,000 files, under tarnwick", "bare", "find . -ls >/dev/null", "find . -ls >/dev/null", false,
       &env, small, 1.3},
      {"chown -R 0:0 of 20,000 files, under tarnwick", "bare chown -R to oneself", "chown -R 0:0 .",
       "chown -R " + me + " .", false, &env, small, 2.0},
      {"8 × tar -c of 25,000 files at once (eighths of 200,000), under tarnwick", "the same 8 at once, bare",
       at_once(tar_part), at_once(tar_part), false, &env, big, 1.5},
      {"8 × getfattr -R of 1,000 files at once, under tarnwick", "the 8 one after another, under tarnwick",
       at_once(getfattr_part), one_by_one(getfattr_part), true, &env, big, 1.0},
      {"8 × getfattr -R at once, read table off (round trips)", "the 8 one after another, table off",
       at_once(getfattr_part), one_by_one(getfattr_part), true, &env_off, big, 1.0},
  };
  for (const pair_row& p : pairs) {
    std::vector<double> v, ref;
    sh(p.script, true, *p.env, p.cwd);  // warm up
    for (int i = 0; i < e2e_rounds; ++i) {
      if (i % 2 == 0) {
        v.push_back(sh(p.script, true, *p.env, p.cwd));
        ref.push_back(sh(p.ref_script, p.ref_wrapped, *p.env, p.cwd));
      } else {
        ref.push_back(sh(p.ref_script, p.ref_wrapped, *p.env, p.cwd));
        v.push_back(sh(p.script, true, *p.env, p.cwd));
      }
    }
    add_ratio_row(p.what, fmt("%.1f ms", median(v)), p.ref_what, fmt("%.1f ms", median(ref)),
                  paired_ratio(v, ref), "<=", p.limit);
  }
}

// The supervisor's rows: GNU tar (dynamic, the library's fast path) under
// --syscalls, the static busybox tar (every status call notified) under
// plain tarnwick, which gives it the filter without asking, and under
// --syscalls, find -ls under --syscalls (the C library's own status calls
// are notified), each against bare in the same rounds; one notified call
// against the kernel's notification floor, and against the daemon's round
// trip floor `f_rt` where it was measured (> 0).
void supervisor_rows(const std::string& tarnwick, const std::vector<std::string>& env, int e2e_rounds,
                     double f_rt) {
  printf("system-call mode rounds...\n");
  std::string tree = work_dir + "/tree";
  if (access(tree.c_str(), F_OK) != 0) {
    mkdir(tree.c_str(), 0755);
    fill_tree(tree);
  }
  int st = 0;
  const std::string pipeline = "tar -cf - tree | cat >/dev/null";
  const std::string bb_pipeline = "busybox tar -cf - tree | cat >/dev/null";
  const std::string find_ls = "find tree -ls >/dev/null";
  std::vector<std::string> wrapped_cmd = {tarnwick, "/bin/sh", "-c", pipeline};
  std::vector<std::string> mode_cmd = {tarnwick, "--syscalls", "/bin/sh", "-c", pipeline};
  std::vector<std::string> bb_bare = {"/bin/sh", "-c", bb_pipeline};
  std::vector<std::string> bb_plain = {tarnwick, "/bin/sh", "-c", bb_pipeline};
  std::vector<std::string> bb_mode = {tarnwick, "--syscalls", "/bin/sh", "-c", bb_pipeline};
  std::vector<std::string> find_bare = {"/bin/sh", "-c", find_ls};
  std::vector<std::string> find_mode = {tarnwick, "--syscalls", "/bin/sh", "-c", find_ls};
  std::vector<std::string> true_bare = {"/bin/true"};
  std::vector<std::string> true_wrapped = {tarnwick, "/bin/true"};
  // Notified calls of one run: the supervisor's --debug lines.
  auto notified_calls = [&](std::vector<std::string> cmd) {
    std::string nlog = work_dir + "/notified.log";
    run_ms(cmd, env, work_dir.c_str(), &st, nlog.c_str());
    long notified = 0;
    if (FILE* f = fopen(nlog.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, f))
        if (strncmp(line, "tarnwick: pid ", 14) == 0) ++notified;
      fclose(f);
    }
    return notified;
  };
  long notified = notified_calls({tarnwick, "--debug", "/bin/sh", "-c", bb_pipeline + " 2>/dev/null"});
  long find_notified = notified_calls({tarnwick, "--debug", "--syscalls", "/bin/sh", "-c", find_ls + " 2>/dev/null"});
  std::vector<double> g_pre, g_mode, b_bare, b_plain, b_mode, f_bare, f_mode, per_call_v;
  bool mfailed = false;
  for (int i = 0; i < e2e_rounds; ++i) {
    g_pre.push_back(run_ms(wrapped_cmd, env, work_dir.c_str(), &st));
    g_mode.push_back(run_ms(mode_cmd, env, work_dir.c_str(), &st));
    mfailed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    b_bare.push_back(run_ms(bb_bare, env, work_dir.c_str(), &st));
    b_plain.push_back(run_ms(bb_plain, env, work_dir.c_str(), &st));
    mfailed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    b_mode.push_back(run_ms(bb_mode, env, work_dir.c_str(), &st));
    mfailed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    f_bare.push_back(run_ms(find_bare, env, work_dir.c_str(), &st));
    f_mode.push_back(run_ms(find_mode, env, work_dir.c_str(), &st));
    mfailed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    // The wrapper's own start is not the calls'.
    double start = run_ms(true_wrapped, env, work_dir.c_str(), &st) - run_ms(true_bare, env, work_dir.c_str(), &st);
    if (notified > 0)
      per_call_v.push_back((b_plain.back() - b_bare.back() - start) * 1000.0 / static_cast<double>(notified));
  }
  std::string tag = mfailed ? " (a run FAILED)" : "";
  add_ratio_row("GNU tar -cf - of 20,000 files, --syscalls" + tag, fmt("%.1f ms", median(g_mode)),
                "preload only (plain tarnwick)", fmt("%.1f ms", median(g_pre)), paired_ratio(g_mode, g_pre), "<=",
                1.10);
  add_ratio_row("busybox tar -cf - of 20,000 files (static), plain tarnwick" + tag, fmt("%.1f ms", median(b_plain)),
                "bare", fmt("%.1f ms", median(b_bare)), paired_ratio(b_plain, b_bare), "<=", 1.3);
  rows.push_back({"busybox tar -cf - of 20,000 files (static), --syscalls" + tag, fmt("%.1f ms", median(b_mode)),
                  "bare", fmt("%.1f ms", median(b_bare)), fmt("%.3f", paired_ratio(b_mode, b_bare)), "", "(info)"});
  add_ratio_row("find -ls of 20,000 files, --syscalls (" + std::to_string(find_notified) + " notified calls)" + tag,
                fmt("%.1f ms", median(f_mode)), "bare", fmt("%.1f ms", median(f_bare)), paired_ratio(f_mode, f_bare),
                "<=", 1.3);
  double per_call = median(per_call_v);
  // One notified call alone: a raw status call of a relative name, in a
  // loop, under --syscalls, against the floor measured in the same rounds.
  std::vector<double> loop_v, floor_v;
  {
    std::string out = work_dir + "/status-loop.ns";
    for (int i = 0; i < e2e_rounds; ++i) {
      run_ms({tarnwick, "--syscalls", self_exe, "--status-loop", "tree/d000/f000", "20000", out}, env,
             work_dir.c_str(), &st, nullptr);
      double ns = -1;
      FILE* f = fopen(out.c_str(), "r");
      if (f) {
        if (fscanf(f, "%lf", &ns) != 1) ns = -1;
        fclose(f);
      }
      if (ns <= 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "tarn_bench: the status loop failed (wait status %d)\n", st);
        break;
      }
      unlink(out.c_str());
      loop_v.push_back(ns / 1000);
      floor_v.push_back(notify_floor_us(e2e_rounds > 1 ? 100000 : 20000));
    }
  }
  double nf = median(floor_v);
  if (!loop_v.empty())
    add_ratio_row("one notified call (a raw status call of a relative name in a loop, --syscalls)",
                  fmt("%.2f µs", median(loop_v)), "seccomp notification floor (answered at once)", fmt("%.2f µs", nf),
                  paired_ratio(loop_v, floor_v), "<=", 2.0);
  rows.push_back({"one notified call within busybox tar (" + std::to_string(notified) + " calls)",
                  fmt("%.2f µs", per_call), "seccomp notification floor (answered at once)", fmt("%.2f µs", nf),
                  fmt("%.3f", nf > 0 ? per_call / nf : 0.0), "", "(info: the run's difference per call)"});
  if (f_rt > 0)
    rows.push_back({"one notified call (in a loop)", fmt("%.2f µs", loop_v.empty() ? 0.0 : median(loop_v)),
                    "stat round trip, floor", fmt("%.2f µs", f_rt),
                    fmt("%.3f", loop_v.empty() ? 0.0 : median(loop_v) / f_rt), "", "(info)"});
}

void remove_work_dir() {
  if (work_dir.empty()) return;
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/rm", "rm", "-rf", work_dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

void on_fatal_signal(int sig) {
  // The children see us die (PR_SET_PDEATHSIG) and remove their own queues.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace bench

using namespace bench;

int main(int argc, char** argv) {
  int rounds = 15;          // interleaved rounds of the queue measurements
  int big_rounds = 3;       // rounds of the 1M load and save
  int calls = 4000;         // round trips per round and server
  int oneway = 50000;      // one-way messages per round and server
  int e2e_rounds = 5;
  bool read_path_only = false, db_only = false, chroot_only = false, supervisor_only = false, start_only = false;
  if (argc == 3 && strcmp(argv[1], "--daemon-cpu") == 0) return daemon_cpu_main(argv[2]);
  if (argc == 3 && strcmp(argv[1], "--fork-cost") == 0) return fork_cost_main(argv[2]);
  if (argc == 5 && strcmp(argv[1], "--open-close") == 0) return open_close_main(argv[2], atoi(argv[3]), argv[4]);
  if (argc == 5 && strcmp(argv[1], "--status-loop") == 0) return status_loop_main(argv[2], atoi(argv[3]), argv[4]);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--read-path") == 0) {
      read_path_only = true;
    } else if (strcmp(argv[i], "--db") == 0) {
      db_only = true;
    } else if (strcmp(argv[i], "--chroot") == 0) {
      chroot_only = true;
    } else if (strcmp(argv[i], "--start") == 0) {
      start_only = true;
    } else if (strcmp(argv[i], "--supervisor") == 0) {
      supervisor_only = true;
    } else if (strcmp(argv[i], "--quick") == 0) {
      rounds = 3;
      big_rounds = 1;
      calls = 1000;
      oneway = 10000;
      e2e_rounds = 1;
    } else {
      fprintf(stderr, "usage: %s [--quick] [--read-path] [--db] [--chroot] [--supervisor] [--start]\n", argv[0]);
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGINT, on_fatal_signal);
  signal(SIGPIPE, SIG_IGN);

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  exe[n] = 0;
  self_exe = exe;
  bin_dir = exe;
  bin_dir.resize(bin_dir.rfind('/'));
  if (access((bin_dir + "/tarnd").c_str(), X_OK) != 0) die((bin_dir + "/tarnd").c_str());

  key_base = 0x3b000000 + (getpid() & 0xffff) * 64;
  for (int slot = 0; slot < 16; ++slot) {
    if (!key_free(key_of(slot))) {
      fprintf(stderr, "tarn_bench: IPC key %d is taken; run again\n", key_of(slot));
      return 1;
    }
  }
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarn_bench.XXXXXX";
  if (!mkdtemp(templ.data())) die("mkdtemp");
  work_dir = templ;
  atexit(remove_work_dir);

  time_t wall = time(nullptr);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", localtime(&wall));
  printf("tarn_bench: %s, %d CPUs usable, load average %s, %d rounds (%d at 1M files), work dir %s\n", date,
         usable_cpus(), load_average().c_str(), rounds, big_rounds, work_dir.c_str());
  if (db_only) {  // only the rows of a kept database
    db_rows(bin_dir, work_dir, 5 * e2e_rounds, clean_env(), [](const std::string* c) { rows.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6]}); });
    print_table();
    return 0;
  }
  if (start_only) {  // only the start rows
    std::string tarnwick = bin_dir + "/tarnwick";
    if (access(tarnwick.c_str(), X_OK) != 0) die(tarnwick.c_str());
    start_rows(tarnwick, clean_env(), e2e_rounds);
    printf("\nload average at the end: %s\n\n", load_average().c_str());
    print_table();
    return 0;
  }
  if (chroot_only) {  // only the rows of programs started in a chroot
    std::string tarnwick = bin_dir + "/tarnwick";
    if (access(tarnwick.c_str(), X_OK) != 0) die(tarnwick.c_str());
    chroot_rows(tarnwick, clean_env(), 3 * e2e_rounds);
    printf("\nload average at the end: %s\n\n", load_average().c_str());
    print_table();
    return 0;
  }
  if (supervisor_only) {  // only the rows of the system-call supervisor
    std::string tarnwick = bin_dir + "/tarnwick";
    if (access(tarnwick.c_str(), X_OK) != 0) die(tarnwick.c_str());
    supervisor_rows(tarnwick, clean_env(), e2e_rounds, -1);
    printf("\nload average at the end: %s\n\n", load_average().c_str());
    print_table();
    return 0;
  }
  if (read_path_only) {
    // Only the end-to-end rows of the read path (for a run under taskset).
    std::string tarnwick = bin_dir + "/tarnwick";
    if (access(tarnwick.c_str(), X_OK) != 0) die(tarnwick.c_str());
    read_path_rows(tarnwick, clean_env(), e2e_rounds);
    write_path_rows(tarnwick, clean_env(), e2e_rounds);
    printf("\nload average at the end: %s\n\n", load_average().c_str());
    print_table();
    return 0;
  }

  // --- data
  printf("making save files of 1k, 100k and 1M files...\n");
  std::vector<stat_rec> tree_1k = make_tree(1000, 1), tree_100k = make_tree(100000, 2),
                        tree_1m = make_tree(1000000, 3);
  std::string path_1k = work_dir + "/save_1k", path_100k = work_dir + "/save_100k",
              path_1m = work_dir + "/save_1m";
  std::string text_1m = save_text(tree_1m);
  write_file(path_1k, save_text(tree_1k));
  write_file(path_100k, save_text(tree_100k));
  write_file(path_1m, text_1m);

  // --- servers
  int32_t floor_key = key_of(0);
  pid_t echo = start_echo(floor_key);
  echo_pids.push_back(echo);

  daemon_proc empty = start_daemon(key_of(5), {}, -1, nullptr);
  long rss_empty = rss_kib(empty.pid);
  stop_daemon(&empty);

  auto start_loaded = [](int slot, const std::string& path, std::vector<std::string> extra) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) die(path.c_str());
    extra.push_back("--load");
    daemon_proc d = start_daemon(key_of(slot), extra, fd, nullptr);
    close(fd);
    return d;
  };
  daemon_proc d1k = start_loaded(1, path_1k, {});
  daemon_proc d100k = start_loaded(2, path_100k, {});
  std::string saved_1m = work_dir + "/saved_1m";
  daemon_proc d1m = start_loaded(3, path_1m, {"--save-file", saved_1m});
  {
    // A large database is published to the read table after the
    // announcement: its memory counts once that is done.
    client_conn c = open_conn(d1m.key);
    for (int i = 0; i < 3000 && c.shared; ++i) {
      if (__atomic_load_n(&c.shared->state, __ATOMIC_ACQUIRE) == SHARED_LIVE) break;
      usleep(10000);
    }
  }
  long rss_1m = rss_kib(d1m.pid);

  client_conn c_floor = open_conn(floor_key), c1k = open_conn(d1k.key), c100k = open_conn(d100k.key),
              c1m = open_conn(d1m.key);

  // --- queue rounds
  printf("queue rounds...\n");
  rng r{42};
  std::vector<double> floor_rt_med, floor_rt_p99, d1k_rt_med, d1k_rt_p99, d100k_rt_med, d1m_rt_med,
      floor_tput, d1k_tput;
  std::vector<std::pair<const char*, std::function<void(bool)>>> steps = {
      {"floor rt",
       [&](bool keep) {
         auto v = stat_round_trips(c_floor, {}, calls, &r);
         if (keep) floor_rt_med.push_back(median(v)), floor_rt_p99.push_back(percentile(v, 0.99));
       }},
      {"1k rt",
       [&](bool keep) {
         auto v = stat_round_trips(c1k, tree_1k, calls, &r);
         if (keep) d1k_rt_med.push_back(median(v)), d1k_rt_p99.push_back(percentile(v, 0.99));
       }},
      {"100k rt",
       [&](bool keep) {
         auto v = stat_round_trips(c100k, tree_100k, calls, &r);
         if (keep) d100k_rt_med.push_back(median(v));
       }},
      {"1M rt",
       [&](bool keep) {
         auto v = stat_round_trips(c1m, tree_1m, calls, &r);
         if (keep) d1m_rt_med.push_back(median(v));
       }},
      {"floor one-way",
       [&](bool keep) {
         double t = chown_throughput(c_floor, {}, oneway);
         if (keep) floor_tput.push_back(t);
       }},
      {"1k one-way",
       [&](bool keep) {
         double t = chown_throughput(c1k, tree_1k, oneway);
         if (keep) d1k_tput.push_back(t);
       }},
  };
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    if (round % 2 == 0) {
      for (auto& s : steps) s.second(round >= 0);
    } else {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) it->second(round >= 0);
    }
  }

  double f_rt = median(floor_rt_med), f_p99 = median(floor_rt_p99);
  double s_rt = median(d1k_rt_med), s_p99 = median(d1k_rt_p99);
  double f_tp = median(floor_tput), s_tp = median(d1k_tput);
  add_ratio_row("stat round trip, median (1k files)", fmt("%.2f µs", s_rt), "echo floor round trip",
                fmt("%.2f µs", f_rt), paired_ratio(d1k_rt_med, floor_rt_med), "<=", 1.10);
  rows.push_back({"stat round trip, p99 (1k files)", fmt("%.2f µs", s_p99), "echo floor p99", fmt("%.2f µs", f_p99),
                  fmt("%.3f", paired_ratio(d1k_rt_p99, floor_rt_p99)), "", "(info)"});
  add_ratio_row("one-way chown throughput", fmt("%.0f msg/s", s_tp), "echo floor one-way", fmt("%.0f msg/s", f_tp),
                paired_ratio(d1k_tput, floor_tput), ">=", 0.90);
  double rt100k = median(d100k_rt_med), rt1m = median(d1m_rt_med);
  rows.push_back({"stat latency, 100k files", fmt("%.2f µs", rt100k), "same, 1k files", fmt("%.2f µs", s_rt),
                  fmt("%.3f", paired_ratio(d100k_rt_med, d1k_rt_med)), "", "(info)"});
  add_ratio_row("stat latency, 1M files", fmt("%.2f µs", rt1m), "same, 1k files", fmt("%.2f µs", s_rt),
                paired_ratio(d1m_rt_med, d1k_rt_med), "<=", 1.25);

  // --- load and save of 1M
  printf("load and save rounds...\n");
  std::vector<double> load_v, scan_v, save_v, wr_v, wr_sync_v;
  scanf_ms(path_1m, tree_1m.size());  // the file is in the page cache from here on
  for (int i = 0; i < big_rounds; ++i) {
    auto load = [&] {
      daemon_proc d = start_loaded(4, path_1m, {});
      load_v.push_back(static_cast<double>(d.announce_ns - d.start_ns) / 1e6);
      stop_daemon(&d);
    };
    auto scan = [&] { scan_v.push_back(scanf_ms(path_1m, tree_1m.size())); };
    if (i % 2 == 0) load(), scan();
    else scan(), load();
  }
  std::string ref_path = work_dir + "/fwrite_1m";
  off_t expect = static_cast<off_t>(text_1m.size());
  save_ms(d1m, saved_1m, expect);  // the first save creates the file; later ones replace it
  for (int i = 0; i < big_rounds; ++i) {
    auto save = [&] { save_v.push_back(save_ms(d1m, saved_1m, expect)); };
    auto wr = [&] { wr_v.push_back(fwrite_ms(ref_path, text_1m, false)); };
    auto wr_sync = [&] { wr_sync_v.push_back(fwrite_ms(ref_path, text_1m, true)); };
    if (i % 2 == 0) save(), wr(), wr_sync();
    else wr_sync(), wr(), save();
  }
  double load_t = median(load_v), scan_t = median(scan_v);
  add_ratio_row("load 1M lines (--load to announcement)", fmt("%.1f ms", load_t), "fscanf of the same file",
                fmt("%.1f ms", scan_t), paired_ratio(load_v, scan_v), "<=", 1.0);
  double save_t = median(save_v), wr_t = median(wr_v), wr_sync_t = median(wr_sync_v);
  rows.push_back({"save 1M entries (SIGUSR1 to complete file)", fmt("%.1f ms", save_t),
                  "fopen/fwrite/fclose, no fsync", fmt("%.1f ms", wr_t), fmt("%.3f", paired_ratio(save_v, wr_v)), "",
                  "(info: the daemon fsyncs)"});
  add_ratio_row("save 1M entries (SIGUSR1 to complete file)", fmt("%.1f ms", save_t),
                "fopen/fwrite/fsync/fclose (ratio taken here)", fmt("%.1f ms", wr_sync_t), paired_ratio(save_v, wr_sync_v),
                "<=", 1.2);

  // --- memory
  double per_file = static_cast<double>(rss_1m - rss_empty) * 1024.0 / 1e6;
  rows.push_back({"resident size per recorded file (1M)", fmt("%.1f B", per_file),
                  "VmRSS " + std::to_string(rss_1m) + " KiB at 1M, " + std::to_string(rss_empty) + " KiB at 0",
                  "", "", "≤ 160 B", per_file <= 160 ? "met" : "MISSED"});

  // --- end to end
  std::string tarnwick = bin_dir + "/tarnwick";
  std::string lib = bin_dir + "/../lib/libtarnwick.so";
  std::string missing;
  if (access(tarnwick.c_str(), X_OK) != 0) missing += " " + tarnwick;
  if (access(lib.c_str(), R_OK) != 0) missing += " " + lib;
  if (!missing.empty()) {
    rows.push_back({"tar -cf - of 20,000 files, wrapped", "skipped", "not built:" + missing, "", "", "", ""});
    rows.push_back({"start of /bin/true under the library", "skipped", "not built:" + missing, "", "", "", ""});
  } else {
    printf("end-to-end rounds...\n");
    char real_lib[4096];
    if (realpath(lib.c_str(), real_lib)) lib = real_lib;
    std::string tree = work_dir + "/tree";
    mkdir(tree.c_str(), 0755);
    fill_tree(tree);
    std::vector<std::string> env = clean_env();
    const std::string pipeline = "tar -cf - tree | cat >/dev/null";
    std::vector<std::string> bare_cmd = {"/bin/sh", "-c", pipeline};
    std::vector<std::string> wrapped_cmd = {tarnwick, "/bin/sh", "-c", pipeline};

    // Count the requests of one run: the same command under the library,
    // against a daemon that logs every receive.
    std::string log = work_dir + "/count.log";
    daemon_proc counter = start_daemon(key_of(6), {"--debug"}, -1, log.c_str());
    std::vector<std::string> env_lib = env;
    env_lib.push_back("LD_PRELOAD=" + lib);
    env_lib.push_back("TARNWICKKEY=" + std::to_string(counter.key));
    int st = 0;
    run_ms(bare_cmd, env_lib, work_dir.c_str(), &st);
    {
      // Everything sent is in the queue before the command ends; one call
      // returns once the daemon has taken it all.
      client_conn cc = open_conn(counter.key);
      ipc_msg m;
      memset(&m, 0, sizeof m);
      m.op = OP_STAT;
      client_call(&cc, &m, CALL_TIMEOUT_MS);
    }
    stop_daemon(&counter);
    long requests = -1;  // our own call is not one of them
    if (FILE* f = fopen(log.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "TARNWICK: r=", 12) == 0 && strncmp(line, "TARNWICK: r=-1", 14) != 0) ++requests;
      }
      fclose(f);
    }

    std::vector<double> bare_v, wrapped_v, true_bare_v, true_lib_v;
    bool failed = false;
    for (int i = 0; i < e2e_rounds; ++i) {
      double b = run_ms(bare_cmd, env, work_dir.c_str(), &st);
      failed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
      double w = run_ms(wrapped_cmd, env, work_dir.c_str(), &st);
      failed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
      bare_v.push_back(b);
      wrapped_v.push_back(w);
    }
    double bare_t = median(bare_v), wrapped_t = median(wrapped_v);
    double budget = bare_t + static_cast<double>(requests) * f_rt / 1000.0;
    std::vector<double> budget_v;
    for (double b : bare_v) budget_v.push_back(b + static_cast<double>(requests) * f_rt / 1000.0);
    add_ratio_row("tar -cf - of 20,000 files \\| cat, under tarnwick" + std::string(failed ? " (a run FAILED)" : ""),
                  fmt("%.1f ms", wrapped_t),
                  "bare " + fmt("%.1f ms", bare_t) + " + " + std::to_string(requests) + " requests × floor rt",
                  fmt("%.1f ms", budget), paired_ratio(wrapped_v, budget_v), "<=", 1.15);

    supervisor_rows(tarnwick, env, e2e_rounds, f_rt);

    env_lib = env;
    env_lib.push_back("LD_PRELOAD=" + lib);
    env_lib.push_back("TARNWICKKEY=" + std::to_string(d1k.key));
    for (int i = 0; i < e2e_rounds; ++i) {
      true_bare_v.push_back(true_starts_ms(env, 1000));
      true_lib_v.push_back(true_starts_ms(env_lib, 1000));
    }
    // Every open under the library looks whether the file is a live
    // device's placeholder, unless the read table says no record of one
    // exists (the 1k daemon's records are regular files).
    {
      write_file(work_dir + "/open-close", "x\n");
      std::vector<double> oc_bare, oc_lib;
      for (int i = 0; i < e2e_rounds; ++i) {
        oc_bare.push_back(open_close_us(self_exe, env, work_dir));
        oc_lib.push_back(open_close_us(self_exe, env_lib, work_dir));
      }
      add_ratio_row("open+close of a file, a program's own calls, under the library",
                    fmt("%.3f µs", median(oc_lib)), "bare", fmt("%.3f µs", median(oc_bare)),
                    paired_ratio(oc_lib, oc_bare), "<=", 1.10);
    }
    read_path_rows(tarnwick, env, e2e_rounds);
    db_rows(bin_dir, work_dir, 5 * e2e_rounds, env, [](const std::string* c) { rows.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6]}); });
    write_path_rows(tarnwick, env, e2e_rounds);
    chroot_rows(tarnwick, env, 3 * e2e_rounds);
    double tb = median(true_bare_v), tl = median(true_lib_v);
    std::vector<double> extra_v;
    for (size_t i = 0; i < true_lib_v.size(); ++i) extra_v.push_back(true_lib_v[i] - true_bare_v[i]);
    double extra = median(extra_v);
    rows.push_back({"start of /bin/true under the library (1,000 runs)", fmt("%.3f ms", tl), "bare",
                    fmt("%.3f ms", tb), "+" + fmt("%.3f ms", extra), "≤ +0.200 ms",
                    extra <= 0.2 ? "met" : "MISSED"});
  }

  stop_daemon(&d1k);
  stop_daemon(&d100k);
  stop_daemon(&d1m);
  stop_echo(echo, floor_key);

  printf("\nload average at the end: %s\n\n", load_average().c_str());
  print_table();
  printf("\nFigures are medians over rounds; a ratio is the median of the ratios of figure and reference\n"
         "taken in the same round. Round trips: %d OP_STAT calls per round (median and p99 of the calls);\n"
         "one-way: %d OP_CHOWN sends and one closing call per round. Scale rows stat files drawn at\n"
         "random from the loaded set. The tar row's request count: the daemon's --debug receive lines\n"
         "during one untimed run of the same command under LD_PRELOAD against a daemon of our own.\n",
         calls, oneway);
  return 0;
}
