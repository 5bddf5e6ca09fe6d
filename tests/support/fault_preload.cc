// A real fault for the daemon, on request: preloaded into tarnd, it lets a
// chown that no client sends (to uid FAULT_UID_BASE + N) strike a fault right
// after it is received: N = 1 a write through a null pointer (SIGSEGV), 2 a
// read of a mapped page past the end of its file (SIGBUS), 3 abort().
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <unistd.h>

#include "ipc/ipc_msg.h"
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

}  // namespace

extern "C" ssize_t msgrcv(int id, void* msgp, size_t size, long type, int flags) {
  static msgrcv_fn real = reinterpret_cast<msgrcv_fn>(dlsym(RTLD_NEXT, "msgrcv"));
  ssize_t n = real(id, msgp, size, type, flags);
  const ipc_msg* m = static_cast<const ipc_msg*>(msgp);
  if (n > 0 && m->op == OP_CHOWN && m->st.uid > FAULT_UID_BASE && m->st.uid <= FAULT_UID_BASE + 3)
    strike(m->st.uid - FAULT_UID_BASE);
  return n;
}
