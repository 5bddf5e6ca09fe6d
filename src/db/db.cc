#include "db/db.h"

#include <stdlib.h>
#include <string.h>

#include "daemon/daemon.h"
#include "db/xattr.h"
#include "ipc/trace.h"

db_entry* db_table[DB_BUCKETS];

namespace {

db_entry* db_tail[DB_BUCKETS];

// The index: open addressing with linear probing over a power-of-two array of
// entry pointers, keyed by (dev, ino, origin). The chains stay the record of
// order; the index only answers "where is this key".
db_entry** index_slots;
uint64_t index_mask;  // capacity - 1; capacity 0 while nothing is indexed
uint64_t index_used;

uint64_t key_hash(uint64_t dev, uint64_t ino, uint32_t origin) {
  uint64_t x = dev * 0x9e3779b97f4a7c15ull ^ (ino + origin * 0xc2b2ae3d27d4eb4full);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 29;
  return x;
}

bool same_key(const db_entry* e, uint64_t dev, uint64_t ino, uint32_t origin) {
  return e->st.dev == dev && e->st.ino == ino && e->origin == origin;
}

uint64_t index_probe(uint64_t dev, uint64_t ino, uint32_t origin) {
  uint64_t i = key_hash(dev, ino, origin) & index_mask;
  for (;;) {
    db_entry* e = index_slots[i];
    if (!e || same_key(e, dev, ino, origin)) return i;
    i = (i + 1) & index_mask;
  }
}

// Makes room for one more key; false when memory ran out.
bool index_reserve() {
  uint64_t cap = index_slots ? index_mask + 1 : 0;
  if ((index_used + 1) * 10 <= cap * 7) return true;
  uint64_t new_cap = cap ? cap * 2 : 1024;
  db_entry** slots = static_cast<db_entry**>(calloc(new_cap, sizeof *slots));
  if (!slots) return false;
  db_entry** old = index_slots;
  index_slots = slots;
  index_mask = new_cap - 1;
  for (uint64_t i = 0; i < cap; ++i) {
    if (db_entry* e = old[i]) index_slots[index_probe(e->st.dev, e->st.ino, e->origin)] = e;
  }
  free(old);
  return true;
}

// Backward-shift deletion keeps every probe sequence unbroken without
// tombstones.
void index_remove(const db_entry* e) {
  uint64_t i = index_probe(e->st.dev, e->st.ino, e->origin);
  if (index_slots[i] != e) return;
  uint64_t j = i;
  for (;;) {
    index_slots[i] = nullptr;
    for (;;) {
      j = (j + 1) & index_mask;
      db_entry* n = index_slots[j];
      if (!n) {
        --index_used;
        return;
      }
      uint64_t home = key_hash(n->st.dev, n->st.ino, n->origin) & index_mask;
      // n may move to i when its home does not lie cyclically in (i, j].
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
  return index_slots[index_probe(dev, ino, origin)];
}

db_entry* db_insert(const stat_rec& st, uint32_t origin) {
  if (db_entry* e = db_find(st.dev, st.ino, origin)) {
    xattr_list_free(e);
    e->st = st;
    e->origin = origin;
    return e;
  }
  if (!index_reserve()) return nullptr;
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
  index_slots[index_probe(st.dev, st.ino, origin)] = e;
  ++index_used;
  return e;
}

db_entry* insert_or_overwrite(const stat_rec& st, uint32_t origin) {
  if (db_entry* e = db_find(st.dev, st.ino, origin)) {
    e->st = st;
    return e;
  }
  if (debug) trace_stat("TARNWICK: insert_or_overwrite unknown stat:\n", st);
  return db_insert(st, origin);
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

uint64_t db_count() { return index_used; }
