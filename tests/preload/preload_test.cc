// SPDX-License-Identifier: GPL-2.0-or-later
// The preload library against the real daemon: programs run as an
// unprivileged user with the library preloaded, and what they see is compared
// with the real files (read here, as root, without the library) and with the
// daemon's own records.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <set>
#include <sstream>
#include <atomic>
#include <string>
#include <vector>

#include "client/client.h"
#include "tarn_test.h"

extern char** environ;

namespace {

const char* const LIB = TW_LIB_PATH;
#ifdef TARN_SANITIZER_PRELOAD
// The instrumented library needs the sanitizer runtimes ahead of it; the
// probe and the tools are plain programs whose leaks are not ours.
const std::string PRELOAD = std::string(TARN_SANITIZER_PRELOAD) + ":" + LIB;
const char* const SANITIZER_ENV = "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_abort=0";
#else
const std::string PRELOAD = LIB;
const char* const SANITIZER_ENV = nullptr;
#endif
const char* const PROBE = TW_PROBE_PATH;

struct run_result {
  int status = -1;  // wait status
  std::string out, err;
  bool timed_out = false;
  int64_t ms = 0;
  bool ok() const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

std::ostream& operator<<(std::ostream& o, const run_result& r) {
  return o << "status=" << r.status << (r.timed_out ? " (timed out)" : "") << " stdout=\"" << r.out
           << "\" stderr=\"" << r.err << "\"";
}

struct run_opts {
  bool with_key = true;     // TARNWICKKEY and LD_PRELOAD set
  int32_t key = 0;          // 0: the fixture's daemon
  int timeout_ms = 120000;  // killed after this
  std::vector<std::pair<std::string, std::string>> env;
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string key_of(const struct stat& st) {
  char b[64];
  snprintf(b, sizeof b, "%llx:%llu", static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  return b;
}

class Preload : public ::testing::Test {
 protected:
  uid_t uid = 0;
  gid_t gid = 0;
  bool drop = false;  // we are root and run the programs as the test user
  tarnd_proc d;
  std::string dir;

  virtual std::vector<std::string> daemon_args() const { return {"--foreground"}; }

  void SetUp() override {
    drop = geteuid() == 0;
    if (drop) {
      ASSERT_TRUE(tarn_test_user(&uid, &gid)) << "cannot make the test user";
    } else {
      uid = geteuid();
      gid = getegid();
    }
    tarnd_opts o;
    o.args = daemon_args();
    if (drop) {
      o.uid = uid;
      o.gid = gid;
    }
    ASSERT_TRUE(tarnd_start(&d, o));
    ASSERT_TRUE(tarnd_announce(&d));
    dir = tarn_scratch_dir("tarnwick-preload");
    ASSERT_NE(dir, "") << strerror(errno);
    ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }

  void TearDown() override {
    tarnd_stop(&d);
    tarn_remove_tree(dir);
  }

  std::string at(const std::string& name) const { return dir + "/" + name; }

  // Runs argv in the work directory as the test user.
  run_result run(const std::vector<std::string>& argv, const run_opts& o = run_opts()) {
    run_result res;
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      if (name == "TARNWICKKEY" || name == "LD_PRELOAD" || name.rfind("TARNWICK_", 0) == 0 ||
          name == "LC_ALL" || name == "HOME" || (SANITIZER_ENV && name == "ASAN_OPTIONS"))
        continue;
      env_s.push_back(kv);
    }
    env_s.push_back("LC_ALL=C");
    if (SANITIZER_ENV) env_s.push_back(SANITIZER_ENV);
    env_s.push_back("HOME=" + dir);
    if (o.with_key) {
      env_s.push_back("LD_PRELOAD=" + PRELOAD);
      env_s.push_back("TARNWICKKEY=" + std::to_string(o.key ? o.key : d.key));
    }
    bool timeout_set = false;
    for (const auto& kv : o.env) {
      env_s.push_back(kv.first + "=" + kv.second);
      timeout_set = timeout_set || kv.first == "TARNWICK_TIMEOUT_MS";
    }
    // Generous: fifteen suites share the machine.
    if (!timeout_set) env_s.push_back("TARNWICK_TIMEOUT_MS=30000");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return res;
    }
    int64_t start = tarn_now_ms();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      if (chdir(dir.c_str()) != 0) _exit(126);
      if (drop && (setgroups(0, nullptr) || setgid(gid) || setuid(uid))) _exit(126);
      execvpe(av[0], av.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pollfd pf[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* dst[2] = {&res.out, &res.err};
    int open_fds = 2;
    while (open_fds > 0) {
      int left = static_cast<int>(start + o.timeout_ms - tarn_now_ms());
      if (left <= 0) {
        res.timed_out = true;
        kill(pid, SIGKILL);
        break;
      }
      int r = poll(pf, 2, left);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (pf[i].fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char b[4096];
        ssize_t n = read(pf[i].fd, b, sizeof b);
        if (n > 0) {
          dst[i]->append(b, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(pf[i].fd);
          pf[i].fd = -1;
          --open_fds;
        }
      }
    }
    for (auto& p : pf)
      if (p.fd >= 0) close(p.fd);
    waitpid(pid, &res.status, 0);
    res.ms = tarn_now_ms() - start;
    return res;
  }

  run_result probe(std::vector<std::string> args, const run_opts& o = run_opts()) {
    args.insert(args.begin(), PROBE);
    return run(args, o);
  }
  run_result call(std::vector<std::string> args, const run_opts& o = run_opts()) {
    args.insert(args.begin(), "call");
    return probe(args, o);
  }
  run_result sh(const std::string& script, const run_opts& o = run_opts()) {
    return run({"/bin/sh", "-c", script}, o);
  }

  // The file as it really is, read without the library.
  struct stat real(const std::string& name, bool follow = false) {
    struct stat st;
    memset(&st, 0, sizeof st);
    int r = follow ? stat(at(name).c_str(), &st) : lstat(at(name).c_str(), &st);
    EXPECT_EQ(r, 0) << name << ": " << strerror(errno);
    return st;
  }

  void make_file(const std::string& name, const std::string& data = "data\n") {
    std::string p = at(name);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    ASSERT_EQ(lchown(p.c_str(), uid, gid), 0);
  }

  // Whether the daemon holds an entry for this key: the reply to a stat of an
  // unrecorded file carries back the mode we sent, a recorded one its own.
  bool daemon_knows(const struct stat& st) {
    ipc_msg m = tarn_msg(OP_STAT, st.st_dev, st.st_ino);
    m.st.mode = 0xffffffffu;
    EXPECT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
    return m.st.mode != 0xffffffffu;
  }
};

// ---------------------------------------------------------------- identity

TEST_F(Preload, IdentityIsRootAndSetIdCallsChangeItAcrossForkAndExec) {
  run_result r = probe({"ids"});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "0 0 0 / 0 0 0 / fs 0 0 / 0\n");

  r = run({"id"});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out.rfind("uid=0(root) gid=0(root)", 0), 0u) << r.out;

  // Root drops to 1/2/3 and 4/5/6 with groups 7 8; then the kernel's rules
  // for an unprivileged process apply: back to the saved id, nothing else.
  r = probe({"setids-exec"});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out,
            "setuid(0) EPERM\n"
            "setgroups EPERM\n"
            "seteuid(3) ok\n"
            "seteuid(9) EPERM\n"
            "child: 1 3 3 / 4 5 6 / fs 3 5 / 7 8\n"
            "exec: 1 3 3 / 4 5 6 / fs 3 5 / 7 8\n");
}

// setcap raises CAP_SETFCAP for itself before it writes the attribute, which
// only root may; the attribute itself lives in the daemon.
TEST_F(Preload, RootCapabilitiesLetSetcapWriteItsAttribute) {
  if (access("/usr/sbin/setcap", X_OK) != 0 && access("/sbin/setcap", X_OK) != 0)
    GTEST_SKIP() << "setcap (libcap2-bin) is not installed";
  make_file("f");
  run_result r = sh("setcap cap_net_raw+ep f && getcap f && grep CapEff /proc/self/status");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out.rfind("f cap_net_raw=ep\n", 0), 0u) << r.out;
  // The kernel was never asked: the shell's real capabilities stay empty.
  EXPECT_NE(r.out.find("CapEff:\t0000000000000000"), std::string::npos) << r.out;
  char v[64];
  EXPECT_LT(lgetxattr(at("f").c_str(), "security.capability", v, sizeof v), 0);
}

// ---------------------------------------------------------------- status

// Every status entry point must send the same key and merge the same answer:
// one that built the key differently would see the file as unrecorded.
TEST_F(Preload, EveryStatEntryPointGivesTheSameKeyAndView) {
  make_file("f");
  ASSERT_EQ(symlink("f", at("l").c_str()), 0);
  ASSERT_EQ(lchown(at("l").c_str(), uid, gid), 0);
  ASSERT_TRUE(call({"chown", "f", "123", "456"}).ok());
  ASSERT_TRUE(call({"chmod", "f", "04750"}).ok());
  ASSERT_TRUE(call({"mknod", "c", "c", "4", "5", "0640"}).ok());

  char rdev[32];
  snprintf(rdev, sizeof rdev, "%llx", static_cast<unsigned long long>(makedev(4, 5)));
  struct expect {
    std::string name;
    std::string follow;    // "key uid:gid mode rdev" of the following calls
    std::string nofollow;  // of the calls on the name itself
  };
  std::string f = key_of(real("f")) + " 123:456 104750 0";
  std::vector<expect> cases = {
      {"f", f, f},
      {"l", f, key_of(real("l")) + " 0:0 120777 0"},
      {"c", key_of(real("c")) + " 0:0 20640 " + rdev, key_of(real("c")) + " 0:0 20640 " + rdev},
      {".", key_of(real(".")) + " 0:0 40755 0", key_of(real(".")) + " 0:0 40755 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = probe({"stat-keys", c.name});
    ASSERT_TRUE(r.ok()) << r;
    bool nofollow = false;
    int n = 0;
    for (const std::string& line : lines_of(r.out)) {
      if (line == "--- nofollow") {
        nofollow = true;
        continue;
      }
      ++n;
      // "name key uid:gid mode rdev errno=N"; errno as the successful call left it.
      std::string want = (nofollow ? c.nofollow : c.follow) + " errno=4242";
      EXPECT_EQ(line.substr(line.find(' ') + 1), want) << line;
    }
    EXPECT_EQ(n, 20) << r.out;
  }
  EXPECT_EQ(real("f").st_uid, uid) << "the real owner must not change";
}

// Debian's stat uses statx and find uses fstatat: both must see the record.
TEST_F(Preload, StatAndFindAgreeAfterChown) {
  make_file("f");
  run_result r = sh(
      "chown 321:654 f && stat -c '%d %i %u %g %a %F' f && "
      "find f -printf '%D %i %U %G %m %y\\n'");
  ASSERT_TRUE(r.ok()) << r;
  struct stat st = real("f");
  std::string id = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  EXPECT_EQ(r.out, id + " 321 654 644 regular file\n" + id + " 321 654 644 f\n");
}

// ---------------------------------------------------------------- ownership

TEST_F(Preload, ChownSucceedsDespiteEpermAndIsRecordedPerCall) {
  make_file("f");
  ASSERT_EQ(symlink("f", at("l").c_str()), 0);
  ASSERT_EQ(lchown(at("l").c_str(), uid, gid), 0);
  struct step {
    std::vector<std::string> call;
    std::string f_view;  // stat -c %u:%g f
    std::string l_view;  // stat -c %u:%g of the link itself
  };
  std::vector<step> steps = {
      {{"chown", "f", "0", "0"}, "0:0", "0:0"},
      {{"chown", "f", "1000", "-1"}, "1000:0", "0:0"},
      {{"fchown", "f", "-1", "2000"}, "1000:2000", "0:0"},
      {{"chown", "l", "11", "12"}, "11:12", "0:0"},  // follows the link
      {{"lchown", "l", "21", "22"}, "11:12", "21:22"},
      {{"fchownat", "l", "31", "-1", "nofollow"}, "11:12", "31:22"},
      {{"fchownat", "l", "41", "42", "0"}, "41:42", "31:22"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.call[0] + " " + s.call[2] + ":" + s.call[3]);
    run_result r = call(s.call);
    ASSERT_TRUE(r.ok()) << r;
    r = sh("stat -c %u:%g f; stat -c %u:%g -L f; stat -c %u:%g l");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.out, s.f_view + "\n" + s.f_view + "\n" + s.l_view + "\n");
  }
  EXPECT_EQ(real("f").st_uid, uid);
  EXPECT_EQ(real("l").st_uid, uid);

  run_result r = call({"chown", "missing", "0", "0"});
  EXPECT_EQ(r.out, "ENOENT\n") << r;
  r = run({"chown", "0:0", "missing"});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r;
}

// ---------------------------------------------------------------- mode

TEST_F(Preload, ChmodZeroLeavesTheOwnerAbleToWork) {
  make_file("f", "secret\n");
  run_result r = sh(
      "chmod 000 f && cat f && stat -c %a f && "
      "mkdir -m 0 d && touch d/x && stat -c %a d && ls d && "
      "chmod 4711 f && stat -c %a f && chmod 0 d && rm d/x && rmdir d && echo gone");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "secret\n0\n0\nx\n4711\ngone\n");
  // The real file keeps its owner's read and write bits, and no set-ID bit.
  EXPECT_EQ(real("f").st_mode & 07777, 0711u | 0600u);
}

