// SPDX-License-Identifier: GPL-2.0-or-later
// The read table: a shared memory segment (key K+3 beside the queues of key
// K) in which the daemon publishes what a status call needs of every entry,
// so that the library can answer most status and empty-attribute queries
// without a round trip. The daemon alone writes the slots; clients only read
// them, and take tickets for the updates they send (see below). The layout is
// used by the daemon and the client, both from this one header.
//
// Why a read from the table is never stale
// ----------------------------------------
// Updates stay one-way messages. A status call may use the table only when
// every update that any process of the environment finished before the call
// began has been applied and published. Tickets prove it:
//
//  1. Before it sends a one-way update, a client takes a ticket: an atomic
//     fetch-and-add on `next_ticket`. The ticket travels in the request.
//  2. The daemon applies the update, publishes the changed slot, and only
//     then settles the ticket. `watermark` is the lowest ticket not yet
//     settled: every ticket below it is settled. The daemon alone moves it,
//     with a release store after the slot writes.
//  3. A reader first loads T0 = `next_ticket`, then waits (briefly) until
//     `watermark` >= T0, and only then reads the slots. Any update finished
//     before the call began took its ticket before T0 was read, so its
//     ticket is below T0 and settled: it is in the table the reader sees.
//     Across processes this holds because the writer's fetch-and-add comes
//     before the system calls (exit, kill, write to a pipe) that make the
//     reader's call come after it.
//  4. A slot write is bracketed by the table's sequence counter `seq` (odd
//     while the daemon writes; a growth of the table also runs under it). A
//     reader that sees it odd, or changed across its probe, tries again; a
//     reader never uses a torn slot.
//  5. A writer may be stopped or killed between its ticket and its send. The
//     watermark would then wait for ever, so a ticket can be voided: the
//     ring word of ticket k (`ring[k % RING]`) decides, by compare-and-swap,
//     between the writer's "sent k" (stored right after its send returned)
//     and the daemon's "void k" (tried when the watermark has not moved for
//     SHARED_VOID_NS). Exactly one wins. A sent ticket is never voided: its
//     message is in the queue and will be applied. A writer whose ticket was
//     voided has not returned from its call yet, so nobody can have seen its
//     call finish; before it returns it makes a round trip, which the daemon
//     answers only after it applied the update (the queue keeps order). A
//     voided ticket whose request arrives later is applied like any other.
//     The writer may be stopped for longer than a whole ring of tickets
//     takes to pass, and find its word reused by a later ticket when it goes
//     on. Both sides therefore swap only a word that is still open for their
//     ticket (ring_open_for: it holds an earlier ticket's value): a word that
//     names a later ticket means that k was voided (or applied) long ago, and
//     the writer makes the round trip, never touching the later ticket's
//     word. The words only grow, so no compare-and-swap can succeed on a
//     value that came back.
//     Readers never wait longer than SHARED_WAIT_NS for the watermark: then
//     they take the round trip, which is always right.
//  6. A ticket k is used with its ring word only when k < watermark + RING,
//     so no two live tickets share a word; a client that finds its ticket
//     further ahead makes the round trip after its send instead. A ticket
//     the daemon cannot hold in its window switches the table off for good.
//  7. A one-way update changes its own file's entry and nothing else. So the
//     writer also says, before its send, which file its ticket is about
//     (`ticket_keys[k % RING]`: the ticket and a hash of dev and ino, see
//     ticket_key_word), and a reader of file F need not wait for a ticket
//     whose word names k and another hash than F's: whatever that update
//     does, F's slot stays as it is. A word not written yet (the writer is
//     between its ticket and that store) or naming F's hash is waited for
//     as in 3. Many writers then do not wait for each other's updates: a
//     chown -R reading the status of its next file waits only when someone
//     is changing that very file. A writer stopped before this store may make
//     it after a later ticket wrote the same word: the word then names
//     another ticket than the reader looks for, which makes the reader wait,
//     never skip.
//
// Updates without a system call: the bodies
// -----------------------------------------
//  8. While the daemon offers it (`bodies_state` not BODIES_OFF), a writer
//     puts its update itself beside its ticket instead of sending it: into
//     the body slot `bodies[k % SHARED_BODIES]`, which it first claims by
//     compare-and-swap of the slot's owner word from "free for k's
//     generation" to "writing k" (body_free, body_writing: the generation is
//     k / SHARED_BODIES, and only grows). It copies the short record in and
//     then commits by the same swap of the ring word as in 5, to "body ready
//     k" instead of "sent k": exactly one of the commit and the daemon's void
//     wins. A body whose ticket was voided is never read; its writer frees
//     the slot for the next generation and sends the update on the queue.
//     The daemon copies a ready body out, frees the slot for the next
//     generation, checks the copy as it checks a queue message (a body is
//     untrusted input: anything but a short one-way update of its own
//     ticket is dropped), applies it and settles k as in 2. A ticket settled
//     any other way (sent, voided) moves a slot still free for it on to the
//     next generation, so that the slot is never waited for.
//     A stale writer (stopped while a whole generation passed) finds its
//     slot free for a later generation, or "writing" by someone else, and
//     never writes into it. A slot left "writing" by a writer killed there
//     serves no later ticket: those go on the queue (one ticket in
//     SHARED_BODIES per such slot). It is not taken back, since a pid does
//     not tell a dead writer from a stopped one in another pid namespace,
//     which would write into the slot when it goes on.
//  9. Order. The daemon drains the ready bodies in [watermark, next_ticket)
//     in ticket order on every turn of its loop and before it handles any
//     message from the queue, so that every body committed before a message
//     was sent is applied before it. A ticket still open when the daemon
//     passes it is looked at again before a later body is applied: an
//     update that finished before another began is committed before that
//     one's commit, so the second look finds it. The other way round (a
//     queue message before a body that came after it) is kept by the
//     writer: while bodies are offered, an update that goes on the queue
//     after all is followed by a round trip before its call returns, and a
//     one-way update without a ticket (a client that does not use the
//     table) makes the daemon withdraw the offer for good.
// 10. Waking. The daemon says in `bodies_state` whether it will look again
//     without being woken (BODIES_AWAKE: spinning, or in its short batch
//     sleep) or is about to block on the queue (BODIES_ASLEEP). Before it
//     blocks it stores ASLEEP, then looks at the ring once more; a writer
//     loads the state after its commit, and sends a message that changes
//     nothing (SHARED_WAKE_OP) when it reads ASLEEP. Both sides order store
//     and load with a full fence, so either the daemon sees the commit or the
//     writer sees that it must wake it.
//
// Whenever a proof is missing (the table is off, the daemon is gone, the slot
// says to ask, the identities differ) the call takes the round trip, so
// correctness never depends on the table.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "ipc/environment.h"
#include "ipc/ipc_msg.h"
#include "ipc/mix.h"
#include "ipc/proc.h"

