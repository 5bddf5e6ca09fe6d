// SPDX-License-Identifier: GPL-2.0-or-later
// The request/reply record exchanged on the System V queues, its sizes on the
// queues and the operation codes. The daemon, the client and the preload
// library all use this one header, so the layout is written down once.
#pragma once

#include <cstddef>
#include <cstdint>

// Status of one file: inside every record, every database entry, every line of
// the save file and of the dump.
struct __attribute__((packed)) stat_rec {
  uint32_t uid;
  uint32_t gid;
  uint64_t ino;
  uint64_t dev;
  uint64_t rdev;
  uint32_t mode;
  uint32_t nlink;
};

constexpr size_t XA_BUF_SIZE = 1024;

// The record with an `mtype` word of type Mtype. Fields follow each other with
// no gaps; peers on the same host rely on the exact offsets.
template <typename Mtype>
struct __attribute__((packed)) ipc_record {
  Mtype mtype;
  uint32_t op;
  uint32_t opaque[2];
  stat_rec st;
  uint32_t xa_len;
  char xa_buf[XA_BUF_SIZE];
  int32_t xa_code;
  uint32_t origin;
};

using ipc_msg = ipc_record<long>;

enum : uint32_t {
  OP_CHOWN = 0,
  OP_CHMOD = 1,
  OP_MKNOD = 2,
  OP_STAT = 3,
  OP_UNLINK = 4,
  OP_LISTXATTR = 7,
  OP_GETXATTR = 8,
  OP_SETXATTR = 9,
  OP_REMOVEXATTR = 10,
  // One-way: "this inode is new". The entry of the key is dropped with its
  // attributes; with CREATE_STORE in `xa_code`, the request's `st` and
  // identity then become the new entry.
  OP_CREATE = 16,
  // From an asker (see below) whose wait for a reply has lasted: the daemon
  // sends again whatever replies to that asker it took off the reply queue
  // to make room or because they lay there uncollected. No reply of its own.
  // With FETCH_MISMATCH in xa_code, the asker also says that it dropped a
  // reply of its type that did not answer its request (counted).
  OP_FETCH = 17,
  OP_COUNT = 18,  // slots in the dispatch table
  // A one-way update in short (see compact_unpack): unpacked into the
  // update it carries before dispatch, so it has no slot of its own.
  OP_COMPACT = 18,
};

// The one-way requests, which get no reply and carry tickets.
inline bool op_is_one_way(uint32_t op) {
  return op == OP_CHOWN || op == OP_CHMOD || op == OP_MKNOD || op == OP_UNLINK || op == OP_CREATE;
}

// Whether removing one name of a file with this mode and link count takes
// its last link (a directory's second one is its own "."): only then is an
// unlink request sent, and only then does the daemon forget the entry.
inline bool takes_last_link(uint32_t mode, uint64_t nlink) {
  return nlink == 1 || ((mode & 0170000) == 0040000 && nlink == 2);
}

// uid or gid of a chown, setxattr or create request that leaves it as the
// entry has it (as chown's -1 does); an unrecorded file takes 0 there.
constexpr uint32_t ID_UNCHANGED = 0xffffffffu;

// xa_code of an OP_SETXATTR request: the caller's flags, with the values of
// <sys/xattr.h>. Only these two values on their own count; anything else
// (0 included) creates or replaces.
constexpr int32_t XA_SET_CREATE = 1;   // XATTR_CREATE: fail with EEXIST if it exists
constexpr int32_t XA_SET_REPLACE = 2;  // XATTR_REPLACE: fail with ENODATA if it does not

// xa_code of an attribute reply: 0, or one of these Linux errno values,
// whatever the numbers of the host's own errno.h.
constexpr int32_t XA_ENOMEM = 12;   // the daemon ran out of memory; nothing changed
constexpr int32_t XA_EEXIST = 17;   // XA_SET_CREATE, and the attribute exists
constexpr int32_t XA_EINVAL = 22;   // a set whose xa_len is shorter than its name
constexpr int32_t XA_ERANGE = 34;   // no NUL in the name, xa_len too large, or a list too long
constexpr int32_t XA_ENODATA = 61;  // no such attribute

// xa_code of an OP_FETCH request: a reply did not match (see OP_FETCH).
constexpr int32_t FETCH_MISMATCH = 1;