TEST_F(Preload, CreationWithLockedOutModeRecordsTheAskedModeUnderUmask) {
  make_file("existing");
  struct step {
    std::vector<std::string> call;
    std::string name;
    unsigned shown;  // mode reported through the library
    unsigned real;   // mode of the real file
  };
  std::vector<step> steps = {
      // mkdir 0077 under umask 022: asked 0055, really 0755.
      {{"mkdir", "d1", "0077", "022"}, "d1", 040055, 040755},
      {{"mkdir", "d2", "0", "077"}, "d2", 040000, 040700},
      {{"mkdir", "d3", "0755", "022"}, "d3", 040755, 040755},  // untouched
      {{"open-creat", "f1", "0066", "022"}, "f1", 0100044, 0100644},
      {{"open-creat", "f2", "0", "0", "excl"}, "f2", 0100000, 0100600},
      {{"creat", "f3", "0444", "002"}, "f3", 0100444, 0100644},
      // An existing file keeps its mode whatever open was asked.
      {{"open-creat", "existing", "0", "022"}, "existing", 0100644, 0100644},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    run_result r = call(s.call);
    ASSERT_TRUE(r.ok()) << r;
    r = run({"stat", "-c", "%f", s.name});
    ASSERT_TRUE(r.ok()) << r;
    char want[32];
    snprintf(want, sizeof want, "%x\n", s.shown);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(real(s.name).st_mode, s.real);
  }
  // What was written through a descriptor of a locked-out file is there.
  run_result r = run({"cat", "f2"});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "data");
  // O_EXCL on an existing file still fails as it should.
  r = call({"open-creat", "existing", "0", "022", "excl"});
  EXPECT_EQ(r.out, "EEXIST\n") << r;
}

