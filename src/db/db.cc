#include "db/db.h"

#include <stdlib.h>
#include <string.h>

#include "settings/settings.h"
#include "db/xattr.h"
#include "ipc/mix.h"
#include "settings/trace.h"

db_entry* db_table[DB_BUCKETS];

namespace {

db_entry* db_tail[DB_BUCKETS];

// The index: open addressing with linear probing over a power-of-two array,
// keyed by (dev, ino, origin). The chains stay the record of order; the index
// only answers "where is this key". Each slot holds an entry pointer with the
// top 16 bits of the key's hash in the pointer's unused high bits, so that a
// probe touches an entry only when its tag matches.
uint64_t* index_slots;
uint64_t index_mask;  // capacity - 1
uint64_t index_used;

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
uint64_t index_probe(uint64_t hash, uint64_t dev, uint64_t ino, uint32_t origin) {
  uint64_t tag = hash >> TAG_SHIFT;
  uint64_t i = hash & index_mask;
  for (;;) {
    uint64_t slot = index_slots[i];
    if (!slot) return i;
    if (slot >> TAG_SHIFT == tag && same_key(slot_entry(slot), dev, ino, origin)) return i;
    i = (i + 1) & index_mask;
  }
}

uint64_t entry_hash(const db_entry* e) { return key_hash(e->st.dev, e->st.ino, e->origin); }

// Makes room for `n` keys; false when memory ran out.
bool index_grow_for(uint64_t n) {
  uint64_t cap = index_slots ? index_mask + 1 : 0;
  if (n * 10 <= cap * 7) return true;
  uint64_t new_cap = cap ? cap * 2 : 1024;
  while (n * 10 > new_cap * 7) new_cap *= 2;
  uint64_t* slots = static_cast<uint64_t*>(calloc(new_cap, sizeof *slots));
  if (!slots) return false;
  uint64_t* old = index_slots;
  index_slots = slots;
  index_mask = new_cap - 1;
  for (uint64_t i = 0; i < cap; ++i) {
    if (!old[i]) continue;
    // Keys are distinct, so a free slot is all we need to find.
    uint64_t hash = entry_hash(slot_entry(old[i]));
    uint64_t j = hash & index_mask;
    while (index_slots[j]) j = (j + 1) & index_mask;
    index_slots[j] = old[i];
  }
  free(old);
  return true;
}

bool index_reserve() { return index_grow_for(index_used + 1); }

// Backward-shift deletion keeps every probe sequence unbroken without
// tombstones.
void index_remove(const db_entry* e) {
  uint64_t i = index_probe(entry_hash(e), e->st.dev, e->st.ino, e->origin);
  if (slot_entry(index_slots[i]) != e) return;
  uint64_t j = i;
  for (;;) {
    index_slots[i] = 0;
    for (;;) {
      j = (j + 1) & index_mask;
      uint64_t slot = index_slots[j];
      if (!slot) {
        --index_used;
        return;
      }
      uint64_t home = entry_hash(slot_entry(slot)) & index_mask;
      // The entry may move to i when its home does not lie cyclically in (i, j].
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    index_slots[i] = index_slots[j];
    i = j;
  }
}

}  // namespace

uint32_t db_hash(uint64_t dev, uint64_t ino) {
  return static_cast<uint32_t>((dev * 8328u + ino) % DB_BUCKETS);
}

void db_clear() {
  memset(db_table, 0, sizeof db_table);
  memset(db_tail, 0, sizeof db_tail);
  free(index_slots);
  index_slots = nullptr;
  index_mask = 0;
  index_used = 0;
}

db_entry* db_find(uint64_t dev, uint64_t ino, uint32_t origin) {
  if (!index_slots) return nullptr;
  return slot_entry(index_slots[index_probe(key_hash(dev, ino, origin), dev, ino, origin)]);
}

namespace {

// Links a new entry for a key that is not in the table, at index slot `i`
// (found with room reserved). Null when memory ran out.
db_entry* link_new(const stat_rec& st, uint32_t origin, uint64_t hash, uint64_t i) {
  db_entry* e = static_cast<db_entry*>(calloc(1, sizeof *e));
  if (!e) return nullptr;
  e->st = st;
  e->origin = origin;
  // Linked only once filled, so that no walk meets a half-made entry.
  uint32_t h = db_hash(st.dev, st.ino);
  e->prev = db_tail[h];
  if (db_tail[h])
    db_tail[h]->next = e;
  else
    db_table[h] = e;
  db_tail[h] = e;
  index_slots[i] = make_slot(e, hash);
  ++index_used;
  return e;
}

}  // namespace

db_entry* db_insert(const stat_rec& st, uint32_t origin) {
  if (!index_reserve()) return nullptr;
  uint64_t hash = key_hash(st.dev, st.ino, origin);
  uint64_t i = index_probe(hash, st.dev, st.ino, origin);
  if (db_entry* e = slot_entry(index_slots[i])) {
    xattr_list_free(e);
    e->st = st;
    e->id = file_ident{};
    e->flags = 0;
    return e;
  }
  return link_new(st, origin, hash, i);
}

db_entry* insert_or_overwrite(const stat_rec& st, uint32_t origin) {
  // One probe finds the entry or the place for a new one; only growing the
  // index moves that place.
  uint64_t hash = key_hash(st.dev, st.ino, origin);
  uint64_t i = 0;
  if (index_slots) {
    i = index_probe(hash, st.dev, st.ino, origin);
    if (db_entry* e = slot_entry(index_slots[i])) {
      e->st = st;
      e->flags &= ~DB_ORPHAN;
      return e;
    }
  }
  if (debug) trace_stat("TARNWICK: insert_or_overwrite unknown stat:\n", st);
  uint64_t* before = index_slots;
  if (!index_reserve()) return nullptr;
  if (index_slots != before) i = index_probe(hash, st.dev, st.ino, origin);
  return link_new(st, origin, hash, i);
}

void db_erase(db_entry* e) {
  uint32_t h = db_hash(e->st.dev, e->st.ino);
  index_remove(e);
  if (e->prev)
    e->prev->next = e->next;
  else
    db_table[h] = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    db_tail[h] = e->prev;
  xattr_list_free(e);
  free(e);
}

namespace {

// The orphans in the order they were made, as keys: an entry may have been
// erased or given to a new file since.
struct orphan_key {
  uint64_t dev, ino;
  uint32_t origin;
  file_ident id;
};
orphan_key* orphans;
uint32_t orphans_next;

}  // namespace

void db_orphan(db_entry* e) {
  if (!orphans) {
    orphans = static_cast<orphan_key*>(calloc(DB_ORPHANS_KEPT, sizeof *orphans));
    if (!orphans) {
      db_erase(e);  // no room to keep it bounded: forget it as before
      return;
    }
  }
  orphan_key& k = orphans[orphans_next % DB_ORPHANS_KEPT];
  if (orphans_next >= DB_ORPHANS_KEPT) {
    db_entry* old = db_find(k.dev, k.ino, k.origin);
    if (old && (old->flags & DB_ORPHAN) && ident_equal(old->id, k.id)) db_erase(old);
  }
  k = orphan_key{e->st.dev, e->st.ino, e->origin, e->id};
  ++orphans_next;
  e->flags |= DB_ORPHAN;
}

db_entry* db_next(const db_entry* e) {
  uint32_t h = 0;
  if (e) {
    if (e->next) return e->next;
    h = db_hash(e->st.dev, e->st.ino) + 1;
  }
  for (; h < DB_BUCKETS; ++h) {
    if (db_table[h]) return db_table[h];
  }
  return nullptr;
}

bool db_reserve(uint64_t n) { return index_grow_for(n); }

uint64_t db_count() { return index_used; }
