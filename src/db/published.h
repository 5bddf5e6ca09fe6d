// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's side of the read table (ipc/shared_table.h): creating the
// segment, publishing the entries, settling the tickets of updates.
// Publishing follows the table: after every request the entry of the
// request's key is published again as it now is (a changed, new or erased
// entry alike), and before every reply, so that the reply's sender finds the
// table as the reply says.
#pragma once

#include <cstdint>

#include "ipc/ipc_msg.h"
#include "ipc/shared_table.h"

struct db;

// What the read table keeps of its own, one record (in the daemon's object).
struct published {
  shared_header* table = nullptr;  // the mapped segment; null while no table is kept
  int shm_id = -1;
  // The kernel's robust-list head (set_robust_list(2)) with one entry, whose
  // futex word is the table's life word.
  struct life_entry_t {
    life_entry_t* next;
  } life_entry{};
  struct life_head_t {
    life_entry_t list;
    long futex_offset;
    life_entry_t* pending;
  } life_head{};
  // The slots (published_slots.cc): a large loaded database is published a
  // few buckets at a time; slots holding an entry, and slots ever in use
  // (beyond them the segment is still zero, as the kernel gave it).
  bool filling = false;
  uint32_t fill_bucket = 0;
  uint64_t used = 0;
  uint64_t touched = 0;
  // The tickets (published_tickets.cc): settled above the watermark, bit
  // k % SHARED_RING; next_ticket as last read; the watermark when it was
  // last seen to stand, and since when.
  uint64_t settled[SHARED_RING / 64] = {};
  uint64_t watermark = 0;
  uint64_t known_next = 0;
  uint64_t void_watch = UINT64_MAX;
  int64_t void_since = 0;
  // The bodies (published_bodies.cc): offered when the table was made;
  // BODIES_ASLEEP is what the word says; next_ticket at a drain that left no
  // ticket open; the copy of the body being applied; the drain's handler for
  // the drain at the end.
  bool offered = false;
  bool asleep = false;
  uint64_t quiet_next = UINT64_MAX;
  struct alignas(8) body_area {
    unsigned char bytes[IPC_RECV_AREA];
  } body{};
  void (*last_apply)(void* ctx, unsigned char* rec, long len) = nullptr;
  void* last_ctx = nullptr;
};

// Creates the segment of `key` (exclusively, when `exclusive`; else an old
// segment of ours at that key is marked dead and replaced). 0, EEXIST for a
// collision, or another errno (the daemon then runs without the table).
int published_create(published& pub, int32_t key, bool exclusive, bool unknown_is_real);

// The same table in private memory, for in-process fuzzing and tests: true
// when it could be made.
bool published_create_private(published& pub, bool unknown_is_real);

// Whether the table holds exactly the publishable entries of the database,
// each as it is now, and the hints of every entry (true also when no table
// is kept, or it is off).
bool published_consistent(published& pub, db& t);

// Publishes every entry (after loading): at once for a small database, step
// by step (published_fill_step) for a large one.
void published_fill(published& pub, db& t);

// Publishes a few more buckets of a large loaded database; true while more
// is left. The receive loop calls it when no request waits.
bool published_fill_step(published& pub, db& t);

// Publishes the entry of (dev, ino) as the database now has it.
void published_sync(published& pub, db& t, uint64_t dev, uint64_t ino);

// After a request was handled: settles its ticket, and voids a ticket that
// has held the watermark back too long.
void published_request_done(published& pub, const ipc_msg& m);

// The bodies (ipc/shared_table.h, 8 to 10). `apply` handles one update as
// the receive loop handles one from the queue (the caller's `ctx`, the
// record and its length).
using body_apply_fn = void (*)(void* ctx, unsigned char* rec, long len);
// Applies the committed bodies in ticket order; how many. The receive loop
// calls it on every turn and before it handles a message from the queue.
int published_drain_bodies(published& pub, body_apply_fn apply, void* ctx);
// Before the loop blocks on the queue: tells writers to wake it, then looks
// once more; true (and awake again) when that look applied bodies, and the
// loop must not block.
bool published_bodies_sleep(published& pub, body_apply_fn apply, void* ctx);
// Before the save at the end: applies what is left, as the loop's last
// drain would have (nothing when the loop never drained).
void published_drain_bodies_left(published& pub);
// After the loop's blocking wait, whatever ended it.
void published_bodies_awake(published& pub);
// The check of a body copied out of its slot, as for a queue message: a
// short one-way update, given its own ticket k. False: it is dropped.
bool published_body_checked(unsigned char* rec, uint64_t k);

// Rings the bell of the asker of a reply just sent, for clients waiting for
// theirs (see ipc/shared_table.h).
void published_reply_sent(published& pub, long asker);

// Takes the table's life word for this process, which the kernel releases
// (FUTEX_OWNER_DIED) when the process ends however it ends; called by the
// process that serves, once it is the one that will.
void published_hold_life(published& pub);

// Publishes the count of replies that their askers found not to be theirs
// (see ipc/shared_table.h).
void published_reply_mismatches(published& pub, uint64_t n);

// Marks the table dead and removes the segment.
void published_remove(published& pub);

// Names this process as the table's daemon (its pid and start time), for
// clients that ask whether it still runs; called again by the detached child.
void published_own(published& pub);