TEST_F(Preload, ChmodOfSymlinkItselfIsRefusedAsByTheCLibrary) {
  make_file("f");
  ASSERT_EQ(symlink("f", at("l").c_str()), 0);
  run_result r = call({"fchmodat", "l", "0600", "nofollow"});
  EXPECT_EQ(r.out, "EOPNOTSUPP\n") << r;
  r = call({"fchmodat", "l", "0640", "0"});
  ASSERT_TRUE(r.ok()) << r;
  r = run({"stat", "-L", "-c", "%a", "l"});
  EXPECT_EQ(r.out, "640\n") << r;
}

// ---------------------------------------------------------------- device nodes

TEST_F(Preload, DeviceNodesAreRecordedOverEmptyFilesAndFifosAreReal) {
  struct node {
    std::vector<std::string> cmd;
    std::string name;
    std::string view;  // stat -c '%F %t %T %a'
    mode_t real_type;
  };
  std::vector<node> nodes = {
      {{"mknod", "c1", "c", "4", "5"}, "c1", "character special file 4 5 644", S_IFREG},
      {{"mknod", "-m", "0600", "b1", "b", "8", "1"}, "b1", "block special file 8 1 600", S_IFREG},
      {{PROBE, "call", "xmknod", "c2", "c", "136", "2", "0640"}, "c2",
       "character special file 88 2 640", S_IFREG},
      {{PROBE, "call", "mknod", "c3", "c", "1", "3", "0666", "027"}, "c3",
       "character special file 1 3 640", S_IFREG},
      {{"mknod", "p1", "p"}, "p1", "fifo 0 0 644", S_IFIFO},
      {{"mkfifo", "p2"}, "p2", "fifo 0 0 644", S_IFIFO},
  };
  for (const auto& n : nodes) {
    SCOPED_TRACE(n.name);
    run_result r = run(n.cmd);
    ASSERT_TRUE(r.ok()) << r;
    r = run({"stat", "-c", "%F %t %T %a", n.name});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.out, n.view + "\n");
    struct stat st = real(n.name);
    EXPECT_EQ(st.st_mode & S_IFMT, n.real_type);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, uid);
  }
  // A name that exists fails as mknod would, and its record stays.
  run_result r = run({"mknod", "c1", "b", "1", "1"});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.err.find("File exists"), std::string::npos) << r;
  r = run({"stat", "-c", "%F %t %T", "c1"});
  EXPECT_EQ(r.out, "character special file 4 5\n") << r;
  // ls shows the device numbers where the size would be.
  r = run({"ls", "-l", "c1"});
  EXPECT_EQ(r.out.rfind("crw-r--r-- 1 root root 4, 5", 0), 0u) << r;
}

