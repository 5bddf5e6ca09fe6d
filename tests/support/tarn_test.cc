// SPDX-License-Identifier: GPL-2.0-or-later
#include "tarn_test.h"

#include "ipc/clock.h"

#include "ipc/shared_table.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

extern char** environ;

namespace {

// Returning 0 keeps the walk going even when one entry cannot be removed.
int remove_one(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// A detached daemon is re-parented to us instead of init, so that the tests
// can reap it and see its exit status.
void become_subreaper() {
  // The setting belongs to the whole process, so once is enough.
  static bool done = false;
  if (!done) {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    done = true;
  }
}

// The outputs are written only when the whole line is good. "-5:70\n" passes; " 5:70\n", "5:70"
// and "5:70\n\n" do not.
bool parse_announcement(const std::string& line, int32_t* key, pid_t* pid) {
  // "%li:%i\n", nothing else.
  const char* s = line.c_str();
  char* end = nullptr;
  errno = 0;
  long k = strtol(s, &end, 10);
  if (end == s || *end != ':' || errno != 0) return false;
  // strtol would skip leading blanks and take a plus sign; this check refuses both.
  if (!(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) return false;
  const char* q = end + 1;
  if (!(*q >= '0' && *q <= '9')) return false;
  long v = strtol(q, &end, 10);
  if (end == q || *end != '\n' || end[1] != '\0') return false;
  if (k < INT32_MIN || k > INT32_MAX) return false;
  *key = static_cast<int32_t>(k);
  *pid = static_cast<pid_t>(v);
  return true;
}

}  // namespace

// The environment wins over the path built in, and an empty value counts as unset.
const char* tarnd_path() {
  const char* e = getenv("TARND_BIN");
  if (e && *e) return e;
#ifdef TARND_BIN_PATH
  return TARND_BIN_PATH;
#else
  return "tarnd";
#endif
}

// O_APPEND and a single write per line keep lines from parallel test processes apart. The pid
// tells the later check when this key may be judged. An empty variable turns logging off even
// where a path is built in. Failures are ignored, since the log is only an aid.
void tarn_log_key(int32_t key) {
  const char* path = getenv("TARN_TEST_KEYLOG");
#ifdef TARN_TEST_KEYLOG_PATH
  if (!path) path = TARN_TEST_KEYLOG_PATH;
#endif
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%d %d\n", key, static_cast<int>(getpid()));
  if (write(fd, line, static_cast<size_t>(n)) < 0) {
  }
  close(fd);
}

namespace {

// Key 0 is IPC_PRIVATE: looking it up would create a new object, and nothing
// can be found under it anyway.
int find_queue(int32_t key) {
  if (key != IPC_PRIVATE) return msgget(key, 0);
  errno = ENOENT;
  return -1;
}

int find_sem(int32_t key) {
  if (key != IPC_PRIVATE) return semget(key, 0, 0);
  errno = ENOENT;
  return -1;
}

// A size of 0 fits a segment of any size, and without IPC_CREAT the call only looks up.
int find_shm(int32_t key) {
  if (key != IPC_PRIVATE) return shmget(key, 0, 0);
  errno = ENOENT;
  return -1;
}

}  // namespace

// EACCES means that the object exists but belongs to someone else, so it counts as present. errno
// is read only after a failed lookup.
int ipc_objects_of(int32_t key) {
  int bits = 0;
  if (find_queue(key) >= 0 || errno == EACCES) bits |= IPC_REQ;
  if (find_queue(reply_key_of(key)) >= 0 || errno == EACCES) bits |= IPC_REPLY;
  if (find_sem(sem_key_of(key)) >= 0 || errno == EACCES) bits |= IPC_SEM;
  if (find_shm(shared_key_of(key)) >= 0 || errno == EACCES) bits |= IPC_SHM;
  return bits;
}

void ipc_remove_key(int32_t key) {
  int q = find_queue(key);
  if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  q = find_queue(reply_key_of(key));
  if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  int s = find_sem(sem_key_of(key));
  if (s >= 0) semctl(s, 0, IPC_RMID);
  int m = find_shm(shared_key_of(key));
  if (m >= 0) shmctl(m, IPC_RMID, nullptr);
}

// The pid is mixed into the seed so that test processes started together draw different keys. The
// key is logged before anything can be created under it.
int32_t free_key() {
  static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  // Away from the ends, so that K+1 and K+2 do not wrap, and away from the
  // small keys that people pick by hand.
  std::uniform_int_distribution<int32_t> dist(0x01000000, 0x7fff0000);
  for (;;) {
    int32_t k = dist(gen);
    if (ipc_objects_of(k) == 0) {
      tarn_log_key(k);
      return k;
    }
  }
}

// mkdtemp writes the final name over the X's in place, hence the writable data(). An empty result
// means failure.
std::string tarn_scratch_dir(const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  if (!mkdtemp(t.data())) return "";
  return t;
}

bool tarn_write_file(const std::string& path, const std::string& data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for an existing file; 0666 under umask
  // 022 would end as 0644. This sets it exactly.
  fchmod(fd, mode);
  close(fd);
  return off == data.size();
}

// O_NONBLOCK keeps the open from hanging on a fifo that has no writer. False means that the file
// could not be opened; an empty file gives true.
bool tarn_read_file(const std::string& path, std::string* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char b[65536];
  for (;;) {
    ssize_t n = read(fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(b, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string tarn_file_or(const std::string& path, const std::string& missing) {
  std::string s;
  return tarn_read_file(path, &s) ? s : missing;
}

// Numbers are converted to signed types as the format wants them: an ino with all 64 bits set
// prints as -1, while dev prints in hex.
std::string tarn_trace_line(const stat_rec& s) {
  char b[256];
  snprintf(b, sizeof b, "dev:ino=(%llx:%lli), mode=0%lo, own=(%li,%li), nlink=%li, rdev=%lli\n",
           static_cast<unsigned long long>(s.dev), static_cast<long long>(s.ino),
           static_cast<unsigned long>(s.mode), static_cast<long>(s.uid), static_cast<long>(s.gid),
           static_cast<long>(s.nlink), static_cast<long long>(s.rdev));
  return b;
}

// FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS does not
// follow symbolic links out of the tree.
void tarn_remove_tree(const std::string& path) {
  if (!path.empty()) nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// A constructor cannot return a failure, so callers must check that `path` is not empty.
tarn_temp_dir::tarn_temp_dir(const char* name) {
  path = tarn_scratch_dir(name);
  if (path.empty()) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
}

tarn_temp_dir::~tarn_temp_dir() { tarn_remove_tree(path); }

int64_t tarn_now_ms() { return monotonic_ns() / 1000000; }

int64_t tarn_now_us() { return monotonic_ns() / 1000; }

void tarn_sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the rest.
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

bool tarn_queue_holds(int id, uint64_t n, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  for (;;) {
    msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0) return false;
    if (ds.msg_qnum >= n) return true;
    if (tarn_now_ms() > deadline) return false;
    tarn_sleep_ms(1);
  }
}

namespace {

// Whether `pid` sleeps in a timed wait, and its voluntary context switches
// so far. The kernel's wait channel says so where /proc/PID/syscall, which
// Yama may keep from us, is not needed.
bool timed_sleep(pid_t pid, bool* asleep, long* switches) {
  std::string base = "/proc/" + std::to_string(pid);
  char text[128] = "";
  FILE* f = fopen((base + "/wchan").c_str(), "r");
  if (!f) return false;
  if (!fgets(text, sizeof text, f)) text[0] = '\0';
  fclose(f);
  *asleep = strstr(text, "nanosleep") != nullptr;
  if (!*asleep && (f = fopen((base + "/syscall").c_str(), "r"))) {
    long call = -1;
    *asleep = fscanf(f, "%ld", &call) == 1 && (call == SYS_nanosleep || call == SYS_clock_nanosleep);
    fclose(f);
  }
  f = fopen((base + "/status").c_str(), "r");
  if (!f) return false;
  char line[256];
  *switches = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "voluntary_ctxt_switches: %ld", switches) == 1) break;
  fclose(f);
  return *switches >= 0;
}

}  // namespace

bool tarn_sleeps_again(pid_t pid, long after, long* now, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  for (;;) {
    bool asleep, asleep2;
    long switches, switches2;
    if (!timed_sleep(pid, &asleep, &switches)) return false;
    // Looked at twice: the sleep and the count must be of one moment.
    if (timed_sleep(pid, &asleep2, &switches2) && asleep && asleep2 && switches == switches2 && switches > after) {
      *now = switches;
      return true;
    }
    if (tarn_now_ms() > deadline) return false;
    tarn_sleep_ms(2);
  }
}

tarnd_proc::~tarnd_proc() { tarnd_stop(this); }

// A key listed here has its objects removed by tarnd_stop; asking twice lists and logs it once.
void tarnd_watch_key(tarnd_proc* p, int32_t key) {
  for (int32_t k : p->keys)
    if (k == key) return;
  p->keys.push_back(key);
  tarn_log_key(key);
}

// True means only that the fork worked; tarnd_announce tells whether the daemon came up. A child
// that fails before the daemon runs exits with 125 (gate closed), 126 (user or limits) or 127
// (execve).
bool tarnd_start(tarnd_proc* p, const tarnd_opts& o) {
  become_subreaper();
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnd-test.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return false;
  }
  p->dir = buf.data();
  // The test user must be able to write its save files here.
  chmod(p->dir.c_str(), 0777);
  p->err_path = p->dir + "/stderr";

  // Every descriptor is close-on-exec. The copies that dup2 makes are not, so the daemon gets just
  // 0, 1 and 2 from here.
  int err_fd = open(p->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int in_fd = -1;
  if (o.feed_stdin) {
    std::string in_path = p->dir + "/stdin";
    if (!tarn_write_file(in_path, o.stdin_data)) {
      ADD_FAILURE() << "cannot write " << in_path;
      return false;
    }
    in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int out[2];
  if (err_fd < 0 || in_fd < 0 || pipe2(out, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "cannot set up descriptors: " << strerror(errno);
    return false;
  }

  // Everything the child needs is built before the fork.
  std::vector<std::string> argv_s;
  argv_s.push_back(tarnd_path());
  for (std::string a : o.args) {
    // The directory's name is not known until now, so "@DIR/save" stands for a file in it. Only
    // the first "@DIR" of an argument is replaced.
    size_t at = a.find("@DIR");
    if (at != std::string::npos) a.replace(at, 4, p->dir);
    argv_s.push_back(a);
  }
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change from here until execve; envp depends on
  // env_s in the same way.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // A test run from inside the environment must not make every daemon refuse.
    bool drop = name == "TARNWICKKEY";
    for (const auto& u : o.unset_env) drop = drop || name == u;
    // Dropping the inherited entry first leaves one value per name. A name in both unset_env and
    // env ends up set.
    for (const auto& s : o.env) drop = drop || name == s.first;
    if (!drop) env_s.push_back(kv);
  }
  for (const auto& s : o.env) env_s.push_back(s.first + "=" + s.second);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int gate[2] = {-1, -1};
  if (o.gated && pipe2(gate, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(out[0]);
    close(out[1]);
    close(err_fd);
    close(in_fd);
    return false;
  }
  if (pid == 0) {
    if (o.gated) {
      // With its own copy of the write end open, the child would never see end of file when the
      // test closes the gate without releasing it.
      close(gate[1]);
      char b;
      if (read(gate[0], &b, 1) != 1) _exit(125);
    }
    // A group of its own, with its parent (this test) in another group of the
    // same session: never an orphaned group, so SIGTSTP stops it even when
    // the test itself runs in an orphaned group (as under setsid).
    setpgid(0, 0);
    dup2(in_fd, 0);
    dup2(out[1], 1);
    dup2(err_fd, 2);
    // Dispositions and the mask survive exec; give the daemon clean ones.
    for (int s = 1; s < 65; ++s) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (o.uid != static_cast<uid_t>(-1) && (o.uid != geteuid() || o.gid != getegid())) {
      // Groups go first: once setuid has given up root, the other two calls would be refused.
      if (setgroups(0, nullptr) < 0 || setgid(o.gid) < 0 || setuid(o.uid) < 0) _exit(126);
    }
    // Limits last: RLIMIT_NPROC = 1 must not stop our own setuid.
    for (const auto& r : o.rlimits) {
      rlimit rl{r.second, r.second};
      if (setrlimit(r.first, &rl) < 0) _exit(126);
    }
    // Comes after setuid, because a change of user clears this setting. It lasts over an ordinary
    // execve, but processes the daemon forks do not inherit it.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must not keep the write end, or reading standard output would never reach end of
  // file.
  close(out[1]);
  close(err_fd);
  close(in_fd);
  if (o.gated) {
    close(gate[0]);
    p->gate_fd = gate[1];
  }
  p->pid = pid;
  p->out_fd = out[0];
  p->owner = o.uid != static_cast<uid_t>(-1) ? o.uid : client_real_uid();
  return true;
}

// The gate is closed whether or not the write worked, so a second call returns false.
bool tarnd_release(tarnd_proc* p) {
  if (p->gate_fd < 0) return false;
  bool ok = write(p->gate_fd, "g", 1) == 1;
  close(p->gate_fd);
  p->gate_fd = -1;
  return ok;
}

// Whatever is read stays in p->out, including text past the first line, and tarnd_read_stdout_eof
// adds to it later.
bool tarnd_announce(tarnd_proc* p, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  while (p->out.find('\n') == std::string::npos) {
    int left = static_cast<int>(deadline - tarn_now_ms());
    if (left <= 0 || p->out_fd < 0) break;
    pollfd pf{p->out_fd, POLLIN, 0};
    int r = poll(&pf, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char b[256];
    ssize_t n = read(p->out_fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file: no line will come
    p->out.append(b, static_cast<size_t>(n));
  }
  size_t nl = p->out.find('\n');
  if (nl == std::string::npos) {
    ADD_FAILURE() << "no announcement line; stdout so far: \"" << p->out << "\"; stderr: \""
                  << tarnd_stderr(p) << "\"";
    return false;
  }
  std::string line = p->out.substr(0, nl + 1);
  int32_t key;
  pid_t pid;
  if (!parse_announcement(line, &key, &pid)) {
    ADD_FAILURE() << "malformed announcement \"" << line << "\"";
    return false;
  }
  p->key = key;
  p->daemon_pid = pid;
  p->announced = true;
  // Done before the connection is tried, so that the objects are cleaned up even if opening it
  // fails.
  tarnd_watch_key(p, key);
  int e = client_open_as(&p->conn, key, p->owner);
  if (e != 0) {
    ADD_FAILURE() << "client_open(" << key << "): " << strerror(e);
    return false;
  }
  return true;
}

bool tarnd_up(tarnd_proc* p, const std::vector<std::string>& args) {
  tarnd_opts o;
  o.args.push_back("--foreground");
  for (const auto& a : args) o.args.push_back(a);
  return tarnd_start(p, o) && tarnd_announce(p);
}

// Gives the raw wait status, or -1 on timeout or when the pid is not our child. An exit code of 1
// comes back as 256, so the two cannot be confused. The child is checked at least once, even with
// a limit of 0.
int wait_pid_for(pid_t pid, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return -1;
    if (tarn_now_ms() >= deadline) return -1;
    tarn_sleep_ms(2);
  }
}

// A child can be reaped only once, so the status is kept and later calls return it. After a
// timeout nothing is recorded and the call may be repeated.
int tarnd_wait(tarnd_proc* p, int timeout_ms) {
  if (p->reaped) return p->status;
  if (p->pid <= 0) return -1;
  int st = wait_pid_for(p->pid, timeout_ms);
  if (st != -1) {
    p->reaped = true;
    p->status = st;
  }
  return st;
}

// A detached daemon has a pid other than the forked one; it can be waited for only because
// become_subreaper made it our child.
int tarnd_wait_daemon(tarnd_proc* p, int timeout_ms) {
  if (p->daemon_pid <= 0 || p->daemon_pid == p->pid) return tarnd_wait(p, timeout_ms);
  int st = wait_pid_for(p->daemon_pid, timeout_ms);
  if (st != -1) p->daemon_pid = -1;  // reaped: never signal that pid again
  return st;
}

// End of file comes when the last process holding the pipe's write end lets go, so a true result
// shows that the daemon has closed its standard output or ended.
bool tarnd_read_stdout_eof(tarnd_proc* p, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  while (p->out_fd >= 0) {
    int left = static_cast<int>(deadline - tarn_now_ms());
    if (left <= 0) return false;
    pollfd pf{p->out_fd, POLLIN, 0};
    int r = poll(&pf, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char b[256];
    ssize_t n = read(p->out_fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(p->out_fd);
      p->out_fd = -1;
      return true;
    }
    p->out.append(b, static_cast<size_t>(n));
  }
  return true;
}

// Before the announcement only the forked pid is known, so that one gets the signal.
int tarnd_signal(tarnd_proc* p, int sig) {
  pid_t target = p->daemon_pid > 0 ? p->daemon_pid : p->pid;
  if (target <= 0) return -1;
  return kill(target, sig);
}

// May be called repeatedly, since each resource is marked as gone once released. Processes must
// end before their objects and directory are removed, or a live daemon could still be using them.
void tarnd_stop(tarnd_proc* p) {
  if (p->gate_fd >= 0) {
    close(p->gate_fd);  // a gated child that was never let go ends now
    p->gate_fd = -1;
  }
  // The detached daemon is our child (subreaper) and is reaped here, so its
  // pid cannot have been reused while we still hold it.
  if (p->daemon_pid > 0 && p->daemon_pid != p->pid) {
    // Zero means still running. Any other result means that it was reaped just now or is no longer
    // ours, and then the pid must not be signalled.
    if (waitpid(p->daemon_pid, nullptr, WNOHANG) == 0) {
      kill(p->daemon_pid, SIGKILL);
      wait_pid_for(p->daemon_pid, 5000);
    }
    p->daemon_pid = -1;
  }
  if (p->pid > 0 && !p->reaped) {
    kill(p->pid, SIGKILL);
    int st = wait_pid_for(p->pid, 5000);
    p->reaped = true;
    p->status = st;
  }
  // The daemon might not have removed its objects (killed, or no shutdown
  // yet); a dead daemon's objects are ours to remove.
  for (int32_t k : p->keys) ipc_remove_key(k);
  p->keys.clear();
  if (p->out_fd >= 0) {
    close(p->out_fd);
    p->out_fd = -1;
  }
  if (!p->dir.empty()) {
    tarn_remove_tree(p->dir);
    p->dir.clear();
  }
}

// Standard error goes to a file, not a pipe, so it can be read from the start again and again
// while the daemon runs, and the daemon never blocks on a full pipe.
std::string tarnd_stderr(const tarnd_proc* p) {
  std::string s;
  if (p->err_path.empty()) return s;
  int fd = open(p->err_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char b[4096];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
  close(fd);
  return s;
}

// Searches all the output so far, so text printed before the call counts too.
bool tarnd_stderr_has(const tarnd_proc* p, const std::string& text, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  for (;;) {
    if (tarnd_stderr(p).find(text) != std::string::npos) return true;
    if (tarn_now_ms() >= deadline) return false;
    tarn_sleep_ms(5);
  }
}

ipc_msg tarn_msg(uint32_t op, uint64_t dev, uint64_t ino) {
  ipc_msg m;
  // Clears padding as well as fields, so that two records built alike are equal byte for byte.
  memset(&m, 0, sizeof m);
  m.mtype = 1;
  m.op = op;
  m.st.dev = dev;
  m.st.ino = ino;
  return m;
}

// xa_len counts the NUL between the parts: "user.a" with "xy" gives 6 + 1 + 2 = 9. Anything past
// XA_BUF_SIZE is cut off, and the rest of the buffer is zero.
void tarn_set_xattr_buf(ipc_msg* m, const std::string& name, const std::string& value) {
  size_t n = name.size() + 1 + value.size();
  if (n > XA_BUF_SIZE) n = XA_BUF_SIZE;
  std::string all = name + std::string(1, '\0') + value;
  memset(m->xa_buf, 0, sizeof m->xa_buf);
  memcpy(m->xa_buf, all.data(), n);
  m->xa_len = static_cast<uint32_t>(n);
}

namespace {

// Looks the user up before trying to create it, so a user from an earlier run is reused. At most
// 20 rounds with 100 ms after each failed useradd; an account with uid 0 is refused, as it would
// not be unprivileged.
bool system_user(const char* name, uid_t* uid, gid_t* gid) {
  std::string add = std::string("useradd -M -r -s /usr/sbin/nologin ") + name + " >/dev/null 2>&1";
  for (int attempt = 0; attempt < 20; ++attempt) {
    passwd* pw = getpwnam(name);
    if (pw) {
      *uid = pw->pw_uid;
      *gid = pw->pw_gid;
      return pw->pw_uid != 0;
    }
    // Several test processes may try at once; useradd locks the files and a
    // loser simply finds the user on the next round.
    if (geteuid() != 0) return false;
    if (system(add.c_str()) != 0) tarn_sleep_ms(100);
  }
  return false;
}

}  // namespace

bool tarn_test_user(uid_t* uid, gid_t* gid) {
  if (geteuid() != 0) {
    // Started by an ordinary user: that user is the unprivileged one.
    *uid = geteuid();
    *gid = getegid();
    return true;
  }
  return system_user("tarntest", uid, gid);
}

// Needs root, as a second user is of use only if processes can switch to it; callers must cope
// with false.
bool tarn_neighbour_user(uid_t* uid, gid_t* gid) {
  return geteuid() == 0 && system_user("tarnnbr", uid, gid);
}

// The process goes before the objects, so that it cannot use them while they are removed. Key 0
// means that there is nothing to remove.
tarn_squat::~tarn_squat() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    wait_pid_for(pid, 5000);
    pid = -1;
  }
  if (key) ipc_remove_key(key);
}

bool tarn_squat_start(tarn_squat* s, int32_t key, int objects, mode_t mode, uid_t uid, gid_t gid,
                      bool answer) {
  // Set before anything can fail, so that the destructor removes whatever the child managed to
  // create.
  s->key = key;
  tarn_log_key(key);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return false;
  }
  if (pid == 0) {
    close(ready[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (uid != geteuid() && (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid) < 0))
      _exit(126);
    // IPC_EXCL makes the child fail if an object already exists, instead of sharing one that
    // belongs to someone else.
    int flags = IPC_CREAT | IPC_EXCL | static_cast<int>(mode & 0777);
    int q = -1, r = -1;
    if ((objects & IPC_REQ) && (q = msgget(key, flags)) < 0) _exit(1);
    if ((objects & IPC_REPLY) && (r = msgget(reply_key_of(key), flags)) < 0) _exit(1);
    if ((objects & IPC_SEM) && semget(sem_key_of(key), 1, flags) < 0) _exit(1);
    // Sent only after every requested object exists, so the parent cannot go on too early. If the
    // child exits sooner, the pipe closes without a byte and the parent reports the failure.
    if (write(ready[1], "r", 1) != 1) _exit(1);
    close(ready[1]);
    if (!answer || q < 0 || r < 0) {
      for (;;) pause();
    }
    ipc_msg m;
    for (;;) {
      // Type 0 takes the oldest message whatever its type, and MSG_NOERROR cuts an overlong one
      // instead of leaving it stuck in the queue.
      if (msgrcv(q, &m, IPC_REPLY_PAYLOAD, 0, MSG_NOERROR) < 0) {
        if (errno == EINTR) continue;
        _exit(0);
      }
      m.mtype = 1;
      m.st.uid = m.st.gid = 0;
      // A regular file with the setuid bit and mode 0755, owned by root given the ids above. The
      // opaque words go back as received, so the reply matches its request as a daemon's would.
      m.st.mode = 0104755;
      m.xa_code = 0;
      if (msgsnd(r, &m, IPC_REPLY_PAYLOAD, 0) < 0 && errno != EINTR) _exit(0);
    }
  }
  // While the parent held this end, a child that died early would leave the read below waiting for
  // ever.
  close(ready[1]);
  s->pid = pid;
  char c = 0;
  ssize_t n;
  while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (n != 1) {
    ADD_FAILURE() << "the neighbour could not make the objects of key " << key;
    return false;
  }
  return true;
}
