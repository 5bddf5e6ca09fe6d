// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's database: a chained hash table of entries keyed by
// (dev, ino, origin), with a fixed number of buckets whose chains keep their
// insertion order. The walk order (bucket 0 up, each chain head to tail) is the
// order of the save file and of the dump, so it never changes. Beside the
// buckets an index finds an entry by its key in constant time, and each bucket
// keeps its tail, so that lookups and insertions stay fast at any size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/ipc_msg.h"

struct xattr_node;

struct db_entry {
  db_entry* next;  // following entry of the same chain; null at the end
  stat_rec st;
  // The key's third part, beside st.dev and st.ino: where the request came
  // from, as the record's `origin` says. The receive loop sets it to 0 in
  // every request (one set of queues serves one origin), so a running
  // daemon's entries all have 0; the table keeps it as part of the key all
  // the same, so that the record and the table agree on what a key is, and
  // only entries of origin 0 are saved.
  uint32_t origin;
  uint32_t flags;      // DB_ORPHAN; in what would be padding
  xattr_node* xattrs;  // newest first; null for an empty list
  db_entry* prev;      // preceding entry of the same chain, for erasing
  file_ident id;       // the inode it was made for; all zero: not known
};

// The entry of a file whose last name is gone while it may still be open:
// kept for requests about that very inode (fstat of its descriptor), never
// saved, and dropped when a new file takes the number.
constexpr uint32_t DB_ORPHAN = 1;

// Whether the save (and the crash files) write the entry: origin 0, and no
// orphan.
inline bool db_saved(const db_entry* e) { return e->origin == 0 && !(e->flags & DB_ORPHAN); }

constexpr uint32_t DB_BUCKETS = 10009;

struct db;
// What db_call_before_next_use calls: the table and the caller's context.
using db_use_fn = void (*)(db& t, void* ctx);

// One table: the buckets, the index beside them, the memory of its entries
// and its orphans. Zero-filled it is an empty table.
struct db {
  db_entry* buckets[DB_BUCKETS] = {};  // bucket heads, indexed by db_hash
  db_entry* tails[DB_BUCKETS] = {};
  // The index (db.cc): entry pointers tagged with their key's hash.
  uint64_t* index_slots = nullptr;
  uint64_t index_mask = 0;  // capacity - 1
  uint64_t index_used = 0;
  // The entries' blocks: the unused rest of the newest, and erased entries.
  db_entry* pool_next = nullptr;
  size_t pool_left = 0;
  db_entry* pool_free = nullptr;
  // The orphans in the order they were made (db_orphan).
  struct db_orphan_key* orphans = nullptr;
  uint32_t orphans_next = 0;
  // What db_call_before_next_use set, and its context.
  db_use_fn before_next_use = nullptr;
  void* before_next_use_ctx = nullptr;
};

uint32_t db_hash(uint64_t dev, uint64_t ino);

// Sets every bucket empty and drops the index. Releases nothing: it runs at
// start-up, before any entry exists, and in tests.
void db_clear(db& t);

// The entry with that key, or null.
db_entry* db_find(db& t, uint64_t dev, uint64_t ino, uint32_t origin);

// Stores `st` whole under (st.dev, st.ino, origin), with an empty attribute
// list and no identity. An entry with an equal key is reused in its place; a new one goes to
// the tail of its chain. Returns the entry, or null when memory ran out (the
// table is then unchanged).
db_entry* db_insert(db& t, const stat_rec& st, uint32_t origin);

// The same as db_insert of each record in turn, for a whole load at once:
// the new entries lie in memory in walk order. False when memory ran out
// (the table may then hold part of the records).
bool db_insert_all(db& t, const stat_rec* recs, size_t n, uint32_t origin);

// Replaces the status of the entry with that key, keeping its attributes and
// place; inserts a new entry (traced when `trace`) when there is none.
// Returns the entry, or null when memory ran out.
db_entry* insert_or_overwrite(db& t, const stat_rec& st, uint32_t origin, bool trace);

// REQUIRES: e is in the table. Unlinks it and releases it with its attributes.
void db_erase(db& t, db_entry* e);

// Makes `e` an orphan (DB_ORPHAN). The table keeps the last DB_ORPHANS_KEPT
// orphans; an older one that is still an orphan is erased.
constexpr uint32_t DB_ORPHANS_KEPT = 65536;
void db_orphan(db& t, db_entry* e);

// Calls `fn` once, just before the next lookup, insertion, erasure or orphaning
// (the only ways to an entry that is then changed: walks only read), and then
// forgets it; null: nothing. The save uses it to take the table's digest
// only once something may change it.
void db_call_before_next_use(db& t, db_use_fn fn, void* ctx);

// Walk: db_next(nullptr) is the first entry, db_next(e) the one after e, null
// ends the walk. The table must not change during a walk.
db_entry* db_next(const db& t, const db_entry* e);

// Makes the index ready for `n` entries at least, and the memory of the new
// ones one block, so that a large load neither rehashes on the way nor lies
// scattered. Returns false when memory ran out.
bool db_reserve(db& t, uint64_t n);

// Number of entries in the table.
uint64_t db_count(const db& t);