// xa_code of an OP_CREATE request: store the request's status as the entry.
constexpr int32_t CREATE_STORE = 1;

// xa_code of an OP_CHOWN request: the change is root's chown, which also
// takes the set-ID bits and the file capability away as Linux does. A chown
// request without it leaves the entry's mode and attributes alone.
constexpr int32_t CHOWN_DROPS_PRIVILEGE = 0x4b505256;

// xa_code means something else for each kind of record; these say which
// meaning a caller uses. In a request: the flags of a set (XA_SET_*), the
// privilege drop of a chown (CHOWN_DROPS_PRIVILEGE), the store of a create
// (CREATE_STORE), the note of a fetch (FETCH_MISMATCH). In an attribute
// reply: 0 or one of the XA_E* codes.
template <typename Mtype>
inline int32_t msg_set_flags(const ipc_record<Mtype>& m) { return m.xa_code; }
template <typename Mtype>
inline bool msg_chown_drops(const ipc_record<Mtype>& m) { return m.xa_code == CHOWN_DROPS_PRIVILEGE; }
template <typename Mtype>
inline bool msg_create_stores(const ipc_record<Mtype>& m) { return (m.xa_code & CREATE_STORE) != 0; }
template <typename Mtype>
inline bool msg_fetch_notes_mismatch(const ipc_record<Mtype>& m) { return m.xa_code == FETCH_MISMATCH; }
template <typename Mtype>
inline int32_t msg_result(const ipc_record<Mtype>& m) { return m.xa_code; }
template <typename Mtype>
inline void msg_set_result(ipc_record<Mtype>* m, int32_t code) { m->xa_code = code; }

// The identity of an inode: what a later inode that reuses the number does
// not share. It is the birth time that statx reports (STATX_BTIME); a file
// system without one gives no identity, and then nothing is checked.
// `present` is IDENT_PRESENT when the identity is there; an all-zero
// identity is none, and a request that carries none is served as if
// identities did not exist.
struct __attribute__((packed)) file_ident {
  int64_t sec;
  uint32_t nsec;
  uint32_t present;
};
constexpr uint32_t IDENT_PRESENT = 0x49444e54;  // "TNDI" read little-endian
static_assert(sizeof(file_ident) == 16);

inline bool ident_present(const file_ident& id) { return id.present == IDENT_PRESENT; }
inline bool ident_equal(const file_ident& a, const file_ident& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}

// A reply to a request that does not name its asker carries this type.
constexpr long REPLY_MTYPE = 1;

// Typed replies. A client names itself with an asker: a random value, drawn
// anew by every process and thread (and in a fork child), that stays the
// same in every pid namespace and is never a process id. The request then
// carries the asker as its mtype and is sent with the full receive limit as
// its payload, so that its last eight bytes, beyond the record, hold the
// asker xor ASKER_CHECK. The daemon sends the reply with the asker as its
// type, and the asker takes only messages of its own type off the reply
// queue: nobody else can receive, park or lose its reply. A request without
// the check is answered as every reply is, with type 1.
constexpr uint64_t ASKER_CHECK = 0x7e7e52454b534154ull;  // "TASKER~~" read little-endian
constexpr long ASKER_MIN = 2;                            // 1 is the type of the other replies
constexpr size_t ASKER_TAIL_AT = sizeof(ipc_record<long>);  // in the receive area
constexpr size_t IPC_ASK_PAYLOAD = sizeof(ipc_record<long>);

struct __attribute__((packed)) asked_request {
  ipc_record<long> msg;
  uint64_t check;
};
static_assert(sizeof(asked_request) == sizeof(long) + IPC_ASK_PAYLOAD);

// The asker that a received request names, or 0 when it names none.
inline long request_asker(const unsigned char* area, long received) {
  if (received != static_cast<long>(IPC_ASK_PAYLOAD)) return 0;
  long type;
  uint64_t check;
  __builtin_memcpy(&type, area, sizeof type);
  __builtin_memcpy(&check, area + ASKER_TAIL_AT, sizeof check);
  if (type < ASKER_MIN || check != (static_cast<uint64_t>(type) ^ ASKER_CHECK)) return 0;
  return type;
}

// The payload of a typed reply: a status reply needs no more than the
// status (the rest of the record is what the asker sent), so that many more
// fit into the reply queue; attribute replies go whole.
inline size_t typed_reply_payload(uint32_t op) {
  return op == OP_STAT ? offsetof(ipc_record<long>, xa_len) - sizeof(long)
                       : sizeof(ipc_record<long>) - sizeof(long);
}