constexpr uint32_t SHARED_MAGIC = 0x54524454;  // "TDRT"
constexpr uint32_t SHARED_VERSION = 11;


constexpr uint64_t SHARED_RING = 16384;  // ticket ring words (a power of two)
constexpr uint64_t SHARED_BODIES = 4096;  // body slots (a power of two, at most SHARED_RING)
constexpr int64_t SHARED_VOID_NS = 2 * 1000 * 1000;
constexpr int64_t SHARED_WAIT_NS = 200 * 1000;

// State of the table.
enum : uint32_t {
  SHARED_LIVE = 1,
  SHARED_OFF = 2,   // no longer kept: ask the daemon
  SHARED_DEAD = 3,  // the daemon is gone or a new one took the key
  SHARED_FILLING = 4,  // a large loaded database is still being published
};

// Header flags.
enum : uint32_t {
  SHARED_UNKNOWN_IS_REAL = 1,  // the daemon runs with --unknown-is-real
  SHARED_INCOMPLETE = 2,       // some entry is not in the table: a miss proves nothing
};

// What may be recorded somewhere in the database (the header's `hints`):
// a creator or an open asks about a file's surroundings only where such a
// record may exist. A bit is set once and never cleared while the daemon
// runs. The daemon sets it for every entry it loads or publishes; a client
// sets it itself, before it sends the request that may record such an entry
// (hints_of_request), so that the bit is there before anyone can see the
// request finished, without waiting for the watermark: a reader that finds
// a bit clear knows that no such record was made before its call began.
enum : uint32_t {
  HINT_SGID_DIR = 1,     // a directory with a recorded set-group-ID bit
  HINT_DEFAULT_ACL = 2,  // an entry with a recorded default ACL
  HINT_LIVE_DEVICE = 4,  // a placeholder of a device that opens as the host's
  HINT_ALL = 7,          // what a caller without a table must assume
};

// The hints that an entry of this recorded mode and attribute set gives.
// Any character device counts, not only the live ones: a superset is safe.
inline uint32_t hints_of_entry(uint32_t mode, bool default_acl) {
  uint32_t h = default_acl ? uint32_t{HINT_DEFAULT_ACL} : 0u;
  uint32_t type = mode & S_IFMT;
  if ((type == S_IFDIR || type == 0) && (mode & S_ISGID)) h |= HINT_SGID_DIR;
  if ((mode & S_IFMT) == S_IFCHR) h |= HINT_LIVE_DEVICE;
  return h;
}

