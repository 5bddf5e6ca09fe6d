// SPDX-License-Identifier: GPL-2.0-or-later
// Runs after the suite: every key that a test process logged must have no IPC
// object left once that process has ended. Leftovers are reported and removed,
// so that one failed run does not fail every later one. Keys of processes that
// still run (tests of other suites) are kept for a later check.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tarn_test.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s KEYLOG\n", argv[0]);
    return 2;
  }
  std::string log = argv[1];
  std::string taken = log + ".checking." + std::to_string(getpid());
  if (rename(log.c_str(), taken.c_str()) < 0) {
    if (errno == ENOENT) return 0;  // no test logged a key
    perror("rename");
    return 2;
  }
  FILE* f = fopen(taken.c_str(), "r");
  if (!f) {
    perror("fopen");
    return 2;
  }
  int key, pid, leftovers = 0, checked = 0;
  std::vector<std::pair<int, int>> alive;
  while (fscanf(f, "%d %d", &key, &pid) == 2) {
    if (kill(pid, 0) == 0 || errno == EPERM) {
      alive.emplace_back(key, pid);
      continue;
    }
    ++checked;
    int bits = ipc_objects_of(key);
    if (bits) {
      ++leftovers;
      printf("key %d (logged by pid %d) left:%s%s%s%s\n", key, pid,
             bits & IPC_REQ ? " request queue" : "", bits & IPC_REPLY ? " reply queue" : "",
             bits & IPC_SEM ? " semaphore set" : "", bits & IPC_SHM ? " read table" : "");
      ipc_remove_key(key);
    }
  }
  fclose(f);
  remove(taken.c_str());
  // Put back what we could not judge yet.
  setenv("TARN_TEST_KEYLOG", log.c_str(), 1);
  for (auto& a : alive) {
    FILE* o = fopen(log.c_str(), "a");
    if (o) {
      fprintf(o, "%d %d\n", a.first, a.second);
      fclose(o);
    }
  }
  printf("%d keys checked, %d with leftovers, %zu still in use\n", checked, leftovers, alive.size());
  return leftovers ? 1 : 0;
}
