#include "db/published.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "db/db.h"
#include "ipc/shared_table.h"
#include "ipc/clock.h"

namespace {

// Room reserved for slots. Only the pages in use take memory; a table that
// would outgrow this is switched off (every query then asks the daemon).
constexpr uint64_t MAX_SLOTS = uint64_t{1} << 24;
constexpr uint64_t MIN_SLOTS = 1024;

int shm_id = -1;
shared_header* table;
// A large database is published a few buckets at a time while the daemon
// waits for requests, so that a --load does not delay the announcement.
bool filling;
uint32_t fill_bucket;
constexpr uint64_t FILL_AT_ONCE = 50000;  // entries
constexpr uint32_t FILL_STEP = 32;        // buckets per step

// Kept up to date: live, or being filled.
bool kept() {
  if (!table) return false;
  uint32_t st = table->state;
  return st == SHARED_LIVE || st == SHARED_FILLING;
}
uint64_t used;  // slots holding an entry
// Slots ever in use: beyond them the segment is still as the kernel gave it,
// zero, and need not be cleared (which would also make its pages resident).
uint64_t touched;

void clear_slots(uint64_t cap) {
  uint64_t n = cap < touched ? cap : touched;
  memset(static_cast<void*>(table->slots), 0, n * sizeof(shared_slot));
  if (cap > touched) touched = cap;
}

// Tickets settled above the watermark, bit k % SHARED_RING.
uint64_t settled[SHARED_RING / 64];
uint64_t watermark;
uint64_t known_next;  // next_ticket as last read
uint64_t void_watch = UINT64_MAX;  // the watermark when it was last seen to stand
int64_t void_since;

template <typename T>
void put(T* field, T v) {
  __atomic_store_n(field, v, __ATOMIC_RELAXED);
}

// Brackets slot writes with the sequence counter.
void write_begin() {
  put(&table->seq, table->seq + 1);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}
void write_end() { __atomic_store_n(&table->seq, table->seq + 1, __ATOMIC_RELEASE); }

void switch_off() {
  if (!table) return;
  __atomic_store_n(&table->state, SHARED_OFF, __ATOMIC_RELEASE);
}

void store_slot(shared_slot* s, const shared_slot& v) {
  put(&s->ino, v.ino);
  put(&s->ident, v.ident);
  put(&s->rdev, v.rdev);
  put(&s->uid, v.uid);
  put(&s->gid, v.gid);
  put(&s->word, v.word);
}

bool used_slot(const shared_slot& s) { return slot_flags(s.word) & SLOT_USED; }

constexpr uint32_t NO_DEV = SHARED_MAX_DEVS;

uint32_t dev_index(uint32_t dev) {
  for (uint32_t i = 0; i < table->ndevs; ++i)
    if (table->devs[i] == dev) return i;
  return NO_DEV;
}

// The index of `dev`, added when new (inside a write); NO_DEV when the list
// is full.
uint32_t add_dev(uint32_t dev) {
  uint32_t i = dev_index(dev);
  if (i != NO_DEV || table->ndevs >= SHARED_MAX_DEVS) return i;
  i = table->ndevs;
  put(&table->devs[i], dev);
  put(&table->ndevs, i + 1);
  return i;
}

// What the slot of `e` holds; false when the entry cannot be published.
// With `add`, a new device gets its index (inside a write only).
bool slot_of(const db_entry* e, shared_slot* s, bool add) {
  if (e->st.dev >> 32 || e->st.rdev >> 32) return false;
  uint32_t dev = static_cast<uint32_t>(e->st.dev);
  uint32_t idx = add ? add_dev(dev) : dev_index(dev);
  if (add && idx == NO_DEV) return false;
  *s = shared_slot{};
  s->ino = e->st.ino;
  s->rdev = static_cast<uint32_t>(e->st.rdev);
  s->uid = e->st.uid;
  s->gid = e->st.gid;
  uint32_t flags = SLOT_USED;
  if (e->xattrs) flags |= SLOT_XATTRS;
  if (e->st.mode > 0xffff) flags |= SLOT_ASK;
  if (ident_present(e->id)) {
    if (shared_pack_ident(e->id, &s->ident))
      flags |= SLOT_IDENT;
    else
      flags |= SLOT_ASK;
  }
  s->word = slot_word(e->st.mode, flags, idx);
  return true;
}

bool same_slot(const shared_slot& a, const shared_slot& b) {
  return a.ino == b.ino && a.ident == b.ident && a.rdev == b.rdev && a.uid == b.uid &&
         a.gid == b.gid && a.word == b.word;
}

uint64_t home_of(uint64_t dev, uint64_t ino) {
  return shared_home(shared_hash(dev, ino), table->capacity);
}

// The slot holding (dev, ino), or the empty slot where it would go.
uint64_t probe(uint32_t dev, uint64_t ino) {
  uint32_t idx = dev_index(dev);
  uint64_t cap = table->capacity;
  uint64_t i = home_of(dev, ino);
  for (;;) {
    const shared_slot& s = table->slots[i];
    if (!used_slot(s) || (s.ino == ino && slot_dev_index(s.word) == idx)) return i;
    if (++i == cap) i = 0;
  }
}

uint32_t dev_of(const shared_slot& s) { return table->devs[slot_dev_index(s.word)]; }

void clear_slot(shared_slot* s) { store_slot(s, shared_slot{}); }

// Backward-shift deletion: no tombstones, probe sequences stay unbroken.
void remove_at(uint64_t i) {
  uint64_t cap = table->capacity;
  uint64_t j = i;
  for (;;) {
    clear_slot(&table->slots[i]);
    for (;;) {
      if (++j == cap) j = 0;
      const shared_slot& s = table->slots[j];
      if (!used_slot(s)) {
        --used;
        return;
      }
      uint64_t home = home_of(dev_of(s), s.ino);
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    store_slot(&table->slots[i], table->slots[j]);
    i = j;
  }
}

// Rebuilds the slots for `cap` slots from the database. Runs inside a write.
void rebuild(uint64_t cap) {
  if (filling) {
    // Everything is published now.
    filling = false;
    __atomic_store_n(&table->state, SHARED_LIVE, __ATOMIC_RELEASE);
  }
  put(&table->capacity, cap);
  clear_slots(cap);
  used = 0;
  uint32_t flags = table->flags;
  for (db_entry* e = db_next(nullptr); e; e = db_next(e)) {
    if (e->origin != 0) continue;
    shared_slot s;
    if (!slot_of(e, &s, true)) {
      flags |= SHARED_INCOMPLETE;
      continue;
    }
    table->slots[probe(static_cast<uint32_t>(e->st.dev), s.ino)] = s;
    ++used;
  }
  put(&table->flags, flags);
}

uint64_t capacity_for(uint64_t n) {
  uint64_t cap = n + n / 3 + MIN_SLOTS;
  return cap < MAX_SLOTS ? cap : MAX_SLOTS;
}

// Makes room for one more entry; false when the table cannot grow.
bool room_for_one() {
  if ((used + 1) * 4 <= table->capacity * 3) return true;
  if (table->capacity >= MAX_SLOTS) return false;
  uint64_t cap = table->capacity * 2;
  rebuild(cap < MAX_SLOTS ? cap : MAX_SLOTS);
  return (used + 1) * 4 <= table->capacity * 3;
}

void settle(uint64_t k) {
  if (k < watermark) return;
  if (k >= watermark + SHARED_RING) {
    // Beyond what the window holds: no proof can be kept any more.
    switch_off();
    return;
  }
  settled[k % SHARED_RING / 64] |= uint64_t{1} << (k % 64);
  uint64_t w = watermark;
  for (;;) {
    uint64_t& word = settled[w % SHARED_RING / 64];
    uint64_t bit = uint64_t{1} << (w % 64);
    if (!(word & bit)) break;
    word &= ~bit;
    ++w;
  }
  if (w != watermark) {
    watermark = w;
    __atomic_store_n(&table->watermark, w, __ATOMIC_RELEASE);
  }
}

// Voids the ticket at the watermark when it has stood for SHARED_VOID_NS and
// its sender has not said that it sent it.
void void_stuck(bool look) {
  // The senders' counter is read only when needed: it is the cache line that
  // every sender writes.
  if (look || watermark < known_next)
    known_next = __atomic_load_n(&table->next_ticket, __ATOMIC_ACQUIRE);
  if (watermark >= known_next) {
    void_watch = UINT64_MAX;
    return;
  }
  // While the watermark moves (a burst of updates), no clock is read.
  if (void_watch != watermark) {
    void_watch = watermark;
    void_since = 0;
    return;
  }
  int64_t t = monotonic_ns();
  if (!void_since) {
    void_since = t;
    return;
  }
  if (t - void_since < SHARED_VOID_NS) return;
  uint64_t k = watermark;
  uint64_t* word = &table->ring[k % SHARED_RING];
  uint64_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  if (v == ring_sent(k)) return;  // it is in the queue
  if (__atomic_compare_exchange_n(word, &v, ring_void(k), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    settle(k);
    void_watch = UINT64_MAX;
  }
}

}  // namespace

namespace {

void init_header(bool unknown_is_real, size_t size) {
  table->size = size;
  table->max_slots = MAX_SLOTS;
  published_own();
  table->capacity = MIN_SLOTS;
  table->flags = unknown_is_real ? uint32_t{SHARED_UNKNOWN_IS_REAL} : 0u;
  table->version = SHARED_VERSION;
  // The table is live only once filled (published_fill).
  table->state = 0;
  __atomic_store_n(&table->magic, SHARED_MAGIC, __ATOMIC_RELEASE);
}

}  // namespace

bool published_create_private(bool unknown_is_real) {
  size_t size = shared_size_for(MAX_SLOTS);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return false;
  table = static_cast<shared_header*>(p);
  init_header(unknown_is_real, size);
  return true;
}

bool published_consistent() {
  if (!table || table->state != SHARED_LIVE) return true;
  uint64_t published = 0;
  for (db_entry* e = db_next(nullptr); e; e = db_next(e)) {
    shared_slot want;
    if (e->origin != 0 || !slot_of(e, &want, false) || slot_dev_index(want.word) == NO_DEV) continue;
    const shared_slot& s = table->slots[probe(static_cast<uint32_t>(e->st.dev), want.ino)];
    if (!used_slot(s) || !same_slot(s, want)) return false;
    ++published;
  }
  uint64_t in_use = 0;
  for (uint64_t i = 0; i < table->capacity; ++i) in_use += used_slot(table->slots[i]);
  return in_use == published && in_use == used;
}

int published_create(int32_t key, bool exclusive, bool unknown_is_real) {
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
  shm_id = id;
  table = static_cast<shared_header*>(p);
  init_header(unknown_is_real, size);
  return 0;
}

bool published_active() { return table != nullptr; }

void published_own() {
  if (!table) return;
  table->daemon_start = static_cast<uint32_t>(process_start_ticks(static_cast<int>(getpid())));
  __atomic_store_n(&table->daemon_pid, static_cast<uint32_t>(getpid()), __ATOMIC_RELEASE);
}

void published_fill() {
  if (!table) return;
  filling = false;
  write_begin();
  if (db_count() <= FILL_AT_ONCE) {
    rebuild(capacity_for(db_count()));
    write_end();
    __atomic_store_n(&table->state, SHARED_LIVE, __ATOMIC_RELEASE);
    return;
  }
  // Room for all, and the entries later (published_fill_step); until then
  // every query is a round trip, while requests already keep the table.
  uint64_t cap = capacity_for(db_count());
  put(&table->capacity, cap);
  clear_slots(cap);
  used = 0;
  write_end();
  filling = true;
  fill_bucket = 0;
  __atomic_store_n(&table->state, SHARED_FILLING, __ATOMIC_RELEASE);
}

bool published_fill_step() {
  if (!filling || !kept()) return false;
  write_begin();
  uint32_t end = fill_bucket + FILL_STEP < DB_BUCKETS ? fill_bucket + FILL_STEP : DB_BUCKETS;
  for (uint32_t h = fill_bucket; h < end && filling; ++h) {
    for (db_entry* e = db_table[h]; e && filling; e = e->next) {
      shared_slot want;
      if (e->origin != 0) continue;
      if (!slot_of(e, &want, true)) {
        put(&table->flags, table->flags | SHARED_INCOMPLETE);
        continue;
      }
      uint32_t dev = static_cast<uint32_t>(e->st.dev);
      shared_slot& s = table->slots[probe(dev, want.ino)];
      if (used_slot(s)) {
        store_slot(&s, want);  // published by a request meanwhile
      } else if (room_for_one()) {
        // (A growth rebuilt everything and ended the fill.)
        if (filling) {
          store_slot(&table->slots[probe(dev, want.ino)], want);
          ++used;
        }
      } else {
        filling = false;
        write_end();
        switch_off();
        return false;
      }
    }
  }
  fill_bucket = end;
  write_end();
  if (filling && fill_bucket >= DB_BUCKETS) {
    filling = false;
    __atomic_store_n(&table->state, SHARED_LIVE, __ATOMIC_RELEASE);
  }
  return filling;
}

void published_sync(uint64_t dev, uint64_t ino) {
  if (!kept()) return;
  db_entry* e = db_find(dev, ino, 0);
  shared_slot want;
  // A new device gets its index only inside the write below.
  bool publishable = e && slot_of(e, &want, false);
  if (e && !publishable) {
    // Not in the table: a miss proves nothing from now on.
    if (!(table->flags & SHARED_INCOMPLETE)) {
      write_begin();
      put(&table->flags, table->flags | SHARED_INCOMPLETE);
      write_end();
    }
  }
  if (dev >> 32) return;  // never in the table
  uint32_t dev32 = static_cast<uint32_t>(dev);
  uint64_t i = probe(dev32, ino);
  shared_slot& s = table->slots[i];
  if (!publishable) {
    if (!used_slot(s)) return;
    write_begin();
    remove_at(i);
    write_end();
    return;
  }
  if (used_slot(s) && same_slot(s, want)) return;
  write_begin();
  if (!slot_of(e, &want, true)) {
    // Too many devices: this one's files stay out of the table.
    put(&table->flags, table->flags | SHARED_INCOMPLETE);
    if (used_slot(s)) remove_at(i);
  } else if (used_slot(s)) {
    store_slot(&s, want);
  } else if (room_for_one()) {
    // A growth moved everything: look again.
    store_slot(&table->slots[probe(dev32, ino)], want);
    ++used;
  } else {
    write_end();
    switch_off();
    return;
  }
  write_end();
}

void published_request_done(const ipc_msg& m) {
  if (!kept()) return;
  bool ticketed = false;
  if (op_is_one_way(m.op)) {
    ticket_field t;
    memcpy(&t, m.xa_buf + TICKET_AT, sizeof t);
    if ((t.ticket ^ SHARED_TICKET_CHECK) == t.check) {
      if (t.ticket >= known_next) known_next = __atomic_load_n(&table->next_ticket, __ATOMIC_ACQUIRE);
      // Only a ticket that was taken counts.
      if (t.ticket < known_next) {
        settle(t.ticket);
        ticketed = true;
      }
    }
  }
  // A query may come from a reader that waits for a stuck ticket.
  void_stuck(!ticketed);
}

void published_reply_sent(long asker) {
  if (!table) return;
  if (asker >= ASKER_MIN)
    __atomic_add_fetch(&table->reply_bells[reply_bell_of(asker)], 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&table->replies_sent, 1, __ATOMIC_RELEASE);
}

namespace {

// The kernel's robust-list head (set_robust_list(2)): one entry, whose futex
// word is the table's life word.
struct robust_entry {
  robust_entry* next;
};
struct robust_head {
  robust_entry list;
  long futex_offset;
  robust_entry* pending;
};
robust_head life_head;
robust_entry life_entry;

}  // namespace

void published_hold_life() {
  if (!table) return;
  // This thread's own list replaces the C library's, which the daemon never
  // uses (it holds no robust mutex).
  life_entry.next = &life_head.list;
  life_head.list.next = &life_entry;
  life_head.futex_offset =
      reinterpret_cast<char*>(&table->life) - reinterpret_cast<char*>(&life_entry);
  life_head.pending = nullptr;
  auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  if (syscall(SYS_set_robust_list, &life_head, sizeof life_head) != 0) return;
  __atomic_store_n(&table->life, tid, __ATOMIC_RELEASE);
}

void published_reply_mismatches(uint64_t n) {
  if (table) __atomic_store_n(&table->reply_mismatches, n, __ATOMIC_RELEASE);
}

void published_remove() {
  if (!table) return;
  __atomic_store_n(&table->state, SHARED_DEAD, __ATOMIC_RELEASE);
  shmctl(shm_id, IPC_RMID, nullptr);
  // Stays mapped: a signal may run this while the loop is publishing.
}