constexpr char HINT_ACL_NAME[] = "system.posix_acl_default";

// The hints that a request may leave in the database once applied: taken
// wide, from the status it carries whatever its operation (a handler may
// make the entry from it), but for the requests that record nothing.
inline uint32_t hints_of_request(const ipc_msg& m) {
  switch (m.op) {
    case OP_STAT:
    case OP_GETXATTR:
    case OP_LISTXATTR:
    case OP_UNLINK:
    case OP_FETCH:
      return 0;
    default:
      break;
  }
  bool acl = m.op == OP_SETXATTR &&
             strncmp(m.xa_buf, HINT_ACL_NAME, sizeof HINT_ACL_NAME) == 0;
  return hints_of_entry(m.st.mode, acl);
}

// Slot flags.
enum : uint32_t {
  SLOT_USED = 1,
  SLOT_XATTRS = 2,  // the entry has attributes
  SLOT_IDENT = 4,   // `ident` holds the entry's identity
  SLOT_ASK = 8,     // the entry is there, but ask the daemon about it
};

// One entry's published status: 32 bytes. Device numbers are kept in 32 bits
// (what the kernel's own device numbers need); an entry whose numbers need
// more is not published (SHARED_INCOMPLETE). The device is kept as an index
// into the header's list of devices (a database holds files of a few
// devices), and the mode in 16 bits (an entry whose recorded mode needs more
// says ask): `word` is mode | flags << 16 | device index << 24.
struct shared_slot {
  uint64_t ino;
  uint64_t ident;  // birth time: seconds << 30 | nanoseconds
  uint32_t rdev;
  uint32_t uid;
  uint32_t gid;
  uint32_t word;
};
static_assert(sizeof(shared_slot) == 32);

constexpr uint32_t SHARED_MAX_DEVS = 255;  // index 255: no such device
inline uint32_t slot_mode(uint32_t word) { return word & 0xffff; }
inline uint32_t slot_flags(uint32_t word) { return word >> 16 & 0xff; }
inline uint32_t slot_dev_index(uint32_t word) { return word >> 24; }
inline uint32_t slot_word(uint32_t mode, uint32_t flags, uint32_t dev_index) {
  return (mode & 0xffff) | flags << 16 | dev_index << 24;
}

constexpr uint32_t REPLY_BELLS = 256;
inline uint32_t reply_bell_of(long asker) {
  return static_cast<uint32_t>(static_cast<uint64_t>(asker) >> 17) % REPLY_BELLS;
}

// Ring word values of ticket k. A word only ever moves on to a later
// ticket's value, so whoever holds ticket k can tell from the word alone
// whether it is still k's to decide (see 5 above).
inline uint64_t ring_sent(uint64_t k) { return k << 2 | 1; }
inline uint64_t ring_void(uint64_t k) { return k << 2 | 2; }
inline uint64_t ring_ready(uint64_t k) { return k << 2 | 3; }  // its body is in its slot
// Whether ring word `v` is still open for ticket k: it holds an earlier
// ticket's value, or nothing yet. A word that names k has been decided; one
// that names a later ticket was taken over after k was settled or voided.
inline bool ring_open_for(uint64_t v, uint64_t k) {
  return v == 0 || (v >> 2) < (k & (UINT64_MAX >> 2));
}

// The word of ticket k's file in `ticket_keys`: the low 40 bits of k + 1
// (never 0, the value of a word not written yet) above 24 bits of a hash of
// the file's dev and ino. Two files may share the hash: a reader then waits
// when it need not, never the other way round.
constexpr uint64_t TICKET_KEY_HASH_BITS = 24;
inline uint64_t ticket_key_word(uint64_t k, uint64_t dev, uint64_t ino) {
  uint64_t hash = mix64(dev * 0x9e3779b97f4a7c15ull ^ ino) & ((uint64_t{1} << TICKET_KEY_HASH_BITS) - 1);
  return ((k + 1) << TICKET_KEY_HASH_BITS) | hash;
}

// The states of `bodies_state` (see 10 above).
enum : uint32_t {
  BODIES_OFF = 0,     // not offered: every update goes on the queue
  BODIES_AWAKE = 1,   // the daemon looks again without being woken
  BODIES_ASLEEP = 2,  // the daemon blocks on the queue: wake it after a commit
};
// The one-way message that wakes the daemon and changes nothing; no handler.
constexpr uint32_t SHARED_WAKE_OP = 15;
// The daemon's environment switch: "0" offers no bodies.
constexpr const char* ENV_BODIES = "TARNWICK_WRITE_RING";

