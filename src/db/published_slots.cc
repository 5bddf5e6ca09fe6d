// SPDX-License-Identifier: GPL-2.0-or-later
// The slots of the read table: what an entry's slot holds, the open
// addressing by (dev, ino) with backward-shift removal, the growth that
// rebuilds the slots from the database, the fill after a load and the
// publishing of one entry after a request.
#include "db/published.h"

#include <string.h>

#include "db/db.h"
#include "db/published_internal.h"
#include "db/xattr.h"
#include "ipc/shared_table.h"

using namespace published_internal;

namespace {

// A loaded database of more than a few thousand entries is published a few
// buckets at a time while the daemon waits for requests, so that a --load
// does not delay the announcement (at 20,000 entries the fill at once took
// longer than the load itself).
bool filling;
uint32_t fill_bucket;
constexpr uint64_t FILL_AT_ONCE = 4096;  // entries
constexpr uint32_t FILL_STEP = 32;        // buckets per step

uint64_t used;  // slots holding an entry
// Slots ever in use: beyond them the segment is still as the kernel gave it,
// zero, and need not be cleared (which would also make its pages resident).
uint64_t touched;

void clear_slots(uint64_t cap) {
  uint64_t n = cap < touched ? cap : touched;
  memset(static_cast<void*>(table->slots), 0, n * sizeof(shared_slot));
  if (cap > touched) touched = cap;
}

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

// Sets the hints that entry e gives (see ipc/shared_table.h): before the
// request that made it is answered or its ticket settled.
void note_hints(db_entry* e) {
  uint32_t h = hints_of_entry(e->st.mode, e->xattrs && xattr_find(e, HINT_ACL_NAME));
  if (h & ~__atomic_load_n(&table->hints, __ATOMIC_RELAXED))
    __atomic_fetch_or(&table->hints, h, __ATOMIC_SEQ_CST);
}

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
  // Only the daemon knows which requests an unlinked file's entry answers.
  if (e->flags & DB_ORPHAN) flags |= SLOT_ASK;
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
void rebuild(const db& t, uint64_t cap) {
  if (filling) {
    // Everything is published now.
    filling = false;
    __atomic_store_n(&table->state, SHARED_LIVE, __ATOMIC_RELEASE);
  }
  put(&table->capacity, cap);
  clear_slots(cap);
  used = 0;
  uint32_t flags = table->flags;
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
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
bool room_for_one(const db& t) {
  if ((used + 1) * 4 <= table->capacity * 3) return true;
  if (table->capacity >= MAX_SLOTS) return false;
  // Half as large again, not twice: the table is most of the daemon's
  // memory per file, and a doubling would leave up to 5/8 of it empty.
  uint64_t cap = table->capacity + table->capacity / 2;
  rebuild(t, cap < MAX_SLOTS ? cap : MAX_SLOTS);
  return (used + 1) * 4 <= table->capacity * 3;
}

}  // namespace

bool published_consistent(db& t) {
  if (!table || table->state != SHARED_LIVE) return true;
  uint64_t published = 0;
  uint32_t hints = __atomic_load_n(&table->hints, __ATOMIC_RELAXED);
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
    shared_slot want;
    // Every entry's hints are set, published or not.
    if (e->origin == 0 && (hints_of_entry(e->st.mode, e->xattrs && xattr_find(e, HINT_ACL_NAME)) & ~hints))
      return false;
    if (e->origin != 0 || !slot_of(e, &want, false) || slot_dev_index(want.word) == NO_DEV) continue;
    const shared_slot& s = table->slots[probe(static_cast<uint32_t>(e->st.dev), want.ino)];
    if (!used_slot(s) || !same_slot(s, want)) return false;
    ++published;
  }
  uint64_t in_use = 0;
  for (uint64_t i = 0; i < table->capacity; ++i) in_use += used_slot(table->slots[i]);
  return in_use == published && in_use == used;
}

void published_fill(db& t) {
  if (!table) return;
  // The hints of every loaded entry, before any client may read the table.
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e))
    if (e->origin == 0) note_hints(e);
  filling = false;
  write_begin();
  if (db_count(t) <= FILL_AT_ONCE) {
    rebuild(t, capacity_for(db_count(t)));
    write_end();
    __atomic_store_n(&table->state, SHARED_LIVE, __ATOMIC_RELEASE);
    return;
  }
  // Room for all, and the entries later (published_fill_step); until then
  // every query is a round trip, while requests already keep the table.
  uint64_t cap = capacity_for(db_count(t));
  put(&table->capacity, cap);
  clear_slots(cap);
  used = 0;
  write_end();
  filling = true;
  fill_bucket = 0;
  __atomic_store_n(&table->state, SHARED_FILLING, __ATOMIC_RELEASE);
}

bool published_fill_step(db& t) {
  if (!filling || !kept()) return false;
  write_begin();
  uint32_t end = fill_bucket + FILL_STEP < DB_BUCKETS ? fill_bucket + FILL_STEP : DB_BUCKETS;
  for (uint32_t h = fill_bucket; h < end && filling; ++h) {
    for (db_entry* e = t.buckets[h]; e && filling; e = e->next) {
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
      } else if (room_for_one(t)) {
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

void published_sync(db& t, uint64_t dev, uint64_t ino) {
  if (!kept()) return;
  db_entry* e = db_find(t, dev, ino, 0);
  shared_slot want;
  // A new device gets its index only inside the write below.
  bool publishable = e && slot_of(e, &want, false);
  if (e) note_hints(e);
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
  } else if (room_for_one(t)) {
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
