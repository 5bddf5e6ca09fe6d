// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tarn_test.h"

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would never end.
void replace_all(std::string* s, const std::string& from, const std::string& to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

}  // namespace

// Death by a signal gives -1 as well: on Linux a status of 256 yields 1, a status of 9 (SIGKILL)
// yields -1.
int exit_code(const user_result& r) {
  if (r.timed_out || r.status < 0) return -1;
  if (WIFEXITED(r.status)) return WEXITSTATUS(r.status);
  return -1;
}

std::string describe(const std::string& script, const user_result& r) {
  std::ostringstream s;
  s << "script:\n" << script << "\n";
  if (r.timed_out) s << "TIMED OUT (killed)\n";
  else if (WIFEXITED(r.status)) s << "exit status " << WEXITSTATUS(r.status) << "\n";
  else if (WIFSIGNALED(r.status)) s << "killed by signal " << WTERMSIG(r.status) << "\n";
  s << "stdout:\n" << r.out << "stderr:\n" << r.err;
  return s.str();
}

void e2e_test::SetUp() {
  // As root the commands run as the unprivileged test user; started by an
  // ordinary user, the suite runs them as that user.
  as_root = geteuid() == 0;
  ASSERT_TRUE(tarn_test_user(&uid, &gid)) << "cannot create or find the user tarntest";
  passwd* pw = getpwuid(uid);
  user = pw ? pw->pw_name : std::to_string(uid);
  root = tarn_scratch_dir("tarn-e2e");
  ASSERT_NE(root, "") << strerror(errno);
  work = root + "/w";
  keys = root + "/keys";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // The key logger sits between the wrapper and the command, so that the
  // test learns every environment's key and can look for leftovers.
  {
    std::ofstream f(root + "/keylog");
    // exec lets the command take the logger's place, so its exit status reaches the wrapper
    // unchanged.
    f << "#!/bin/sh\nprintf '%s\\n' \"$TARNWICKKEY\" >> \"$E2E_KEYS\"\nexec \"$@\"\n";
  }
  ASSERT_EQ(chmod((root + "/keylog").c_str(), 0755), 0);
  {
    std::ofstream f(keys);
  }
  if (as_root) {
    for (const std::string& p : {root, work, keys})
      ASSERT_EQ(chown(p.c_str(), uid, gid), 0) << p << ": " << strerror(errno);
  }
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  stub_lib = E2E_STUB_LIB;
  // The build tree has to be open to the user; say so instead of failing
  // in some puzzling way further on.
  user_result r = run("test -x \"$TARNWICK\" && test -x \"$E2E_TOOL\" && test -r \"$E2E_STUB\"");
  ASSERT_EQ(exit_code(r), 0) << "the build tree is not readable by the test user\n" << describe("", r);
}

void e2e_test::TearDown() {
  std::ifstream f(keys);
  std::string line;
  while (std::getline(f, line)) {
    // The logger writes an empty line when the command got no key.
    if (line.empty()) continue;
    int32_t key = static_cast<int32_t>(strtol(line.c_str(), nullptr, 10));
    tarn_log_key(key);
    // A daemon that outlived a killed wrapper takes a moment to clean up.
    int bits = ipc_objects_of(key);
    // Polls every 10 ms, so a leftover is reported after about 10 seconds.
    for (int i = 0; bits && i < 1000; ++i) {
      usleep(10000);
      bits = ipc_objects_of(key);
    }
    EXPECT_EQ(bits, 0) << "IPC objects of key " << key << " left behind";
    if (bits) ipc_remove_key(key);
  }
  // Comes after the key checks, so that a leftover also keeps the directory. root is empty when
  // SetUp stopped before making it.
  if (!root.empty() && !::testing::Test::HasFailure()) {
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root;
  } else if (!root.empty()) {
    printf("kept %s for inspection\n", root.c_str());
  }
}