// Owner word values of a body slot (see 8 above).
inline uint64_t body_generation(uint64_t k) { return k / SHARED_BODIES; }
inline uint64_t body_free(uint64_t k) { return body_generation(k) << 1; }
inline uint64_t body_writing(uint64_t k) { return body_generation(k) << 1 | 1; }

// A body slot: its owner word and the short record as it would go on the
// queue (its type and COMPACT_PAYLOAD bytes).
constexpr size_t BODY_BYTES = sizeof(long) + COMPACT_PAYLOAD;
struct alignas(64) shared_body {
  uint64_t owner;
  unsigned char rec[BODY_BYTES];
};
static_assert(sizeof(shared_body) == 128);

struct shared_header {
  uint32_t magic;
  uint32_t version;
  uint64_t size;       // bytes of the whole segment
  uint64_t max_slots;  // room for this many slots after the header
  uint32_t daemon_pid;
  uint32_t daemon_start;  // low bits of process_start_ticks(daemon_pid)
  // The daemon's life: a robust futex word that the daemon holds (its own
  // thread id) from the moment it serves; the kernel sets FUTEX_OWNER_DIED
  // in it when the daemon ends in any way, SIGKILL included. 0 until then.
  // It means the same in every pid namespace and cannot be taken over by a
  // process that gets the daemon's number later.
  alignas(4) uint32_t life;
  // Written by the daemon, read by every query: one cache line.
  alignas(64) uint64_t seq;
  uint64_t capacity;   // slots in use
  uint64_t watermark;  // every ticket below is settled
  uint32_t state;
  uint32_t flags;
  uint32_t ndevs;  // devices in `devs`, which only grows
  uint32_t devs[SHARED_MAX_DEVS];
  // HINT_* bits, only ever set (by the daemon and by senders, see above);
  // read by every creator and open, rarely written.
  alignas(64) uint32_t hints;
  // Written by every sender.
  alignas(64) uint64_t next_ticket;
  alignas(64) uint64_t ring[SHARED_RING];
  // Which file each ticket's update is about (see 7 above).
  alignas(64) uint64_t ticket_keys[SHARED_RING];
  // One bell per group of askers, rung (incremented) by the daemon after each
  // typed reply to an asker of that group: a client waiting for its reply
  // looks at the reply queue only when its bell has rung since its last
  // look, so that waiting clients do not crowd the queue that the daemon
  // sends on, and are not woken by the replies of others.
  alignas(64) uint64_t reply_bells[REPLY_BELLS];
  // Replies that carried the asker's type but not its request's serial,
  // operation or file (a reply meant for an earlier call of the same asker
  // that gave up, or for a vfork child that died in its call): dropped by
  // the asker, which tells the daemon; the daemon counts them here and
  // reports them under --debug.
  alignas(64) uint64_t reply_mismatches;
  // Counted up by the system-call supervisor before it answers a call that
  // may change an invented identity (and when its standby takes over): a
  // process under the filter may keep the ids it was told while this stands.
  alignas(64) uint64_t id_changes;
  // Whether the daemon takes bodies, and whether it must be woken (10 above).
  alignas(64) uint32_t bodies_state;
  // Bodies the daemon applied, and the ones it dropped as malformed: for
  // tests and the benchmark.
  alignas(64) uint64_t bodies_taken;
  uint64_t bodies_dropped;
  alignas(64) shared_body bodies[SHARED_BODIES];
  alignas(64) shared_slot slots[];
};

constexpr uint32_t LIFE_OWNER_DIED = 0x40000000;  // FUTEX_OWNER_DIED

// Whether the daemon that keeps the table still runs: its life word says so
// once it serves. Before that (a moment at its start) its pid is looked at,
// and the start time tells the same process from one that got its number
// (a start time that cannot be read counts as the same: a neighbour's /proc
// may be hidden).
// The life word's answer: 1 the daemon holds it, 0 it ended, -1 not taken
// yet (a moment at the daemon's start).
inline int shared_daemon_life(const shared_header* h) {
  uint32_t life = __atomic_load_n(&h->life, __ATOMIC_ACQUIRE);
  if (!life) return -1;
  return life & LIFE_OWNER_DIED ? 0 : 1;
}

