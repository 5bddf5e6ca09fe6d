// SPDX-License-Identifier: GPL-2.0-or-later
// The asker of each thread: the mtype its round trips' replies carry, drawn
// anew in every child, and the serials that tell a late reply from a current one.
#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "client/internal.h"
#include "ipc/clock.h"
#include "ipc/mix.h"

namespace {

// ---- who asks
//
// Every thread that makes round trips has an asker of its own (see
// ipc/ipc_msg.h). A fork child must not keep its parent's: the process's
// generation lives in a page that the kernel wipes in every child made
// without shared memory (MADV_WIPEONFORK), whether or not the C library's
// fork handlers ran, and a thread whose generation is not the process's
// draws a new asker. A vfork child shares the memory and the thread's asker
// with its parent, which waits meanwhile; its serials go on from the
// parent's, so a reply left behind by a vfork child that died in its call
// is told from the parent's own by the serial.
struct asker_page {
  uint64_t generation;
  long pid;  // this process's id once asked for (0: not yet)
};
asker_page* process_page;
asker_page fallback_page;  // where the page cannot be had: reset by a fork handler
int fallback_atfork;

__thread long thread_asker __attribute__((tls_model("initial-exec")));
__thread uint64_t thread_generation __attribute__((tls_model("initial-exec")));
__thread uint32_t thread_serial __attribute__((tls_model("initial-exec")));

uint64_t draw64() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v) && v) return v;
  // No entropy yet (early boot): the clock, the thread and an address.
  v = static_cast<uint64_t>(monotonic_ns()) ^ static_cast<uint64_t>(syscall(SYS_gettid)) << 40 ^
      reinterpret_cast<uintptr_t>(&v);
  return mix64(v) | 1;
}

void fallback_child() {
  fallback_page.generation = 0;
  fallback_page.pid = 0;
}

asker_page* page() {
  asker_page* p = __atomic_load_n(&process_page, __ATOMIC_ACQUIRE);
  if (p) return p;
  void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  asker_page* fresh = nullptr;
  if (m != MAP_FAILED) {
    if (madvise(m, 4096, MADV_WIPEONFORK) == 0) {
      fresh = static_cast<asker_page*>(m);
    } else {
      munmap(m, 4096);
    }
  }
  if (!fresh) {
    if (!__atomic_exchange_n(&fallback_atfork, 1, __ATOMIC_ACQ_REL))
      pthread_atfork(nullptr, nullptr, fallback_child);
    fresh = &fallback_page;
  }
  asker_page* expected = nullptr;
  if (!__atomic_compare_exchange_n(&process_page, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    if (fresh != &fallback_page) munmap(fresh, 4096);
    return expected;
  }
  return fresh;
}

}  // namespace

long client_asker() {
  asker_page* p = page();
  uint64_t g = __atomic_load_n(&p->generation, __ATOMIC_ACQUIRE);
  if (!g) {
    uint64_t fresh = draw64();
    if (!__atomic_compare_exchange_n(&p->generation, &g, fresh, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
      fresh = g;
    g = fresh;
  }
  if (thread_generation != g || thread_asker < ASKER_MIN) {
    long a = static_cast<long>(draw64() & 0x7fffffffffffffffull);
    if (a < ASKER_MIN) a += ASKER_MIN;
    thread_asker = a;
    thread_generation = g;
  }
  return thread_asker;
}

uint32_t client_next_serial() { return ++thread_serial; }

long client_pid() {
  asker_page* p = page();
  long v = __atomic_load_n(&p->pid, __ATOMIC_RELAXED);
  if (v) return v;
  v = syscall(SYS_getpid);
  __atomic_store_n(&p->pid, v, __ATOMIC_RELAXED);
  return v;
}

void client_stamp(ipc_msg* m) {
  m->opaque[0] = static_cast<uint32_t>(client_asker());
  m->opaque[1] = client_next_serial();
}