// ---------------------------------------------------------------- removal

TEST_F(Preload, UnlinkForgetsAFileOnlyWithItsLastLink) {
  make_file("f");
  run_result r = sh("chown 7:8 f && ln f g && rm f && stat -c %u:%g g");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "7:8\n");
  struct stat g = real("g");
  EXPECT_TRUE(daemon_knows(g)) << "one link left: the record must stay";
  r = run({"rm", "g"});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_FALSE(daemon_knows(g)) << "last link gone: the record must go";

  // Each removal call forgets its file.
  struct removal {
    std::string make;  // shell, as the test user, with the library
    std::vector<std::string> call;
  };
  std::vector<removal> removals = {
      {"mkdir x && chown 3:3 x", {"rmdir", "x"}},
      {"mkdir x && chown 3:3 x", {"unlinkat-dir", "x"}},
      {"mkdir x && chown 3:3 x", {"remove", "x"}},
      {"touch x && chown 3:3 x", {"remove", "x"}},
      {"touch x && chown 3:3 x", {"unlink", "x"}},
  };
  for (const auto& rm : removals) {
    SCOPED_TRACE(rm.call[0] + " after " + rm.make);
    r = sh(rm.make);
    ASSERT_TRUE(r.ok()) << r;
    struct stat st = real("x");
    ASSERT_TRUE(daemon_knows(st));
    r = call(rm.call);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_FALSE(daemon_knows(st));
  }
  // A failed removal forgets nothing.
  r = sh("mkdir x && touch x/y && chown 3:3 x");
  ASSERT_TRUE(r.ok()) << r;
  r = call({"rmdir", "x"});
  EXPECT_EQ(r.out, "ENOTEMPTY\n") << r;
  EXPECT_TRUE(daemon_knows(real("x")));
}

TEST_F(Preload, RenameOverAFileForgetsTheReplacedOne) {
  make_file("a");
  make_file("b");
  run_result r = sh("chown 1:1 a && chown 2:2 b");
  ASSERT_TRUE(r.ok()) << r;
  struct stat old_b = real("b");
  r = sh("mv a b && stat -c %u:%g b");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "1:1\n");
  EXPECT_FALSE(daemon_knows(old_b));

  // Two names of one file: rename does nothing, so nothing is forgotten.
  r = sh("ln b c");
  ASSERT_TRUE(r.ok()) << r;
  r = call({"rename", "b", "c"});
  ASSERT_TRUE(r.ok()) << r;
  r = run({"stat", "-c", "%u:%g", "c"});
  EXPECT_EQ(r.out, "1:1\n") << r;
  EXPECT_TRUE(daemon_knows(real("c")));

  // An exchange removes nothing either.
  make_file("e");
  r = sh("chown 5:5 e");
  ASSERT_TRUE(r.ok()) << r;
  r = call({"renameat2", "e", "c", "exchange"});
  ASSERT_TRUE(r.ok()) << r;
  r = sh("stat -c %u:%g e c");
  EXPECT_EQ(r.out, "1:1\n5:5\n") << r;
}