// Sizes on the queues: a reply carries everything after `mtype`; a request is
// received with the whole record size as its limit, into an area with room for
// `mtype` plus that limit.
constexpr size_t IPC_REPLY_PAYLOAD = sizeof(ipc_msg) - sizeof(long);
constexpr size_t IPC_RECV_LIMIT = sizeof(ipc_msg);
constexpr size_t IPC_RECV_AREA = sizeof(long) + IPC_RECV_LIMIT;

static_assert(sizeof(stat_rec) == 40);
static_assert(offsetof(stat_rec, uid) == 0);
static_assert(offsetof(stat_rec, gid) == 4);
static_assert(offsetof(stat_rec, ino) == 8);
static_assert(offsetof(stat_rec, dev) == 16);
static_assert(offsetof(stat_rec, rdev) == 24);
static_assert(offsetof(stat_rec, mode) == 32);
static_assert(offsetof(stat_rec, nlink) == 36);

// Layout where `long` is 4 bytes wide.
using ipc_msg_long32 = ipc_record<int32_t>;
static_assert(offsetof(ipc_msg_long32, mtype) == 0);
static_assert(offsetof(ipc_msg_long32, op) == 4);
static_assert(offsetof(ipc_msg_long32, opaque) == 8);
static_assert(offsetof(ipc_msg_long32, st) == 16);
static_assert(offsetof(ipc_msg_long32, xa_len) == 56);
static_assert(offsetof(ipc_msg_long32, xa_buf) == 60);
static_assert(offsetof(ipc_msg_long32, xa_code) == 1084);
static_assert(offsetof(ipc_msg_long32, origin) == 1088);
static_assert(sizeof(ipc_msg_long32) == 1092);

// Layout on this host (x86-64: `long` is 8 bytes).
static_assert(sizeof(long) == 8, "the record layout below is for 8-byte long");
static_assert(offsetof(ipc_msg, mtype) == 0);
static_assert(offsetof(ipc_msg, op) == 8);
static_assert(offsetof(ipc_msg, opaque) == 12);
static_assert(offsetof(ipc_msg, st) == 20);
static_assert(offsetof(ipc_msg, xa_len) == 60);
static_assert(offsetof(ipc_msg, xa_buf) == 64);
static_assert(offsetof(ipc_msg, xa_code) == 1088);
static_assert(offsetof(ipc_msg, origin) == 1092);
static_assert(sizeof(ipc_msg) == 1096);
static_assert(IPC_REPLY_PAYLOAD == 1088);
static_assert(IPC_RECV_LIMIT == 1096);
static_assert(IPC_RECV_AREA == 1104);

// Where a request carries the identity of its file. The requests that use no
// attribute bytes (chown, chmod, mknod, stat, unlink, create) carry it in the
// first bytes of xa_buf. The attribute requests carry it in the last bytes of
// xa_buf: a name is at most 255 bytes and its NUL, so get and remove never
// reach them, and list sends no data; a set request carries it only when its
// name, NUL and value leave those bytes free (xa_len <= IDENT_TAIL_LIMIT); a
// longer set carries none, and the library sends a stat request with the
// identity before it, which drops a stale entry first.
constexpr size_t IDENT_HEAD_AT = 0;
constexpr size_t IDENT_TAIL_AT = XA_BUF_SIZE - sizeof(file_ident);
constexpr uint32_t IDENT_TAIL_LIMIT = IDENT_TAIL_AT;

inline bool op_uses_xattr_bytes(uint32_t op) {
  return op == OP_LISTXATTR || op == OP_GETXATTR || op == OP_SETXATTR || op == OP_REMOVEXATTR;
}

// The identity that a request carries (all zero when it carries none).
template <typename Mtype>
inline file_ident msg_ident(const ipc_record<Mtype>& m) {
  file_ident id{};
  size_t at = IDENT_HEAD_AT;
  if (op_uses_xattr_bytes(m.op)) {
    if (m.op == OP_SETXATTR && m.xa_len > IDENT_TAIL_LIMIT) return id;
    at = IDENT_TAIL_AT;
  }
  __builtin_memcpy(&id, m.xa_buf + at, sizeof id);
  if (!ident_present(id)) id = file_ident{};
  return id;
}

