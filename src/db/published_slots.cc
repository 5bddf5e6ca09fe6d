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
constexpr uint64_t FILL_AT_ONCE = 4096;  // entries
constexpr uint32_t FILL_STEP = 32;        // buckets per step

// Slots ever in use: beyond them the segment is still as the kernel gave it,
// zero, and need not be cleared (which would also make its pages resident).

void clear_slots(published& pub, uint64_t cap) {
  uint64_t n = cap < pub.touched ? cap : pub.touched;
  memset(static_cast<void*>(pub.table->slots), 0, n * sizeof(shared_slot));
  if (cap > pub.touched) pub.touched = cap;
}

template <typename T>
void put(T* field, T v) {
  __atomic_store_n(field, v, __ATOMIC_RELAXED);
}

// Brackets slot writes with the sequence counter.
void write_begin(published& pub) {
  put(&pub.table->seq, pub.table->seq + 1);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}
void write_end(published& pub) { __atomic_store_n(&pub.table->seq, pub.table->seq + 1, __ATOMIC_RELEASE); }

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
void note_hints(published& pub, db_entry* e) {
  uint32_t h = hints_of_entry(e->st.mode, e->xattrs && xattr_find(e, HINT_ACL_NAME));
  if (h & ~__atomic_load_n(&pub.table->hints, __ATOMIC_RELAXED))
    __atomic_fetch_or(&pub.table->hints, h, __ATOMIC_SEQ_CST);
}

uint32_t dev_index(published& pub, uint32_t dev) {
  for (uint32_t i = 0; i < pub.table->ndevs; ++i)
    if (pub.table->devs[i] == dev) return i;
  return NO_DEV;
}

// The index of `dev`, added when new (inside a write); NO_DEV when the list
// is full.
uint32_t add_dev(published& pub, uint32_t dev) {
  uint32_t i = dev_index(pub, dev);
  if (i != NO_DEV || pub.table->ndevs >= SHARED_MAX_DEVS) return i;
  i = pub.table->ndevs;
  put(&pub.table->devs[i], dev);
  put(&pub.table->ndevs, i + 1);
  return i;
}

// What the slot of `e` holds; false when the entry cannot be published.
// With `add`, a new device gets its index (inside a write only).
bool slot_of(published& pub, const db_entry* e, shared_slot* s, bool add) {
  if (e->st.dev >> 32 || e->st.rdev >> 32) return false;
  uint32_t dev = static_cast<uint32_t>(e->st.dev);
  uint32_t idx = add ? add_dev(pub, dev) : dev_index(pub, dev);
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

uint64_t home_of(published& pub, uint64_t dev, uint64_t ino) {
  return shared_home(shared_hash(dev, ino), pub.table->capacity);
}

// The slot holding (dev, ino), or the empty slot where it would go.
uint64_t probe(published& pub, uint32_t dev, uint64_t ino) {
  uint32_t idx = dev_index(pub, dev);
  uint64_t cap = pub.table->capacity;
  uint64_t i = home_of(pub, dev, ino);
  for (;;) {
    const shared_slot& s = pub.table->slots[i];
    if (!used_slot(s) || (s.ino == ino && slot_dev_index(s.word) == idx)) return i;
    if (++i == cap) i = 0;
  }
}

uint32_t dev_of(published& pub, const shared_slot& s) { return pub.table->devs[slot_dev_index(s.word)]; }

void clear_slot(shared_slot* s) { store_slot(s, shared_slot{}); }

// Backward-shift deletion: no tombstones, probe sequences stay unbroken.
void remove_at(published& pub, uint64_t i) {
  uint64_t cap = pub.table->capacity;
  uint64_t j = i;
  for (;;) {
    clear_slot(&pub.table->slots[i]);
    for (;;) {
      if (++j == cap) j = 0;
      const shared_slot& s = pub.table->slots[j];
      if (!used_slot(s)) {
        --pub.used;
        return;
      }
      uint64_t home = home_of(pub, dev_of(pub, s), s.ino);
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    store_slot(&pub.table->slots[i], pub.table->slots[j]);
    i = j;
  }
}

// Rebuilds the slots for `cap` slots from the database. Runs inside a write.
void rebuild(published& pub, const db& t, uint64_t cap) {
  if (pub.filling) {
    // Everything is published now.
    pub.filling = false;
    __atomic_store_n(&pub.table->state, SHARED_LIVE, __ATOMIC_RELEASE);
  }
  put(&pub.table->capacity, cap);
  clear_slots(pub, cap);
  pub.used = 0;
  uint32_t flags = pub.table->flags;
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
    if (e->origin != 0) continue;
    shared_slot s;
    if (!slot_of(pub, e, &s, true)) {
      flags |= SHARED_INCOMPLETE;
      continue;
    }
    pub.table->slots[probe(pub, static_cast<uint32_t>(e->st.dev), s.ino)] = s;
    ++pub.used;
  }
  put(&pub.table->flags, flags);
}

uint64_t capacity_for(uint64_t n) {
  uint64_t cap = n + n / 3 + MIN_SLOTS;
  return cap < MAX_SLOTS ? cap : MAX_SLOTS;
}

// Makes room for one more entry; false when the table cannot grow.
bool room_for_one(published& pub, const db& t) {
  if ((pub.used + 1) * 4 <= pub.table->capacity * 3) return true;
  if (pub.table->capacity >= MAX_SLOTS) return false;
  // Half as large again, not twice: the table is most of the daemon's
  // memory per file, and a doubling would leave up to 5/8 of it empty.
  uint64_t cap = pub.table->capacity + pub.table->capacity / 2;
  rebuild(pub, t, cap < MAX_SLOTS ? cap : MAX_SLOTS);
  return (pub.used + 1) * 4 <= pub.table->capacity * 3;
}

}  // namespace