// ---------------------------------------------------------------- xattrs

TEST_F(Preload, ExtendedAttributesFollowTheLinuxCalls) {
  make_file("f");
  ASSERT_EQ(symlink("f", at("l").c_str()), 0);
  ASSERT_EQ(lchown(at("l").c_str(), uid, gid), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  ASSERT_EQ(chown(at("fifo").c_str(), uid, gid), 0);
  // The privileged name spaces live in the daemon (user. names go to the
  // real file, as the kernel keeps them).
  std::string name255 = "trusted." + std::string(247, 'n');
  std::string fits(1024 - 256, 'v');  // name, NUL and value fill one record
  struct step {
    std::vector<std::string> call;
    std::string out;
  };
  std::vector<step> steps = {
      {{"xget", "p", "f", "trusted.a", "0"}, "ENODATA"},
      {{"xlist", "p", "f", "0"}, "len=0"},
      {{"xrm", "p", "f", "trusted.a"}, "ENODATA"},
      {{"xset", "p", "f", "trusted.a", "hello", "0"}, "ok"},
      {{"xget", "p", "f", "trusted.a", "0"}, "len=5"},
      {{"xget", "p", "f", "trusted.a", "4"}, "ERANGE"},
      {{"xget", "p", "f", "trusted.a", "5"}, "len=5 hello"},
      {{"xset", "p", "f", "trusted.a", "x", "create"}, "EEXIST"},
      {{"xset", "p", "f", "trusted.b", "x", "replace"}, "ENODATA"},
      {{"xset", "p", "f", "trusted.a", "world", "replace"}, "ok"},
      {{"xget", "f", "f", "trusted.a", "100"}, "len=5 world"},
      {{"xset", "f", "f", "trusted.b", "", "create"}, "ok"},
      {{"xget", "p", "f", "trusted.b", "10"}, "len=0 "},
      {{"xset", "p", "f", "trusted.a", "x", "both"}, "EEXIST"},
      {{"xset", "p", "f", "trusted.c", "x", "both"}, "ENODATA"},
      {{"xlist", "p", "f", "0"}, "len=20"},
      {{"xlist", "p", "f", "19"}, "ERANGE"},
      {{"xlist", "f", "f", "20"}, "len=20 trusted.a trusted.b"},
      // The link itself has its own attributes; the path calls follow it.
      {{"xset", "l", "l", "trusted.t", "link", "0"}, "ok"},
      {{"xget", "l", "l", "trusted.t", "10"}, "len=4 link"},
      {{"xget", "p", "l", "trusted.t", "10"}, "ENODATA"},
      {{"xlist", "l", "l", "100"}, "len=10 trusted.t"},
      {{"xlist", "p", "l", "100"}, "len=20 trusted.a trusted.b"},
      {{"xrm", "p", "l", "trusted.b"}, "ok"},
      {{"xrm", "f", "f", "trusted.b"}, "ENODATA"},
      {{"xlist", "p", "f", "100"}, "len=10 trusted.a"},
      // Limits of one record and of the kernel's names.
      {{"xset", "p", "f", name255, fits, "0"}, "ok"},
      {{"xget", "p", "f", name255, "0"}, "len=768"},
      {{"xset", "p", "f", name255, fits + "v", "0"}, "E2BIG"},
      {{"xset", "p", "f", name255 + "n", "v", "0"}, "ERANGE"},
      // Sizes near the top of size_t must not wrap the limit check around.
      {{"xset-huge", "p", "f", "user.abc", "0xfffffffffffffffc"}, "E2BIG"},
      {{"xset-huge", "f", "f", "user.abc", "0xffffffffffffffff"}, "E2BIG"},
      {{"xset-huge", "l", "f", "trusted.abc", "0xfffffffffffffc01"}, "E2BIG"},
      {{"xset-huge", "p", "f", name255, "0xfffffffffffffeff"}, "E2BIG"},
      {{"xset-huge", "p", "f", "system.posix_acl_access", "0xfffffffffffffffc"}, "E2BIG"},
      {{"xget", "p", "f", name255 + "n", "0"}, "ERANGE"},
      {{"xset", "p", "f", "", "v", "0"}, "ERANGE"},
      {{"xset", "p", "f", "nonsense.a", "v", "0"}, "EOPNOTSUPP"},
      {{"xset", "p", "f", "user.", "v", "0"}, "EINVAL"},
      {{"xget", "p", "f", "trusted.", "0"}, "EINVAL"},
      // user. attributes exist on regular files and directories only.
      {{"xset", "l", "l", "user.a", "v", "0"}, "EPERM"},
      {{"xget", "l", "l", "user.a", "0"}, "ENODATA"},
      {{"xrm", "l", "l", "user.a"}, "EPERM"},
      {{"xset", "p", "fifo", "user.a", "v", "0"}, "EPERM"},
      {{"xset", "p", "fifo", "trusted.a", "v", "0"}, "ok"},
      // An access ACL that is not there is the mode alone.
      {{"xrm", "p", "f", "system.posix_acl_access"}, "ok"},
      {{"xset", "p", "missing", "user.a", "v", "0"}, "ENOENT"},
      {{"xget", "p", "missing", "user.a", "0"}, "ENOENT"},
      {{"xlist", "l", "missing", "0"}, "ENOENT"},
  };
  for (const auto& s : steps) {
    std::string what;
    for (const auto& a : s.call) what += (a.size() > 20 ? a.substr(0, 20) + "..." : a) + " ";
    SCOPED_TRACE(what);
    run_result r = call(s.call);
    EXPECT_FALSE(r.timed_out) << r;
    EXPECT_EQ(r.out, s.out + "\n") << r;
  }
  // Nothing privileged reached the real file.
  char names[4096];
  ssize_t n = llistxattr(at("f").c_str(), names, sizeof names);
  EXPECT_TRUE(n <= 0 || std::string(names, static_cast<size_t>(n)).find("trusted.") ==
                            std::string::npos);

  // The Debian tools, and a new record for an unknown file stays root's.
  make_file("g");
  run_result r = sh(
      "setfattr -n user.mime -v text/plain g && getfattr --only-values -n user.mime g && "
      "echo && stat -c %u:%g g");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "text/plain\n0:0\n");
}