// Puts the identity into the request. For an attribute request it goes to
// the tail, so fill the name and value first: a set too long to carry it is
// left as it is, and false says so.
template <typename Mtype>
inline bool msg_set_ident(ipc_record<Mtype>* m, const file_ident& id) {
  if (!ident_present(id)) return true;
  size_t at = IDENT_HEAD_AT;
  if (op_uses_xattr_bytes(m->op)) {
    if (m->op == OP_SETXATTR && m->xa_len > IDENT_TAIL_LIMIT) return false;
    at = IDENT_TAIL_AT;
  }
  __builtin_memcpy(m->xa_buf + at, &id, sizeof id);
  return true;
}

static_assert(offsetof(file_ident, sec) == 0);
static_assert(offsetof(file_ident, nsec) == 8);
static_assert(offsetof(file_ident, present) == 12);
// Offsets in the record where `long` is 4 bytes wide, and on this host.
static_assert(offsetof(ipc_msg_long32, xa_buf) + IDENT_HEAD_AT == 60);
static_assert(offsetof(ipc_msg_long32, xa_buf) + IDENT_TAIL_AT == 1068);
static_assert(offsetof(ipc_msg_long32, xa_buf) + IDENT_TAIL_AT + sizeof(file_ident) ==
              offsetof(ipc_msg_long32, xa_code));
static_assert(offsetof(ipc_msg, xa_buf) + IDENT_HEAD_AT == 64);
static_assert(offsetof(ipc_msg, xa_buf) + IDENT_TAIL_AT == 1072);
// A get or remove name (at most 255 bytes and a NUL) never reaches the tail.
static_assert(255 + 1 <= IDENT_TAIL_AT);

// A one-way update in short. Such an update uses of the record only its
// status, the identity and ticket at the head of xa_buf and its xa_code
// (at the record's far end), so the library sends it as OP_COMPACT with the
// record up to xa_buf[COMPACT_BUF_BYTES]: the update's op at COMPACT_OP_AT
// and its xa_code at COMPACT_CODE_AT in xa_buf. A request queue of the usual
// 16384 bytes then holds some 170 updates rather than 15 full records, and
// many writers wait for room far less. The receive loop unpacks it in place
// into the update itself, so every handler sees the full record it knows.
constexpr size_t COMPACT_OP_AT = 32;
constexpr size_t COMPACT_CODE_AT = 36;
constexpr size_t COMPACT_BUF_BYTES = 40;
constexpr size_t COMPACT_PAYLOAD = offsetof(ipc_record<long>, xa_buf) - sizeof(long) + COMPACT_BUF_BYTES;
static_assert(COMPACT_OP_AT >= 2 * sizeof(file_ident) && COMPACT_CODE_AT + 4 <= COMPACT_BUF_BYTES);
static_assert(COMPACT_PAYLOAD == 96);

// The short form of the one-way update *m into *out (COMPACT_PAYLOAD bytes
// after mtype matter).
inline void compact_pack(const ipc_msg& m, ipc_msg* out) {
  __builtin_memcpy(out, &m, sizeof(long) + COMPACT_PAYLOAD);
  out->op = OP_COMPACT;
  __builtin_memcpy(out->xa_buf + COMPACT_OP_AT, &m.op, sizeof m.op);
  __builtin_memcpy(out->xa_buf + COMPACT_CODE_AT, &m.xa_code, sizeof m.xa_code);
}

// Turns a received OP_COMPACT record into the update it carries: its op and
// xa_code back in their fields, the bytes that carried them zero again (as
// every byte beyond a short request is). False, and nothing changed, for any
// other record or for one that carries no one-way update (it is dropped).
inline bool compact_unpack(ipc_msg* m) {
  if (m->op != OP_COMPACT) return false;
  uint32_t op;
  int32_t code;
  __builtin_memcpy(&op, m->xa_buf + COMPACT_OP_AT, sizeof op);
  __builtin_memcpy(&code, m->xa_buf + COMPACT_CODE_AT, sizeof code);
  if (!op_is_one_way(op)) return false;
  m->op = op;
  m->xa_code = code;
  __builtin_memset(m->xa_buf + COMPACT_OP_AT, 0, COMPACT_BUF_BYTES - COMPACT_OP_AT);
  return true;
}
