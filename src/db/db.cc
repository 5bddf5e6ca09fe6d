// SPDX-License-Identifier: GPL-2.0-or-later
// The table of entries: buckets in save order, the index beside them, and
// the entries' memory in blocks.
#include "db/db.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "db/xattr.h"
#include "ipc/mix.h"
#include "settings/trace.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_ASAN 1
#endif
#endif
#ifndef TARN_ASAN
#define TARN_ASAN 0
#endif
#if TARN_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The index: open addressing with linear probing over a power-of-two array,
// keyed by (dev, ino, origin). The chains stay the record of order; the index
// only answers "where is this key". Each slot holds an entry pointer with the
// top 16 bits of the key's hash in the pointer's unused high bits, so that a
// probe touches an entry only when its tag matches.
constexpr int TAG_SHIFT = 48;
constexpr uint64_t PTR_MASK = (uint64_t{1} << TAG_SHIFT) - 1;

uint64_t key_hash(uint64_t dev, uint64_t ino, uint32_t origin) {
  return mix64(dev * 0x9e3779b97f4a7c15ull ^ (ino + origin * 0xc2b2ae3d27d4eb4full));
}

db_entry* slot_entry(uint64_t slot) { return reinterpret_cast<db_entry*>(slot & PTR_MASK); }

uint64_t make_slot(const db_entry* e, uint64_t hash) {
  return reinterpret_cast<uint64_t>(e) | (hash >> TAG_SHIFT << TAG_SHIFT);
}

bool same_key(const db_entry* e, uint64_t dev, uint64_t ino, uint32_t origin) {
  return e->st.dev == dev && e->st.ino == ino && e->origin == origin;
}

// The slot holding the key, or the empty slot where it would go.
uint64_t index_probe(const db& t, uint64_t hash, uint64_t dev, uint64_t ino, uint32_t origin) {
  uint64_t tag = hash >> TAG_SHIFT;
  uint64_t i = hash & t.index_mask;
  for (;;) {
    uint64_t slot = t.index_slots[i];
    if (!slot) return i;
    if (slot >> TAG_SHIFT == tag && same_key(slot_entry(slot), dev, ino, origin)) return i;
    i = (i + 1) & t.index_mask;
  }
}

uint64_t entry_hash(const db_entry* e) { return key_hash(e->st.dev, e->st.ino, e->origin); }

// Makes room for `n` keys; false when memory ran out.
bool index_grow_for(db& t, uint64_t n) {
  uint64_t cap = t.index_slots ? t.index_mask + 1 : 0;
  if (n * 10 <= cap * 7) return true;
  uint64_t new_cap = cap ? cap * 2 : 1024;
  while (n * 10 > new_cap * 7) new_cap *= 2;
  uint64_t* slots = static_cast<uint64_t*>(calloc(new_cap, sizeof *slots));
  if (!slots) return false;
  uint64_t* old = t.index_slots;
  t.index_slots = slots;
  t.index_mask = new_cap - 1;
  for (uint64_t i = 0; i < cap; ++i) {
    if (!old[i]) continue;
    // Keys are distinct, so a free slot is all we need to find.
    uint64_t hash = entry_hash(slot_entry(old[i]));
    uint64_t j = hash & t.index_mask;
    while (t.index_slots[j]) j = (j + 1) & t.index_mask;
    t.index_slots[j] = old[i];
  }
  free(old);
  return true;
}

bool index_reserve(db& t) { return index_grow_for(t, t.index_used + 1); }

// Backward-shift deletion keeps every probe sequence unbroken without
// tombstones.
void index_remove(db& t, const db_entry* e) {
  uint64_t i = index_probe(t, entry_hash(e), e->st.dev, e->st.ino, e->origin);
  if (slot_entry(t.index_slots[i]) != e) return;
  uint64_t j = i;
  for (;;) {
    t.index_slots[i] = 0;
    for (;;) {
      j = (j + 1) & t.index_mask;
      uint64_t slot = t.index_slots[j];
      if (!slot) {
        --t.index_used;
        return;
      }
      uint64_t home = entry_hash(slot_entry(slot)) & t.index_mask;
      // The entry may move to i when its home does not lie cyclically in (i, j].
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    t.index_slots[i] = t.index_slots[j];
    i = j;
  }
}

}  // namespace