inline bool shared_daemon_runs(const shared_header* h) {
  if (int life = shared_daemon_life(h); life >= 0) return life == 1;
  int pid = static_cast<int>(h->daemon_pid);
  if (pid <= 0) return false;
  int saved = errno;
  bool there = kill(pid, 0) == 0 || errno == EPERM;
  if (there && h->daemon_start) {
    uint64_t start = process_start_ticks(pid);
    there = !start || static_cast<uint32_t>(start) == h->daemon_start;
  }
  errno = saved;
  return there;
}

inline size_t shared_size_for(uint64_t max_slots) {
  return sizeof(shared_header) + max_slots * sizeof(shared_slot);
}

inline uint64_t shared_hash(uint64_t dev, uint64_t ino) {
  return mix64(dev * 0x9e3779b97f4a7c15ull ^ ino);
}

// The first slot to probe for a key, in a table of `capacity` slots.
inline uint64_t shared_home(uint64_t hash, uint64_t capacity) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * capacity) >> 64);
}

// The identity as a slot holds it; false when it does not fit.
inline bool shared_pack_ident(const file_ident& id, uint64_t* out) {
  if (id.sec < 0 || static_cast<uint64_t>(id.sec) >= (uint64_t{1} << 34) || id.nsec >= (1u << 30))
    return false;
  *out = static_cast<uint64_t>(id.sec) << 30 | id.nsec;
  return true;
}

// Where a one-way request carries its ticket: after the identity at the head
// of xa_buf. `check` is the ticket xor SHARED_TICKET_CHECK, so that a request
// without a ticket is not taken for one.
constexpr size_t TICKET_AT = sizeof(file_ident);
constexpr uint64_t SHARED_TICKET_CHECK = 0x5449434b45547e7eull;
struct __attribute__((packed)) ticket_field {
  uint64_t ticket;
  uint64_t check;
};
static_assert(TICKET_AT + sizeof(ticket_field) <= XA_BUF_SIZE);

// The ticket a one-way request carries: puts it in, and takes it out (false
// for a request that carries none).
inline void msg_set_ticket(ipc_msg* m, uint64_t ticket) {
  ticket_field t{ticket, ticket ^ SHARED_TICKET_CHECK};
  memcpy(m->xa_buf + TICKET_AT, &t, sizeof t);
}
inline bool msg_ticket(const ipc_msg& m, uint64_t* ticket) {
  ticket_field t;
  memcpy(&t, m.xa_buf + TICKET_AT, sizeof t);
  if ((t.ticket ^ SHARED_TICKET_CHECK) != t.check) return false;
  *ticket = t.ticket;
  return true;
}

// The one-way requests, which carry tickets: op_is_one_way (ipc/ipc_msg.h).

// The writer's steps of a body (see 8 above), shared by the library and the
// tests of the state machine. Claims ticket k's slot: false when it is not
// free for k (a stale ticket, or a slot still held).
inline bool body_claim(shared_header* h, uint64_t k) {
  uint64_t want = body_free(k);
  return __atomic_compare_exchange_n(&h->bodies[k % SHARED_BODIES].owner, &want, body_writing(k),
                                     false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

inline void body_fill(shared_header* h, uint64_t k, const void* rec) {
  __builtin_memcpy(h->bodies[k % SHARED_BODIES].rec, rec, BODY_BYTES);
}

// Gives up a claimed slot whose ticket was voided: the body is never read.
inline void body_abandon(shared_header* h, uint64_t k) {
  uint64_t want = body_writing(k);
  __atomic_compare_exchange_n(&h->bodies[k % SHARED_BODIES].owner, &want,
                              body_free(k + SHARED_BODIES), false, __ATOMIC_RELEASE,
                              __ATOMIC_RELAXED);
}

// Decides ring word k as `value` (sent or ready) unless the daemon voided it
// or a later ticket took the word over; false then. A ticket too far ahead
// has no word of its own (6 above): false too.
inline bool ticket_decide(shared_header* h, uint64_t k, uint64_t value) {
  uint64_t w = __atomic_load_n(&h->watermark, __ATOMIC_ACQUIRE);
  if (k >= w + SHARED_RING) return false;
  uint64_t* word = &h->ring[k % SHARED_RING];
  uint64_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  for (;;) {
    if (!ring_open_for(v, k)) return false;
    if (__atomic_compare_exchange_n(word, &v, value, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE))
      return true;
  }
}

// Whether the daemon must be woken after a commit: the load after the
// commit's full fence (10 above).
inline bool bodies_need_wake(const shared_header* h) {
  return __atomic_load_n(&h->bodies_state, __ATOMIC_SEQ_CST) == BODIES_ASLEEP;
}
