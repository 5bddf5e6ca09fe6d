// SPDX-License-Identifier: GPL-2.0-or-later
// The read table's segment: its creation (or a private copy for tests), its
// header, the daemon that owns it and the life word the kernel releases when
// that daemon ends, and its removal.
#include "db/published.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "db/published_internal.h"
#include "ipc/shared_table.h"

using namespace published_internal;

namespace {

void init_header(published& pub, bool unknown_is_real, size_t size) {
  pub.table->size = size;
  pub.table->max_slots = MAX_SLOTS;
  published_own(pub);
  pub.table->capacity = MIN_SLOTS;
  pub.table->flags = unknown_is_real ? uint32_t{SHARED_UNKNOWN_IS_REAL} : 0u;
  pub.table->version = SHARED_VERSION;
  // The table is live only once filled (published_fill).
  pub.table->state = 0;
  bodies_offer_at_start(pub);
  __atomic_store_n(&pub.table->magic, SHARED_MAGIC, __ATOMIC_RELEASE);
}

}  // namespace

bool published_create_private(published& pub, bool unknown_is_real) {
  size_t size = shared_size_for(MAX_SLOTS);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return false;
  pub.table = static_cast<shared_header*>(p);
  init_header(pub, unknown_is_real, size);
  return true;
}

int published_create(published& pub, int32_t key, bool exclusive, bool unknown_is_real) {
  int32_t k = shared_key_of(key);
  if (k == IPC_PRIVATE) return EINVAL;
  size_t size = shared_size_for(MAX_SLOTS);
  int flags = IPC_CREAT | IPC_EXCL | SHM_NORESERVE | 0600;
  int id = shmget(k, size, flags);
  if (id < 0 && errno == EEXIST && !exclusive) {
    // Left by an earlier daemon of this key: make sure no client goes on
    // trusting it, then start afresh. Not ours: run without a table.
    int old = shmget(k, 0, 0);
    shmid_ds ds;
    if (old < 0 || shmctl(old, IPC_STAT, &ds) < 0) return errno;
    if (ds.shm_perm.cuid != geteuid() || ds.shm_perm.uid != geteuid()) return EACCES;
    void* p = shmat(old, nullptr, 0);
    if (p != reinterpret_cast<void*>(-1)) {
      shared_header* h = static_cast<shared_header*>(p);
      if (ds.shm_segsz >= sizeof(shared_header) && h->magic == SHARED_MAGIC)
        __atomic_store_n(&h->state, SHARED_DEAD, __ATOMIC_RELEASE);
      shmdt(p);
    }
    shmctl(old, IPC_RMID, nullptr);
    id = shmget(k, size, flags);
  }
  if (id < 0) return errno;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    int e = errno;
    shmctl(id, IPC_RMID, nullptr);
    return e;
  }
  pub.shm_id = id;
  pub.table = static_cast<shared_header*>(p);
  init_header(pub, unknown_is_real, size);
  return 0;
}

void published_own(published& pub) {
  if (!pub.table) return;
  pub.table->daemon_start = static_cast<uint32_t>(process_start_ticks(static_cast<int>(getpid())));
  __atomic_store_n(&pub.table->daemon_pid, static_cast<uint32_t>(getpid()), __ATOMIC_RELEASE);
}

void published_hold_life(published& pub) {
  if (!pub.table) return;
  // This thread's own list replaces the C library's, which the daemon never
  // uses (it holds no robust mutex).
  pub.life_entry.next = &pub.life_head.list;
  pub.life_head.list.next = &pub.life_entry;
  pub.life_head.futex_offset =
      reinterpret_cast<char*>(&pub.table->life) - reinterpret_cast<char*>(&pub.life_entry);
  pub.life_head.pending = nullptr;
  auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  if (syscall(SYS_set_robust_list, &pub.life_head, sizeof pub.life_head) != 0) return;
  __atomic_store_n(&pub.table->life, tid, __ATOMIC_RELEASE);
}

void published_remove(published& pub) {
  if (!pub.table) return;
  __atomic_store_n(&pub.table->state, SHARED_DEAD, __ATOMIC_RELEASE);
  shmctl(pub.shm_id, IPC_RMID, nullptr);
  // Stays mapped: a signal may run this while the loop is publishing.
}