bool e2e_test::start(user_proc* p, const std::string& script, const env_list& extra) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) return false;
  env_list env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", root},
      {"USER", user},
      {"LOGNAME", user},
      {"SHELL", "/bin/sh"},
      {"LC_ALL", "C"},
      {"TZ", "UTC"},
      {"TARNWICK", TARNWICK_BIN},
      {"E2E_TOOL", E2E_TOOL_BIN},
      {"INODE_TOOL", INODE_TOOL_BIN},
      {"E2E_STUB", E2E_STUB_LIB},
      {"E2E_ROOT", root},
      {"E2E_KEYS", keys},
      {"KEYLOG", root + "/keylog"},
  };
  // A sanitizer build's settings must reach the instrumented programs.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(name)) env.push_back({name, v});
  for (const auto& e : extra) env.push_back(e);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close_range(3, ~0U, 0);
    // Dispositions survive exec: a test started as a background job has the
    // terminal's keys ignored, which its commands must not inherit.
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(022);
    if (chdir(work.c_str()) < 0 ||
        (as_root && (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid) < 0 || getuid() == 0))) {
      dprintf(2, "cannot become the test user: %s\n", strerror(errno));
      _exit(126);
    }
    clearenv();
    for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  close(out[1]);
  close(err[1]);
  p->pid = pid;
  p->out_fd = out[0];
  p->err_fd = err[0];
  p->r = user_result{};
  return true;
}

void e2e_test::finish(user_proc* p, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  bool killed = false;
  // Both pipes are drained together; a child blocked on a full stderr would otherwise never finish
  // its stdout.
  while (p->out_fd >= 0 || p->err_fd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (p->out_fd >= 0) fds[n++] = {p->out_fd, POLLIN, 0};
    if (p->err_fd >= 0) fds[n++] = {p->err_fd, POLLIN, 0};
    int64_t left = deadline - tarn_now_ms();
    // The first expiry kills the group and allows 5 more seconds, the second gives up: by default
    // at about 120 and 125 seconds.
    if (left <= 0) {
      if (!killed) {
        // Processes that escaped into other groups (the daemon) end with
        // the wrapper; give them a moment, then stop reading.
        kill(-p->pid, SIGKILL);
        killed = true;
        p->r.timed_out = true;
        deadline = tarn_now_ms() + 5000;
        continue;
      }
      break;
    }
    if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // A pipe whose writers are gone may report POLLHUP alone, and the read is what then finds
      // the end of file. After an interrupted poll revents is still 0.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == p->out_fd;
      if (got > 0) {
        (is_out ? p->r.out : p->r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (is_out ? p->out_fd : p->err_fd) = -1;
      }
    }
  }
  if (p->out_fd >= 0) close(p->out_fd);
  if (p->err_fd >= 0) close(p->err_fd);
  p->out_fd = p->err_fd = -1;
  int st = 0;
  // A script can close its outputs and keep running, so the wait polls against the same deadline.
  for (;;) {
    pid_t w = waitpid(p->pid, &st, WNOHANG);
    if (w == p->pid) break;
    if (w < 0 && errno != EINTR) break;
    if (tarn_now_ms() > deadline) {
      kill(-p->pid, SIGKILL);
      p->r.timed_out = true;
      waitpid(p->pid, &st, 0);
      break;
    }
    usleep(2000);
  }
  // A timed-out run reports -1 even if a real status was collected.
  p->r.status = p->r.timed_out ? -1 : st;
}

user_result e2e_test::run(const std::string& script, const env_list& env) {
  user_proc p;
  if (!start(&p, script, env)) {
    ADD_FAILURE() << "cannot start: " << script;
    // The default result has status -1, so exit_code gives -1 here too.
    return {};
  }
  finish(&p);
  return p.r;
}

// The snippet travels in a variable, so its quotes and dollar signs reach the inner sh untouched.
// opts is pasted in as it is, and the outer shell splits and expands it.
user_result e2e_test::wrapped(const std::string& opts, const std::string& snippet, const env_list& env) {
  env_list e = env;
  e.emplace_back("E2E_SNIPPET", snippet);
  return run("\"$TARNWICK\" " + opts + " \"$KEYLOG\" sh -c \"$E2E_SNIPPET\"", e);
}

std::string e2e_test::fill(const std::string& text) const {
  std::string s = text;
  replace_all(&s, "@UID@", std::to_string(uid));
  replace_all(&s, "@GID@", std::to_string(gid));
  return s;
}


int open_holders(const std::string& path) {
  int n = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* p = readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds) continue;
    bool holds = false;
    while (dirent* f = readdir(fds)) {
      char target[4096];
      ssize_t len = readlink((dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) holds = true;
    }
    closedir(fds);
    n += holds;
  }
  closedir(proc);
  return n;
}

bool holders_gone(const std::string& path, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  while (open_holders(path) != 0) {
    if (tarn_now_ms() > deadline) return false;
    tarn_sleep_ms(10);
  }
  return true;
}
