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
  OP_COUNT = 11,  // slots in the dispatch table
};

// Every reply carries this type, whoever sent the request.
constexpr long REPLY_MTYPE = 1;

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

// The keys of the three objects of key K, in 32-bit arithmetic with wrap-around.
inline int32_t reply_key_of(int32_t key) {
  return static_cast<int32_t>(static_cast<uint32_t>(key) + 1u);
}
inline int32_t sem_key_of(int32_t key) {
  return static_cast<int32_t>(static_cast<uint32_t>(key) + 2u);
}