// Setting the access ACL sets the mode, as the kernel does; cp -a copies
// modes that way. An ACL that says no more than the mode is not kept.
TEST_F(Preload, AccessAclSetsTheModeAndOnlyAFullOneIsKept) {
  run_result r = sh(
      "mkdir -p src/sub && chmod 2751 src/sub && mknod -m 640 src/dev c 1 3 && "
      "echo x > src/f && chmod 4754 src/f && cp -a src cp && "
      "stat -c '%A %u:%g' cp/sub cp/dev cp/f && getfattr -R -d -m - cp");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "drwxr-s--x 0:0\ncrw-r----- 0:0\n-rwsr-xr-- 0:0\n");

  // user::rw- user:1234:rwx group::r-- mask::r-x other::r--
  const std::string acl =
      "0x02000000" "01000600ffffffff" "02000700d2040000" "04000400ffffffff"
      "10000500ffffffff" "20000400ffffffff";
  r = sh("touch g && setfattr -n system.posix_acl_access -v " + acl +
         " g && stat -c %a g && getfattr -e hex -n system.posix_acl_access g");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out.rfind("654\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("system.posix_acl_access=" + acl), std::string::npos) << r.out;
  // The group may execute, so the real owner keeps execute too.
  EXPECT_EQ(real("g").st_mode & 0777, 0754u);
  // No group or other entry: malformed.
  r = sh("setfattr -n system.posix_acl_access -v 0x0200000001000600ffffffff g");
  EXPECT_FALSE(r.ok()) << "a malformed ACL is refused";
  EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r;
}

// ---------------------------------------------------------------- unknown is real

class PreloadUnknownIsReal : public Preload {
 protected:
  std::vector<std::string> daemon_args() const override {
    return {"--foreground", "--unknown-is-real"};
  }
};

// Unrecorded files show their real owner; a change that makes the daemon
// record a file (mode, attribute, device node, one id of chown) must not turn
// the other fields into root's.
TEST_F(PreloadUnknownIsReal, RecordingAFileKeepsItsRealOwner) {
  for (const char* n : {"f", "g", "h", "k"}) make_file(n);
  run_opts o;
  o.env = {{"TARNWICK_UNKNOWN_IS_REAL", "1"}};
  run_result r = sh(
      "stat -c %u:%g f && chmod 600 g && stat -c %u:%g:%a g && "
      "setfattr -n user.a -v 1 h && stat -c %u:%g h && chown 5 k && stat -c %u:%g k && "
      "mknod c c 1 2 && stat -c %u:%g:%t:%T c && chmod 640 g && stat -c %u:%g:%a g",
      o);
  ASSERT_TRUE(r.ok()) << r;
  std::string u = std::to_string(uid), g = std::to_string(gid);
  std::string owner = u + ":" + g;
  // The device node is new: it is its creator's, root's.
  EXPECT_EQ(r.out, owner + "\n" + owner + ":600\n" + owner + "\n5:" + g + "\n0:0:1:2\n" +
                       owner + ":640\n");
}

// ---------------------------------------------------------------- pass-through

TEST_F(Preload, WithoutTheKeyEveryCallPassesThrough) {
  make_file("f");
  run_opts plain;
  plain.with_key = false;
  plain.env = {{"LD_PRELOAD", PRELOAD}};
  run_result r = probe({"ids"}, plain);
  ASSERT_TRUE(r.ok()) << r;
  char want[128];
  snprintf(want, sizeof want, "%u %u %u / %u %u %u / fs %u %u /", uid, uid, uid, gid, gid, gid,
           uid, gid);
  EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
  if (!drop) GTEST_SKIP() << "the checks below need an unprivileged user";
  r = call({"chown", "f", "0", "0"}, plain);
  EXPECT_EQ(r.out, "EPERM\n") << r;
  r = call({"mknod", "c", "c", "1", "1", "0644"}, plain);
  EXPECT_EQ(r.out, "EPERM\n") << r;
  r = call({"chmod", "f", "0"}, plain);
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(real("f").st_mode & 07777, 0u);
  r = run({"stat", "-c", "%u %a", "f"}, plain);
  EXPECT_EQ(r.out, std::to_string(uid) + " 0\n") << r;
  r = run({"cat", "f"}, plain);
  EXPECT_FALSE(r.ok()) << "a mode of 0 must lock the user out for real";
  // The daemon was never asked.
  EXPECT_FALSE(daemon_knows(real("f")));
}

