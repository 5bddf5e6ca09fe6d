// SPDX-License-Identifier: GPL-2.0-or-later
// A real fault for the daemon, on request: preloaded into tarnd, it lets a
// chown that no client sends (to uid FAULT_UID_BASE + N) strike a fault right
// after it is received: N = 1 a write through a null pointer (SIGSEGV), 2 a
// read of a mapped page past the end of its file (SIGBUS), 3 abort().
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>

#include "ipc/ipc_msg.h"
#include "ipc/shared_table.h"
#include "fault_preload.h"

namespace {

using msgrcv_fn = ssize_t (*)(int, void*, size_t, long, int);

void strike(uint32_t kind) {
  if (kind == 1) {
    volatile int* volatile p = nullptr;
    *p = 1;
  } else if (kind == 2) {
    int fd = memfd_create("empty", MFD_CLOEXEC);
    void* page = fd >= 0 ? mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (page != MAP_FAILED) {
      volatile char c = *static_cast<volatile char*>(page);
      (void)c;
    }
  } else if (kind == 3) {
    abort();
  }
}

// The fault comes with what msgrcv brings, so the daemon must take every
// update from its queue, none from its read table.
__attribute__((constructor)) void updates_on_the_queue() { setenv(ENV_BODIES, "0", 1); }

}  // namespace

extern "C" ssize_t msgrcv(int id, void* msgp, size_t size, long type, int flags) {
  static msgrcv_fn real = reinterpret_cast<msgrcv_fn>(dlsym(RTLD_NEXT, "msgrcv"));
  ssize_t n = real(id, msgp, size, type, flags);
  if (n <= 0) return n;
  // The request as the daemon will handle it (a one-way update may come in
  // short).
  ipc_msg m;
  memset(&m, 0, sizeof m);
  memcpy(&m, msgp, std::min(sizeof m, sizeof(long) + static_cast<size_t>(n)));
  compact_unpack(&m);
  if (m.op == OP_CHOWN && m.st.uid > FAULT_UID_BASE && m.st.uid <= FAULT_UID_BASE + 3)
    strike(m.st.uid - FAULT_UID_BASE);
  return n;
}