uint32_t db_hash(uint64_t dev, uint64_t ino) {
  return static_cast<uint32_t>((dev * 8328u + ino) % DB_BUCKETS);
}

void db_clear(db& t) {
  memset(t.buckets, 0, sizeof t.buckets);
  memset(t.tails, 0, sizeof t.tails);
  free(t.index_slots);
  t.index_slots = nullptr;
  t.index_mask = 0;
  t.index_used = 0;
}

namespace {

// Every way to an entry that may then change goes through here.
inline void note_use(db& t) {
  if (__builtin_expect(t.before_next_use != nullptr, 0)) {
    db_use_fn fn = t.before_next_use;
    t.before_next_use = nullptr;
    fn(t, t.before_next_use_ctx);
  }
}

}  // namespace

void db_call_before_next_use(db& t, db_use_fn fn, void* ctx) {
  t.before_next_use = fn;
  t.before_next_use_ctx = ctx;
}

db_entry* db_find(db& t, uint64_t dev, uint64_t ino, uint32_t origin) {
  note_use(t);
  if (!t.index_slots) return nullptr;
  return slot_entry(t.index_slots[index_probe(t, key_hash(dev, ino, origin), dev, ino, origin)]);
}

namespace {

// Entries come from blocks of many, not one allocation each: no allocator
// header per entry, and a loaded database lies in memory in walk order, so
// that the walks of a save go through it front to back. Erased entries wait
// on a free list for the next insertion; nothing goes back to the system.
constexpr size_t POOL_BLOCK = 1024;

#if TARN_ASAN
// An erased entry stays off limits until it is handed out again, all but
// its link in the free list, where the leak checker must still see it.
static_assert(offsetof(db_entry, next) == 0 && sizeof(db_entry*) == 8);
void pool_poison(db_entry* e) { ASAN_POISON_MEMORY_REGION(&e->st, sizeof *e - sizeof e->next); }
void pool_unpoison(db_entry* e) { ASAN_UNPOISON_MEMORY_REGION(&e->st, sizeof *e - sizeof e->next); }
#else
void pool_poison(db_entry*) {}
void pool_unpoison(db_entry*) {}
#endif

// A block of a large load is mapped on its own and asks for huge pages: a
// million entries would otherwise cost some twenty thousand page faults,
// more than the rest of their load.
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t MAPPED_BLOCK = HUGE_PAGE / 2;

db_entry* new_block(size_t n) {
  size_t bytes = n * sizeof(db_entry);
  if (bytes < MAPPED_BLOCK) return static_cast<db_entry*>(calloc(n, sizeof(db_entry)));
  // Whole huge pages, from the first boundary; the slack before it is never
  // touched.
  size_t pages = (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  void* map = mmap(nullptr, pages + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  uintptr_t at = (reinterpret_cast<uintptr_t>(map) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  madvise(reinterpret_cast<void*>(at), pages, MADV_HUGEPAGE);
  return reinterpret_cast<db_entry*>(at);
}

// Makes the next `n` new entries (beyond the free list) one block.
bool pool_reserve(db& t, size_t n) {
  if (t.pool_left >= n) return true;
  db_entry* block = new_block(n);
  if (!block) return false;
  // The rest of the old block is not lost: it is handed out first.
  for (; t.pool_left; --t.pool_left) {
    db_entry* e = t.pool_next++;
    e->next = t.pool_free;
    t.pool_free = e;
    pool_poison(e);
  }
  t.pool_next = block;
  t.pool_left = n;
  return true;
}

// A zero-filled entry, or null when memory ran out.
db_entry* entry_new(db& t) {
  if (db_entry* e = t.pool_free) {
    pool_unpoison(e);
    t.pool_free = e->next;
    memset(static_cast<void*>(e), 0, sizeof *e);
    return e;
  }
  if (!t.pool_left && !pool_reserve(t, POOL_BLOCK)) return nullptr;
  --t.pool_left;
  return t.pool_next++;
}

void entry_release(db& t, db_entry* e) {
  e->next = t.pool_free;
  t.pool_free = e;
  pool_poison(e);
}

// Links a new entry for a key that is not in the table, at index slot `i`
// (found with room reserved). Null when memory ran out.
db_entry* link_new(db& t, const stat_rec& st, uint32_t origin, uint64_t hash, uint64_t i) {
  db_entry* e = entry_new(t);
  if (!e) return nullptr;
  e->st = st;
  e->origin = origin;
  // Linked only once filled, so that no walk meets a half-made entry.
  uint32_t h = db_hash(st.dev, st.ino);
  e->prev = t.tails[h];
  if (t.tails[h])
    t.tails[h]->next = e;
  else
    t.buckets[h] = e;
  t.tails[h] = e;
  t.index_slots[i] = make_slot(e, hash);
  ++t.index_used;
  return e;
}

// An entry that a new record of its key takes over: nothing of the old
// file's stays.
void reuse_entry(db_entry* e, const stat_rec& st) {
  xattr_list_free(e);
  e->st = st;
  e->id = file_ident{};
  e->flags = 0;
}

}  // namespace

db_entry* db_insert(db& t, const stat_rec& st, uint32_t origin) {
  note_use(t);
  if (!index_reserve(t)) return nullptr;
  uint64_t hash = key_hash(st.dev, st.ino, origin);
  uint64_t i = index_probe(t, hash, st.dev, st.ino, origin);
  if (db_entry* e = slot_entry(t.index_slots[i])) {
    reuse_entry(e, st);
    return e;
  }
  return link_new(t, st, origin, hash, i);
}

bool db_insert_all(db& t, const stat_rec* recs, size_t n, uint32_t origin) {
  note_use(t);
  if (!n) return true;
  if (!index_grow_for(t, t.index_used + n) || !pool_reserve(t, n)) return false;
  // The walk order is bucket by bucket and, within one, the order of first
  // insertion. Inserting bucket by bucket (in input order within each) gives
  // the very chains that inserting in input order gives, and makes the new
  // entries lie in memory as a walk goes. A save file is in that order
  // already; anything else is sorted first (by counting, which keeps order).
  uint32_t* order = nullptr;
  bool sorted = true;
  for (size_t k = 0, last = 0; k < n && sorted; ++k) {
    uint32_t h = db_hash(recs[k].dev, recs[k].ino);
    sorted = h >= last;
    last = h;
  }
  uint32_t* start = nullptr;
  if (!sorted && n <= UINT32_MAX) {
    order = static_cast<uint32_t*>(malloc(n * sizeof *order));
    start = static_cast<uint32_t*>(calloc(DB_BUCKETS + 1, sizeof *start));
  }
  if (order && start) {
    for (size_t k = 0; k < n; ++k) ++start[db_hash(recs[k].dev, recs[k].ino) + 1];
    for (uint32_t b = 0; b < DB_BUCKETS; ++b) start[b + 1] += start[b];
    for (size_t k = 0; k < n; ++k) order[start[db_hash(recs[k].dev, recs[k].ino)]++] = static_cast<uint32_t>(k);
  } else {
    free(order);  // without room to sort, input order gives the same table
    order = nullptr;
  }
  free(start);
  // Each insertion probes one random slot of the index: fetch the slot of a
  // later record while this one is inserted.
  constexpr size_t AHEAD = 8;
  auto rec = [&](size_t k) -> const stat_rec& { return recs[order ? order[k] : k]; };
  for (size_t k = 0; k < n; ++k) {
    if (k + AHEAD < n) {
      const stat_rec& a = rec(k + AHEAD);
      __builtin_prefetch(&t.index_slots[key_hash(a.dev, a.ino, origin) & t.index_mask]);
      if (order && k + 2 * AHEAD < n) __builtin_prefetch(&rec(k + 2 * AHEAD));
    }
    const stat_rec& st = rec(k);
    uint64_t hash = key_hash(st.dev, st.ino, origin);
    uint64_t i = index_probe(t, hash, st.dev, st.ino, origin);
    if (db_entry* e = slot_entry(t.index_slots[i])) {
      // As db_insert: the later record, in the first one's place.
      reuse_entry(e, st);
      continue;
    }
    link_new(t, st, origin, hash, i);  // cannot fail: room was reserved
  }
  free(order);
  return true;
}

db_entry* insert_or_overwrite(db& t, const stat_rec& st, uint32_t origin, bool trace) {
  note_use(t);
  // One probe finds the entry or the place for a new one; only growing the
  // index moves that place.
  uint64_t hash = key_hash(st.dev, st.ino, origin);
  uint64_t i = 0;
  if (t.index_slots) {
    i = index_probe(t, hash, st.dev, st.ino, origin);
    if (db_entry* e = slot_entry(t.index_slots[i])) {
      e->st = st;
      e->flags &= ~DB_ORPHAN;
      return e;
    }
  }
  if (trace) trace_stat("TARNWICK: insert_or_overwrite unknown stat:\n", st);
  uint64_t* before = t.index_slots;
  if (!index_reserve(t)) return nullptr;
  if (t.index_slots != before) i = index_probe(t, hash, st.dev, st.ino, origin);
  return link_new(t, st, origin, hash, i);
}

void db_erase(db& t, db_entry* e) {
  note_use(t);
  uint32_t h = db_hash(e->st.dev, e->st.ino);
  index_remove(t, e);
  if (e->prev)
    e->prev->next = e->next;
  else
    t.buckets[h] = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    t.tails[h] = e->prev;
  xattr_list_free(e);
  entry_release(t, e);
}

// The orphans in the order they were made, as keys: an entry may have been
// erased or given to a new file since.
struct db_orphan_key {
  uint64_t dev, ino;
  uint32_t origin;
  file_ident id;
};

void db_orphan(db& t, db_entry* e) {
  note_use(t);
  if (!t.orphans) {
    t.orphans = static_cast<db_orphan_key*>(calloc(DB_ORPHANS_KEPT, sizeof *t.orphans));
    if (!t.orphans) {
      db_erase(t, e);  // no room to keep it bounded: forget it as before
      return;
    }
  }
  db_orphan_key& k = t.orphans[t.orphans_next % DB_ORPHANS_KEPT];
  if (t.orphans_next >= DB_ORPHANS_KEPT) {
    db_entry* old = db_find(t, k.dev, k.ino, k.origin);
    if (old && (old->flags & DB_ORPHAN) && ident_equal(old->id, k.id)) db_erase(t, old);
  }
  k = db_orphan_key{e->st.dev, e->st.ino, e->origin, e->id};
  ++t.orphans_next;
  e->flags |= DB_ORPHAN;
}

db_entry* db_next(const db& t, const db_entry* e) {
  uint32_t h = 0;
  if (e) {
    if (e->next) return e->next;
    h = db_hash(e->st.dev, e->st.ino) + 1;
  }
  for (; h < DB_BUCKETS; ++h) {
    if (t.buckets[h]) return t.buckets[h];
  }
  return nullptr;
}

bool db_reserve(db& t, uint64_t n) {
  return index_grow_for(t, n) && (n <= t.index_used || pool_reserve(t, static_cast<size_t>(n - t.index_used)));
}

uint64_t db_count(const db& t) { return t.index_used; }