// ---------------------------------------------------------------- failures

TEST_F(Preload, KilledDaemonMakesCallsFailClearlyWithoutHanging) {
  make_file("f");
  ASSERT_TRUE(sh("chown 5:5 f").ok());
  ASSERT_EQ(tarnd_signal(&d, SIGKILL), 0);
  ASSERT_NE(tarnd_wait(&d), -1);
  ASSERT_NE(ipc_objects_of(d.key), 0) << "SIGKILL should leave the queues behind";
  run_opts o;
  o.env = {{"TARNWICK_TIMEOUT_MS", "500"}};
  o.timeout_ms = 60000;
  struct attempt {
    std::vector<std::string> cmd;
    std::string call;  // named in the message
  };
  std::vector<attempt> attempts = {
      {{"stat", "f"}, "statx"},
      {{PROBE, "call", "chown", "f", "1", "1"}, "chown"},  // a one-way request
      {{PROBE, "call", "xget", "p", "f", "user.a", "0"}, "getxattr"},
      // Last: the real unlink happens, only the daemon's part fails.
      {{PROBE, "call", "unlink", "f"}, "unlink"},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.call);
    run_result r = run(a.cmd, o);
    EXPECT_FALSE(r.timed_out) << r;
    EXPECT_FALSE(r.ok()) << r;
    EXPECT_NE(r.err.find("libtarnwick: " + a.call + ": daemon not answering"), std::string::npos)
        << r;
    EXPECT_LT(r.ms, 30000) << "the deadline is 500 ms";
  }
  // A key that no daemon ever had fails at once in the same way.
  o.key = free_key();
  run_result r = run({"stat", "."}, o);
  EXPECT_FALSE(r.ok()) << r;
  EXPECT_NE(r.err.find("daemon not answering"), std::string::npos) << r;
  // The identity needs no daemon.
  r = run({"id", "-u"}, o);
  EXPECT_EQ(r.out, "0\n") << r;
}

// A killed daemon's process id may go to another process before a client
// asks whether the daemon still runs; the client must not take that process
// for the daemon. Here a process is made with that very id (clone3 with
// set_tid, which needs root).
TEST_F(Preload, KilledDaemonsReusedPidIsNotTakenForTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "making a process with a chosen id needs root";
  make_file("f");
  ASSERT_TRUE(sh("chown 5:5 f").ok());
  pid_t dead = d.daemon_pid;
  // Start times count in clock ticks: a daemon that lived less than one
  // could not be told from its twin (nor would one live so briefly).
  tarn_sleep_ms(50);
  ASSERT_EQ(tarnd_signal(&d, SIGKILL), 0);
  ASSERT_NE(tarnd_wait(&d), -1);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  struct clone_args_v {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size;
  } ca{};
  pid_t want = dead;
  ca.exit_signal = SIGCHLD;
  ca.set_tid = reinterpret_cast<uintptr_t>(&want);
  ca.set_tid_size = 1;
  pid_t twin = static_cast<pid_t>(syscall(SYS_clone3, &ca, sizeof ca));
  if (twin == 0) {
    char c;
    close(gate[1]);
    (void)!read(gate[0], &c, 1);  // lives until the test is done
    _exit(0);
  }
  close(gate[0]);
  if (twin < 0) {
    close(gate[1]);
    GTEST_SKIP() << "the id was taken again before we could take it: " << strerror(errno);
  }
  EXPECT_EQ(twin, dead);
  run_opts o;
  o.env = {{"TARNWICK_TIMEOUT_MS", "500"}};
  o.timeout_ms = 60000;
  run_result r = run({PROBE, "call", "chown", "f", "1", "1"}, o);
  EXPECT_FALSE(r.ok()) << "a chown sent to a dead daemon was reported done: " << r;
  EXPECT_NE(r.err.find("daemon not answering"), std::string::npos) << r;
  r = run({"stat", "f"}, o);
  EXPECT_FALSE(r.ok()) << r;
  close(gate[1]);
  waitpid(twin, nullptr, 0);
}

// ---------------------------------------------------------------- concurrency

// The identity's lock, a signal handler, fork and vfork: each case hangs or
// mixes identities when the lock or the identity is shared where it must not
// be. The time limit turns a hang into a failure.
TEST_F(Preload, IdentitySurvivesSignalHandlersForksAndVfork) {
  make_file("f");
  run_opts o;
  o.timeout_ms = 60000;
  run_result r = run({PROBE, "signal-ids", "500"}, o);
  EXPECT_FALSE(r.timed_out) << "an identity call from a signal handler hung\n" << r;
  EXPECT_EQ(r.out, "ok handler=ran\n") << r;

  // The child's ids are its own; the id program it runs starts with them.
  r = run({PROBE, "vfork-ids", "/usr/bin/id"}, o);
  EXPECT_FALSE(r.timed_out) << r;
  EXPECT_EQ(r.out, "1234\nchild=0 parent=0:0 env=unset\n") << r;

  r = run({PROBE, "fork-while-opening", "f", "200"}, o);
  EXPECT_FALSE(r.timed_out) << "a fork child waited for a thread it does not have\n" << r;
  EXPECT_EQ(r.out, "ok\n") << r;
}

