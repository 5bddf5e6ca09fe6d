// SPDX-License-Identifier: GPL-2.0-or-later
// Runs, inside the environment, the calls whose order the inode-reuse tests
// need exactly (a shell cannot race two removals or keep a descriptor of a
// removed file). Uses only the C library, so every call goes through the
// preload library as a program's would.
//
//   inode_tool unlinked-fd PATH   creates PATH, removes it, then gives the
//                                 open file owner 8:8 and mode 06711
//   inode_tool tmpfile DIR        the same with an unnamed O_TMPFILE in DIR
//   inode_tool storm DIR PAIRS FILES
//                                 PAIRS removers and PAIRS creators at once:
//                                 remover p removes the FILES files r<p>_<j>
//                                 (owned by 7:7), creator p makes c<p>_<j>
//                                 and gives it the owner 1000+p:j, so that
//                                 new files take the removed files' inodes.
//                                 Then prints "pairs files wrong reused",
//                                 wrong counting created files whose owner
//                                 is not the one their creator gave, reused
//                                 those that took a removed file's inode
//   inode_tool two-links DIR N    N times: a file with owner 9:9 and two
//                                 links, both removed at the same moment by
//                                 two threads
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "inode_tool: %s: %s\n", what, strerror(errno));
  exit(1);
}

// Prints the inode's number, so that a test can tell that a later file took
// it, then gives it owner 8:8 and mode 06711.
int owner_then_mode(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) die("fstat");
  printf("%llu\n", static_cast<unsigned long long>(st.st_ino));
  fflush(stdout);
  if (fchown(fd, 8, 8) != 0) die("fchown");
  if (fchmod(fd, 06711) != 0) die("fchmod");
  return close(fd);
}

std::string name(const std::string& dir, char kind, int p, int j) {
  return dir + "/" + kind + std::to_string(p) + "_" + std::to_string(j);
}

// Whether `ino` is in the sorted list.
bool among(const std::vector<ino_t>& sorted, ino_t ino) {
  return std::binary_search(sorted.begin(), sorted.end(), ino);
}

int storm(const std::string& dir, int pairs, int files) {
  std::vector<ino_t> removed;
  for (int p = 0; p < pairs; ++p)
    for (int j = 0; j < files; ++j) {
      int fd = open(name(dir, 'r', p, j).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      struct stat st;
      if (fd < 0 || fchown(fd, 7, 7) != 0 || fstat(fd, &st) != 0) die("setup");
      removed.push_back(st.st_ino);
      close(fd);
    }
  std::sort(removed.begin(), removed.end());
  // Both sides start together once all are forked.
  int go[2];
  if (pipe(go) != 0) die("pipe");
  for (int p = 0; p < pairs; ++p)
    for (int side = 0; side < 2; ++side) {
      pid_t pid = fork();
      if (pid < 0) die("fork");
      if (pid) continue;
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) < 0) _exit(1);
      for (int j = 0; j < files; ++j) {
        if (side == 0) {
          if (unlink(name(dir, 'r', p, j).c_str()) != 0) _exit(1);
        } else {
          int fd = open(name(dir, 'c', p, j).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd < 0 || fchown(fd, 1000 + p, j) != 0) _exit(1);
          close(fd);
        }
      }
      _exit(0);
    }
  close(go[0]);
  close(go[1]);  // end of file: everybody goes
  int failed = 0, status;
  while (wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  if (failed) {
    fprintf(stderr, "inode_tool: %d workers failed\n", failed);
    return 1;
  }
  long wrong = 0, reused = 0;
  for (int p = 0; p < pairs; ++p)
    for (int j = 0; j < files; ++j) {
      struct stat st;
      if (stat(name(dir, 'c', p, j).c_str(), &st) != 0) die("stat");
      if (among(removed, st.st_ino)) ++reused;
      if (st.st_uid != static_cast<uid_t>(1000 + p) || st.st_gid != static_cast<gid_t>(j)) {
        if (wrong < 5)
          fprintf(stderr, "inode_tool: %s is %u:%u\n", name(dir, 'c', p, j).c_str(),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
        ++wrong;
      }
    }
  printf("%d %d %ld %ld\n", pairs, files, wrong, reused);
  return 0;
}

// A spinning barrier: threads woken from a futex start too far apart for
// two removals to overlap.
struct spin_barrier {
  int parties;
  int waiting = 0;
  int round = 0;
  void wait() {
    int r = __atomic_load_n(&round, __ATOMIC_ACQUIRE);
    if (__atomic_add_fetch(&waiting, 1, __ATOMIC_ACQ_REL) == parties) {
      __atomic_store_n(&waiting, 0, __ATOMIC_RELAXED);
      __atomic_store_n(&round, r + 1, __ATOMIC_RELEASE);
      return;
    }
    while (__atomic_load_n(&round, __ATOMIC_ACQUIRE) == r) {
    }
  }
};

struct two_links {
  spin_barrier* at;
  const std::string* path;
  int n;
};

void* remove_links(void* arg) {
  two_links* t = static_cast<two_links*>(arg);
  for (int i = 0; i < t->n; ++i) {
    std::string p = *t->path + std::to_string(i);
    t->at->wait();  // the links exist
    if (unlink(p.c_str()) != 0) die("unlink");
    t->at->wait();
  }
  return nullptr;
}

int race_two_links(const std::string& dir, int n) {
  spin_barrier at{3};
  std::string a = dir + "/a", b = dir + "/b";
  two_links ta{&at, &a, n}, tb{&at, &b, n};
  pthread_t t1, t2;
  pthread_create(&t1, nullptr, remove_links, &ta);
  pthread_create(&t2, nullptr, remove_links, &tb);
  for (int i = 0; i < n; ++i) {
    std::string x = a + std::to_string(i), y = b + std::to_string(i);
    int fd = open(x.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || fchown(fd, 9, 9) != 0 || link(x.c_str(), y.c_str()) != 0) die("setup");
    close(fd);
    at.wait();
    at.wait();
  }
  pthread_join(t1, nullptr);
  pthread_join(t2, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "unlinked-fd" && argc == 3) {
    int fd = open(argv[2], O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) die("open");
    if (unlink(argv[2]) != 0) die("unlink");
    return owner_then_mode(fd);
  }
  if (cmd == "tmpfile" && argc == 3) {
    int fd = open(argv[2], O_RDWR | O_TMPFILE, 0600);
    if (fd < 0) die("open O_TMPFILE");
    return owner_then_mode(fd);
  }
  if (cmd == "storm" && argc == 5) return storm(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (cmd == "two-links" && argc == 4) return race_two_links(argv[2], atoi(argv[3]));
  fprintf(stderr, "inode_tool: bad command line\n");
  return 2;
}
