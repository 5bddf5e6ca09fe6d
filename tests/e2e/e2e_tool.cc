// SPDX-License-Identifier: GPL-2.0-or-later
// A client of the environment's daemon that speaks the record protocol
// directly, so that the wrapper's tests do not depend on the preload library.
//
//   e2e_tool chowns N          N one-way chowns of (dev 0xe2e, ino 1..N), then exit
//   e2e_tool sync-chown INO UID GID
//                              a chown of (0xe2e, INO), then a stat that answers it
//   e2e_tool stat INO          prints uid:gid of (0xe2e, INO), sending 3333:4444 as
//                              the file's real owner
//   e2e_tool after-gone        opens the queues, waits until they are removed,
//                              then sends: prints how the send failed
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "client/client.h"
#include "ipc/environment.h"

namespace {

constexpr uint64_t TOOL_DEV = 0xe2e;
constexpr int TOOL_MS = 20000;

ipc_msg record(uint32_t op, uint64_t ino, uint32_t uid, uint32_t gid) {
  ipc_msg m;
  memset(&m, 0, sizeof m);
  m.mtype = 1;
  m.op = op;
  m.st.dev = TOOL_DEV;
  m.st.ino = ino;
  m.st.uid = uid;
  m.st.gid = gid;
  m.st.mode = 0100644;
  m.st.nlink = 1;
  return m;
}

bool open_env(client_conn* c) {
  const char* k = getenv("TARNWICKKEY");
  if (!k) {
    fprintf(stderr, "e2e_tool: TARNWICKKEY is not set\n");
    return false;
  }
  // Under the filter our own calls carry the run's cookie, as the library's
  // do: the supervisor would answer the owner check's getuid as root, which
  // the queues' real owner is not where the run has no namespace.
  if (const char* cookie = getenv(ENV_SYSCALLS)) env_parse_cookie(cookie, &client_syscall_cookie);
  int err = client_open(c, static_cast<int32_t>(strtol(k, nullptr, 10)));
  if (err) {
    fprintf(stderr, "e2e_tool: open key %s: %s\n", k, strerror(err));
    return false;
  }
  return true;
}

int stat_of(const client_conn* c, uint64_t ino) {
  // The client's own view of the file, which --unknown-is-real leaves alone.
  ipc_msg m = record(OP_STAT, ino, 3333, 4444);
  int err = client_call(c, &m, TOOL_MS);
  if (err) {
    fprintf(stderr, "e2e_tool: stat: %s\n", strerror(err));
    return 1;
  }
  printf("%u:%u\n", m.st.uid, m.st.gid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  client_conn c;
  std::string cmd = argv[1];
  if (!open_env(&c)) return 1;
  if (cmd == "chowns" && argc == 3) {
    long n = strtol(argv[2], nullptr, 10);
    for (long i = 1; i <= n; ++i) {
      ipc_msg m = record(OP_CHOWN, static_cast<uint64_t>(i), static_cast<uint32_t>(i), 7);
      int err = client_send(&c, &m, TOOL_MS);
      if (err) {
        fprintf(stderr, "e2e_tool: chown %ld: %s\n", i, strerror(err));
        return 1;
      }
    }
    return 0;
  }
  if (cmd == "sync-chown" && argc == 5) {
    uint64_t ino = strtoull(argv[2], nullptr, 10);
    ipc_msg m = record(OP_CHOWN, ino, static_cast<uint32_t>(atol(argv[3])),
                       static_cast<uint32_t>(atol(argv[4])));
    int err = client_send(&c, &m, TOOL_MS);
    if (err) {
      fprintf(stderr, "e2e_tool: chown: %s\n", strerror(err));
      return 1;
    }
    return stat_of(&c, ino);
  }
  if (cmd == "stat" && argc == 3) return stat_of(&c, strtoull(argv[2], nullptr, 10));
  if (cmd == "after-gone") {
    for (int i = 0; i < TOOL_MS; ++i) {
      msqid_ds ds;
      if (msgctl(c.req_queue, IPC_STAT, &ds) < 0) break;
      usleep(1000);
    }
    ipc_msg m = record(OP_CHOWN, 1, 0, 0);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int err = client_send(&c, &m, TOOL_MS);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    // The point is that the failure comes at once, not after the timeout.
    printf("send: %s%s\n", err == EIDRM || err == EINVAL ? "removed" : strerror(err),
           ms < TOOL_MS / 2 ? "" : " (only after the timeout)");
    return err ? 1 : 0;
  }
  fprintf(stderr, "e2e_tool: bad command line\n");
  return 2;
}