bool published_consistent(published& pub, db& t) {
  if (!pub.table || pub.table->state != SHARED_LIVE) return true;
  uint64_t published = 0;
  uint32_t hints = __atomic_load_n(&pub.table->hints, __ATOMIC_RELAXED);
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
    shared_slot want;
    // Every entry's hints are set, published or not.
    if (e->origin == 0 && (hints_of_entry(e->st.mode, e->xattrs && xattr_find(e, HINT_ACL_NAME)) & ~hints))
      return false;
    if (e->origin != 0 || !slot_of(pub, e, &want, false) || slot_dev_index(want.word) == NO_DEV) continue;
    const shared_slot& s = pub.table->slots[probe(pub, static_cast<uint32_t>(e->st.dev), want.ino)];
    if (!used_slot(s) || !same_slot(s, want)) return false;
    ++published;
  }
  uint64_t in_use = 0;
  for (uint64_t i = 0; i < pub.table->capacity; ++i) in_use += used_slot(pub.table->slots[i]);
  return in_use == published && in_use == pub.used;
}

void published_fill(published& pub, db& t) {
  if (!pub.table) return;
  // The hints of every loaded entry, before any client may read the table.
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e))
    if (e->origin == 0) note_hints(pub, e);
  pub.filling = false;
  write_begin(pub);
  if (db_count(t) <= FILL_AT_ONCE) {
    rebuild(pub, t, capacity_for(db_count(t)));
    write_end(pub);
    __atomic_store_n(&pub.table->state, SHARED_LIVE, __ATOMIC_RELEASE);
    return;
  }
  // Room for all, and the entries later (published_fill_step); until then
  // every query is a round trip, while requests already keep the table.
  uint64_t cap = capacity_for(db_count(t));
  put(&pub.table->capacity, cap);
  clear_slots(pub, cap);
  pub.used = 0;
  write_end(pub);
  pub.filling = true;
  pub.fill_bucket = 0;
  __atomic_store_n(&pub.table->state, SHARED_FILLING, __ATOMIC_RELEASE);
}

bool published_fill_step(published& pub, db& t) {
  if (!pub.filling || !kept(pub)) return false;
  write_begin(pub);
  uint32_t end = pub.fill_bucket + FILL_STEP < DB_BUCKETS ? pub.fill_bucket + FILL_STEP : DB_BUCKETS;
  for (uint32_t h = pub.fill_bucket; h < end && pub.filling; ++h) {
    for (db_entry* e = t.buckets[h]; e && pub.filling; e = e->next) {
      shared_slot want;
      if (e->origin != 0) continue;
      if (!slot_of(pub, e, &want, true)) {
        put(&pub.table->flags, pub.table->flags | SHARED_INCOMPLETE);
        continue;
      }
      uint32_t dev = static_cast<uint32_t>(e->st.dev);
      shared_slot& s = pub.table->slots[probe(pub, dev, want.ino)];
      if (used_slot(s)) {
        store_slot(&s, want);  // published by a request meanwhile
      } else if (room_for_one(pub, t)) {
        // (A growth rebuilt everything and ended the fill.)
        if (pub.filling) {
          store_slot(&pub.table->slots[probe(pub, dev, want.ino)], want);
          ++pub.used;
        }
      } else {
        pub.filling = false;
        write_end(pub);
        switch_off(pub);
        return false;
      }
    }
  }
  pub.fill_bucket = end;
  write_end(pub);
  if (pub.filling && pub.fill_bucket >= DB_BUCKETS) {
    pub.filling = false;
    __atomic_store_n(&pub.table->state, SHARED_LIVE, __ATOMIC_RELEASE);
  }
  return pub.filling;
}

void published_sync(published& pub, db& t, uint64_t dev, uint64_t ino) {
  if (!kept(pub)) return;
  db_entry* e = db_find(t, dev, ino, 0);
  shared_slot want;
  // A new device gets its index only inside the write below.
  bool publishable = e && slot_of(pub, e, &want, false);
  if (e) note_hints(pub, e);
  if (e && !publishable) {
    // Not in the table: a miss proves nothing from now on.
    if (!(pub.table->flags & SHARED_INCOMPLETE)) {
      write_begin(pub);
      put(&pub.table->flags, pub.table->flags | SHARED_INCOMPLETE);
      write_end(pub);
    }
  }
  if (dev >> 32) return;  // never in the table
  uint32_t dev32 = static_cast<uint32_t>(dev);
  uint64_t i = probe(pub, dev32, ino);
  shared_slot& s = pub.table->slots[i];
  if (!publishable) {
    if (!used_slot(s)) return;
    write_begin(pub);
    remove_at(pub, i);
    write_end(pub);
    return;
  }
  if (used_slot(s) && same_slot(s, want)) return;
  write_begin(pub);
  if (!slot_of(pub, e, &want, true)) {
    // Too many devices: this one's files stay out of the table.
    put(&pub.table->flags, pub.table->flags | SHARED_INCOMPLETE);
    if (used_slot(s)) remove_at(pub, i);
  } else if (used_slot(s)) {
    store_slot(&s, want);
  } else if (room_for_one(pub, t)) {
    // A growth moved everything: look again.
    store_slot(&pub.table->slots[probe(pub, dev32, ino)], want);
    ++pub.used;
  } else {
    write_end(pub);
    switch_off(pub);
    return;
  }
  write_end(pub);
}