TEST_F(Preload, ThreadsAndProcessesGetTheirOwnAnswers) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(mkdir(at("d" + std::to_string(i)).c_str(), 0755), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(chown(at("d" + std::to_string(i)).c_str(), uid, gid), 0);
  // Four processes of eight threads, each chown+stat of its own files.
  std::string script;
  for (int i = 0; i < 4; ++i)
    script += std::string(PROBE) + " threads d" + std::to_string(i) + " 8 150 > out" +
              std::to_string(i) + " 2>&1 & ";
  script += "wait; cat out0 out1 out2 out3";
  run_result r = sh(script);
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "ok\nok\nok\nok\n");
}

TEST_F(Preload, InterruptedCallsAreRepeated) {
  make_file("f");
  ASSERT_TRUE(sh("chown 77:88 f").ok());
  run_result r = probe({"signals", "f", "3000"});
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "ok 77:88 signals=yes\n");
}

// ---------------------------------------------------------------- the library itself

std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  pclose(p);
  return out;
}

// The semaphore is taken with SEM_UNDO, whose undo values survive exec: an
// exec while another thread holds it would hand it to the new program.
TEST_F(Preload, ExecWaitsForTheExchangeOfAnotherThread) {
  make_file("f");
  ASSERT_EQ(tarnd_signal(&d, SIGSTOP), 0);
  // The probe's thread is then stuck inside its exchange until we go on;
  // the new program needs no daemon. Should the exec wait for the exchange
  // after all, the daemon goes on at a deadline, so that the run ends.
  std::atomic<bool> done{false};
  std::thread resume([&] {
    for (int i = 0; i < 10000 && !done; ++i) usleep(1000);
    tarnd_signal(&d, SIGCONT);
  });
  // Every query a round trip, so that the thread's waits on the queue.
  run_opts o;
  o.env = {{"TARNWICK_FAST_PATH", "0"}};
  run_result r = probe({"exec-during-exchange", "f"}, o);
  done = true;
  resume.join();
  ASSERT_EQ(tarnd_signal(&d, SIGCONT), 0);
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.out, "semval 1\n") << r;
}

TEST(PreloadLibrary, NeedsOnlyTheCLibraryAndExportsOnlyInterposedCalls) {
  if (SANITIZER_ENV) GTEST_SKIP() << "an instrumented library needs the sanitizer runtimes";
  std::string needed = output_of(std::string("readelf -d ") + LIB + " | grep NEEDED");
  EXPECT_EQ(needed.find("libstdc++"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libgcc_s"), std::string::npos) << needed;
  EXPECT_NE(needed.find("[libc.so.6]"), std::string::npos) << needed;
  EXPECT_EQ(lines_of(needed).size(), 1u) << needed;

  std::set<std::string> allowed;
  for (const char* s :
       {"getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups",
        "setuid", "seteuid", "setreuid", "setresuid", "setgid", "setegid", "setregid",
        "setresgid", "setgroups", "initgroups", "setfsuid", "setfsgid", "stat", "lstat", "fstat", "fstatat",
        "stat64", "lstat64", "fstat64", "fstatat64", "statx", "__xstat", "__lxstat", "__fxstat",
        "__fxstatat", "__xstat64", "__lxstat64", "__fxstat64", "__fxstatat64", "chown",
        "lchown", "fchown", "fchownat", "chmod", "lchmod", "fchmod", "fchmodat", "mkdir",
        "mkdirat", "open", "open64", "openat", "openat64", "creat", "creat64", "mknod",
        "mknodat", "__xmknod", "__xmknodat", "unlink", "unlinkat", "rmdir", "remove", "rename",
        "renameat", "renameat2", "setxattr", "lsetxattr", "fsetxattr", "getxattr", "lgetxattr",
        "fgetxattr", "listxattr", "llistxattr", "flistxattr", "removexattr", "lremovexattr",
        "fremovexattr", "capget", "capset", "umask", "access", "faccessat", "euidaccess",
        "eaccess", "execve", "execv", "execvp", "execvpe", "execl", "execlp", "execle",
        "execveat", "fexecve", "posix_spawn", "posix_spawnp", "system", "popen", "mkfifo",
        "mkfifoat", "symlink", "symlinkat", "bind", "mkstemp", "mkstemp64", "mkostemp",
        "mkostemp64", "mkstemps", "mkstemps64", "mkostemps", "mkostemps64", "mkdtemp", "tmpfile",
        "tmpfile64", "fopen", "fopen64", "freopen", "freopen64", "readdir", "readdir64", "closedir",
        "chroot", "mount", "umount", "umount2", "__open_2", "__open64_2", "__openat_2",
        "__openat64_2", "posix_openpt", "getpt", "openpty", "forkpty", "daemon"})
    allowed.insert(s);
  std::string syms = output_of(std::string("nm -D --defined-only ") + LIB);
  std::set<std::string> exported;
  for (const std::string& line : lines_of(syms)) {
    std::string name = line.substr(line.rfind(' ') + 1);
    exported.insert(name);
    EXPECT_TRUE(allowed.count(name)) << "exported but not interposed: " << name;
  }
  for (const auto& a : allowed) EXPECT_TRUE(exported.count(a)) << "not interposed: " << a;
}

}  // namespace
