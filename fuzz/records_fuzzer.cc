// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary received messages to the real receive path (handle_received,
// the dispatch table, the handlers, the table) and checks after every message
// that the table is whole and that the reply was what the code asks for;
// after every input, that the read table agrees with the table.
//
// An input is a run of messages. Each message is a 4-byte header and a body:
//   h0  received payload length (mostly a full record; see payload_length);
//       a receive of the whole limit with bit 0 set names an asker (the
//       tail check beyond the record), whose type the reply must carry
//   h1  body size: h1 * 2 bytes, or the whole received length for 255; the
//       body is copied over the area from mtype on, the rest of what was
//       "received" reads zero and what lies beyond it holds stale bytes
//   h2  unless its top two bits are set: dev/ino from a small set of keys
//       (several share a bucket) so that entries are met again; bit 4 turns
//       on debug, bit 5 unknown_is_real, for this message
//   h3  low nibble below 12: the op (else the body's own); bit 6: set flags
//       (bits 4-5) in xa_code; bit 7: xa_len = name, NUL and h1 % 64 bytes;
//       low nibble 12: the record goes in short (OP_COMPACT, its payload
//       length), carrying a one-way update chosen by the body's op, or the
//       body's op itself when that is 12 or above
// The table lives on across inputs for a while and is then emptied, so that
// long-lived state is exercised. A crash file alone starts from an empty
// table, so a failed check also writes records-replay-<pid>: every message
// since the table was last emptied, as one input that replays the failure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/daemon.h"
#include "db/db.h"
#include "db/published.h"
#include "db/xattr.h"
#include "daemon/serve.h"
#include "ipc/ipc_msg.h"

namespace {

constexpr size_t MAX_ENTRIES = 512;   // empty the table past this many
constexpr unsigned RESET_EVERY = 500;  // or after this many inputs
constexpr uint8_t STALE = 0xa5;        // what an earlier request left behind

// Every message since the table was last emptied, each padded to the body
// it took, so that their concatenation parses the same way.
std::vector<uint8_t> history;
constexpr size_t HISTORY_LIMIT = 16 << 20;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "records_fuzzer: %s\n", what);
  if (!history.empty() && history.size() < HISTORY_LIMIT) {
    char path[64];
    snprintf(path, sizeof path, "records-replay-%d", static_cast<int>(getpid()));
    if (FILE* f = fopen(path, "wb")) {
      fwrite(history.data(), 1, history.size(), f);
      fclose(f);
      fprintf(stderr, "records_fuzzer: the messages since the last reset are in %s\n", path);
    }
  }
  abort();
}

#define CHECK(cond) \
  do {              \
    if (!(cond)) fail(#cond); \
  } while (0)

// Keys that meet again and again: three land in bucket 0 (0/0, 0/10009,
// 1/1681), two more wrap around in the multiply (2^61/0 and ~0/8328 also hash
// to 0), and the rest are ordinary.
constexpr std::pair<uint64_t, uint64_t> KEYS[16] = {
    {0, 0},        {0, 10009},   {1, 1681},       {1ull << 61, 0},
    {~0ull, 8328}, {0, 1},       {0, 10010},      {2051, 131074},
    {5, 5},        {5, 6},       {7, 0},          {0, 10008},
    {3, 3},        {3, 4},       {0x803, 12},     {0x803, 13},
};

struct alignas(8) area_t {
  unsigned char bytes[IPC_RECV_AREA];
};
area_t area;

ipc_msg& area_msg() { return *reinterpret_cast<ipc_msg*>(area.bytes); }

int replies;
bool bad_reply_address;

// The daemon's seam with its reply queue replaced: every reply is counted
// here, and must be sent from the receive area itself.
int count_reply(int, const void* msg, size_t, int) {
  ++replies;
  if (static_cast<const unsigned char*>(msg) != area.bytes) bad_reply_address = true;
  return 0;
}

system_calls fuzz_system() {
  system_calls s = real_system;
  s.msgsnd = count_reply;
  return s;
}
const system_calls FUZZ_SYSTEM = fuzz_system();
daemon_state fuzz_daemon;

bool answers(uint32_t op) {
  return op == OP_STAT || op == OP_LISTXATTR || op == OP_GETXATTR || op == OP_SETXATTR ||
         op == OP_REMOVEXATTR;
}

bool has_handler(uint32_t op) {
  return op < OP_COUNT && (dispatch_table[op].handle || dispatch_table[op].daemon_handle);
}

// The op a received record is handled as: a one-way update in short as the
// update it carries.
uint32_t handled_op(const ipc_msg& req) {
  ipc_msg m = req;
  compact_unpack(&m);
  return m.op;
}

size_t payload_length(uint8_t h0) {
  unsigned low = h0 & 0xf;
  switch (h0 >> 4) {
    case 10: return IPC_RECV_LIMIT;                  // the most a receive delivers
    case 11: return IPC_RECV_LIMIT - 4;
    case 12: return low;                             // not even a whole op
    case 13: return 52 + low * 4;                    // cut inside st or xa_len
    case 14: return IPC_REPLY_PAYLOAD - low * 2;     // cut inside xa_code/origin
    case 15: return std::min<size_t>(low * 73, IPC_RECV_LIMIT);
    default: return IPC_REPLY_PAYLOAD;               // a full record, as clients send
  }
}

// --- Table invariants -----------------------------------------------------

using key_t3 = std::tuple<uint64_t, uint64_t, uint32_t>;

void check_attributes(const db_entry* e) {
  std::vector<std::string> names;
  size_t n = 0;
  for (const xattr_node* x = e->xattrs; x; x = x->next) {
    CHECK(++n < 100000);  // a cycle
    CHECK(x->name != nullptr);
    CHECK(x->value || x->value_len == 0);
    // Only requests make attributes, and a request's value fits its buffer.
    CHECK(x->value_len < XA_BUF_SIZE);
    names.emplace_back(x->name);
  }
  std::sort(names.begin(), names.end());
  CHECK(std::adjacent_find(names.begin(), names.end()) == names.end());
}

// One chain: its entries belong to it, are linked both ways and are found.
void check_chain(uint32_t h, std::vector<const db_entry*>* out, std::vector<key_t3>* keys) {
  const db_entry* prev = nullptr;
  size_t n = 0;
  for (const db_entry* e = fuzz_daemon.table.buckets[h]; e; prev = e, e = e->next) {
    CHECK(++n < 1000000);  // a cycle
    CHECK(db_hash(e->st.dev, e->st.ino) == h);
    CHECK(e->prev == prev);
    CHECK(e->origin == 0);  // every request is handled with origin 0
    CHECK(db_find(fuzz_daemon.table, e->st.dev, e->st.ino, e->origin) == e);
    check_attributes(e);
    out->push_back(e);
    keys->emplace_back(e->st.dev, e->st.ino, e->origin);
  }
}

// After every message: the chain that the request's key names, and no key
// twice in it. The whole table is checked once per input (check_table), as
// its 10009 heads cost more than the message itself.
void check_bucket_of(const stat_rec& st) {
  std::vector<const db_entry*> entries;
  std::vector<key_t3> keys;
  check_chain(db_hash(st.dev, st.ino), &entries, &keys);
  std::sort(keys.begin(), keys.end());
  CHECK(std::adjacent_find(keys.begin(), keys.end()) == keys.end());
}

void check_table() {
  std::vector<const db_entry*> by_bucket;
  std::vector<key_t3> keys;
  for (uint32_t h = 0; h < DB_BUCKETS; ++h) check_chain(h, &by_bucket, &keys);
  CHECK(by_bucket.size() == db_count(fuzz_daemon.table));

  std::sort(keys.begin(), keys.end());
  CHECK(std::adjacent_find(keys.begin(), keys.end()) == keys.end());

  // The walk meets the same entries in the same order, each once.
  size_t i = 0;
  for (const db_entry* e = db_next(fuzz_daemon.table, nullptr); e; e = db_next(fuzz_daemon.table, e)) {
    CHECK(i < by_bucket.size());
    CHECK(e == by_bucket[i]);
    ++i;
  }
  CHECK(i == by_bucket.size());
  // The read table follows every change, whichever handler made it.
  CHECK(published_consistent(fuzz_daemon.pub, fuzz_daemon.table));
}

void empty_table() {
  std::vector<db_entry*> all;
  for (db_entry* e = db_next(fuzz_daemon.table, nullptr); e; e = db_next(fuzz_daemon.table, e)) all.push_back(e);
  for (db_entry* e : all) db_erase(fuzz_daemon.table, e);
  CHECK(db_count(fuzz_daemon.table) == 0);
  CHECK(db_next(fuzz_daemon.table, nullptr) == nullptr);
  db_clear(fuzz_daemon.table);
  published_fill(fuzz_daemon.pub, fuzz_daemon.table);
  history.clear();
}

// --- What a request should do, for the attribute requests ----------------

struct before_t {
  ipc_msg req;           // the request as the handler receives it
  bool well_named;       // a NUL within xa_buf
  std::string name;
  bool had_entry;
  stat_rec old_st;
  bool had_attr;
  std::string old_value;
  uint64_t count;
};

before_t snapshot(const unsigned char* bytes, size_t got) {
  before_t b;
  unsigned char copy[IPC_RECV_AREA];
  memcpy(copy, bytes, IPC_RECV_AREA);
  if (got < IPC_RECV_AREA) memset(copy + got, 0, IPC_RECV_AREA - got);
  memcpy(&b.req, copy, sizeof b.req);
  b.req.origin = 0;
  const void* nul = memchr(b.req.xa_buf, 0, XA_BUF_SIZE);
  b.well_named = nul != nullptr;
  if (nul) b.name.assign(b.req.xa_buf, static_cast<size_t>(static_cast<const char*>(nul) - b.req.xa_buf));
  db_entry* e = db_find(fuzz_daemon.table, b.req.st.dev, b.req.st.ino, 0);
  b.had_entry = e != nullptr;
  if (e) b.old_st = e->st;
  xattr_node* x = e && b.well_named ? xattr_find(e, b.name.c_str()) : nullptr;
  b.had_attr = x != nullptr;
  if (x) b.old_value.assign(x->value ? x->value : "", x->value_len);
  b.count = db_count(fuzz_daemon.table);
  return b;
}

long expected_mtype = REPLY_MTYPE;

bool same_st(const stat_rec& a, const stat_rec& b) { return memcmp(&a, &b, sizeof a) == 0; }

// The fields that no handler touches: op and the client's own words.
void check_header_kept(const before_t& b, const ipc_msg& r) {
  CHECK(r.op == b.req.op);
  CHECK(memcmp(r.opaque, b.req.opaque, sizeof r.opaque) == 0);
  CHECK(r.mtype == expected_mtype);
  CHECK(r.origin == 0);
}

const xattr_node* attr_of(const before_t& b) {
  db_entry* e = db_find(fuzz_daemon.table, b.req.st.dev, b.req.st.ino, 0);
  return e ? xattr_find(e, b.name.c_str()) : nullptr;
}

void check_stat_reply(const before_t& b, const ipc_msg& r) {
  // Only the status fields may differ, and nlink never.
  CHECK(r.st.nlink == b.req.st.nlink);
  CHECK(r.xa_len == b.req.xa_len);
  CHECK(r.xa_code == b.req.xa_code);
  CHECK(memcmp(r.xa_buf, b.req.xa_buf, XA_BUF_SIZE) == 0);
  if (b.had_entry) {
    CHECK(r.st.uid == b.old_st.uid && r.st.gid == b.old_st.gid);
    CHECK(r.st.dev == b.old_st.dev && r.st.ino == b.old_st.ino);
    CHECK(r.st.rdev == b.old_st.rdev && r.st.mode == b.old_st.mode);
  } else {
    CHECK(r.st.dev == b.req.st.dev && r.st.ino == b.req.st.ino);
    CHECK(r.st.rdev == b.req.st.rdev && r.st.mode == b.req.st.mode);
    if (fuzz_daemon.settings.unknown_is_real) {
      CHECK(r.st.uid == b.req.st.uid && r.st.gid == b.req.st.gid);
    } else {
      CHECK(r.st.uid == 0 && r.st.gid == 0);
    }
  }
  CHECK(db_count(fuzz_daemon.table) == b.count);
}

void check_list_reply(const before_t& b, const ipc_msg& r) {
  CHECK(same_st(r.st, b.req.st));
  CHECK(db_count(fuzz_daemon.table) == b.count);
  CHECK(r.xa_code == 0 || r.xa_code == 34);
  const db_entry* e = db_find(fuzz_daemon.table, b.req.st.dev, b.req.st.ino, 0);
  size_t used = 0;
  const xattr_node* x = e ? e->xattrs : nullptr;
  for (; x; x = x->next) {
    size_t len = strlen(x->name);
    if (used + len + 1 > XA_BUF_SIZE) break;
    CHECK(used + len + 1 <= r.xa_len);
    CHECK(memcmp(r.xa_buf + used, x->name, len + 1) == 0);
    used += len + 1;
  }
  CHECK(r.xa_len == used);
  CHECK(r.xa_code == (x ? 34 : 0));
}

void check_get_reply(const before_t& b, const ipc_msg& r) {
  CHECK(same_st(r.st, b.req.st));
  CHECK(db_count(fuzz_daemon.table) == b.count);
  if (!b.well_named) return;  // outside what a client sends
  if (b.had_attr) {
    CHECK(r.xa_code == 0);
    CHECK(r.xa_len == b.old_value.size());
    CHECK(memcmp(r.xa_buf, b.old_value.data(), b.old_value.size()) == 0);
  } else {
    CHECK(r.xa_code == 61);
    CHECK(r.xa_len == 0);
  }
}

void check_remove_reply(const before_t& b, const ipc_msg& r) {
  CHECK(same_st(r.st, b.req.st));
  CHECK(r.xa_len == 0);
  CHECK(db_count(fuzz_daemon.table) == b.count);  // the entry stays, also without attributes
  if (!b.well_named) return;
  CHECK(r.xa_code == (b.had_attr ? 0 : 61));
  CHECK(attr_of(b) == nullptr);
}

void check_set_reply(const before_t& b, const ipc_msg& r) {
  CHECK(same_st(r.st, b.req.st));
  CHECK(r.xa_len == 0);
  size_t name_size = b.name.size() + 1;
  bool well_formed = b.well_named && b.req.xa_len >= name_size && b.req.xa_len <= XA_BUF_SIZE;
  // Outside the limits the handling is open, as long as it replies once and
  // reads nothing past the buffer (which the sanitizers and check_table see).
  if (!well_formed) return;
  const db_entry* e = db_find(fuzz_daemon.table, b.req.st.dev, b.req.st.ino, 0);
  CHECK(e != nullptr);
  if (b.had_entry) {
    CHECK(db_count(fuzz_daemon.table) == b.count);
    CHECK(same_st(e->st, b.old_st));  // a set never changes a known status
  } else {
    CHECK(db_count(fuzz_daemon.table) == b.count + 1);
    stat_rec want = b.req.st;
    if (want.uid == 0xffffffffu) want.uid = 0;
    if (want.gid == 0xffffffffu) want.gid = 0;
    CHECK(same_st(e->st, want));
  }
  int32_t flags = b.req.xa_code;
  std::string value(b.req.xa_buf + name_size, b.req.xa_len - name_size);
  const xattr_node* x = attr_of(b);
  if (b.had_attr && flags == 1) {
    CHECK(r.xa_code == 17);
    CHECK(x && std::string(x->value ? x->value : "", x->value_len) == b.old_value);
  } else if (!b.had_attr && flags == 2) {
    CHECK(r.xa_code == 61);
    CHECK(x == nullptr);
  } else {
    CHECK(r.xa_code == 0);
    CHECK(x && std::string(x->value ? x->value : "", x->value_len) == value);
    if (!b.had_attr) CHECK(e->xattrs == x);  // newest first
  }
}

void run_one(const uint8_t*& p, const uint8_t* end) {
  uint8_t h[4] = {0, 0, 0, 0};
  for (uint8_t& c : h) c = p < end ? *p++ : 0;

  size_t len = payload_length(h[0]);
  size_t got = sizeof(long) + len;
  size_t want = h[1] == 255 ? got : std::min<size_t>(got, h[1] * 2u);
  size_t body = std::min<size_t>(want, static_cast<size_t>(end - p));
  if (history.size() < HISTORY_LIMIT) {
    history.insert(history.end(), h, h + 4);
    history.insert(history.end(), p, p + body);
    history.insert(history.end(), want - body, 0);  // read as zero anyway
  }

  memset(area.bytes, STALE, sizeof area.bytes);
  memset(area.bytes, 0, got);
  memcpy(area.bytes, p, body);
  p += body;

  ipc_msg& m = area_msg();
  expected_mtype = REPLY_MTYPE;
  if (len == IPC_ASK_PAYLOAD && (h[0] & 1)) {
    long asker = ASKER_MIN + static_cast<long>(static_cast<unsigned long>(m.mtype) >> 2);
    uint64_t check = static_cast<uint64_t>(asker) ^ ASKER_CHECK;
    m.mtype = asker;
    memcpy(area.bytes + ASKER_TAIL_AT, &check, sizeof check);
    expected_mtype = asker;
  }
  daemon_settings& s = fuzz_daemon.settings;
  s.debug = 0;
  s.unknown_is_real = 0;
  if ((h[2] & 0xc0) != 0xc0) {
    m.st.dev = KEYS[h[2] & 15].first;
    m.st.ino = KEYS[h[2] & 15].second;
    s.debug = (h[2] >> 4) & 1;
    s.unknown_is_real = (h[2] >> 5) & 1;
  }
  if ((h[3] & 15) < 12) m.op = h[3] & 15;
  if (h[3] & 0x40) m.xa_code = (h[3] >> 4) & 3;
  if (h[3] & 0x80)
    m.xa_len = static_cast<uint32_t>(
        std::min<size_t>(XA_BUF_SIZE, strnlen(m.xa_buf, XA_BUF_SIZE) + 1 + h[1] % 64));
  if ((h[3] & 15) == 12) {
    static const uint32_t ONE_WAY[] = {OP_CHOWN, OP_CHMOD, OP_MKNOD, OP_UNLINK, OP_CREATE};
    if (m.op < 12) m.op = ONE_WAY[m.op % 5];
    ipc_msg full = m, in_short;
    compact_pack(full, &in_short);
    len = COMPACT_PAYLOAD;
    got = sizeof(long) + len;
    memset(area.bytes, STALE, sizeof area.bytes);
    memcpy(area.bytes, &in_short, got);
  }

  before_t b = snapshot(area.bytes, got);
  replies = 0;
  bad_reply_address = false;
  handle_received(fuzz_daemon, area.bytes, static_cast<long>(len));

  uint32_t op = handled_op(b.req);
  CHECK(!bad_reply_address);
  CHECK(replies == (answers(op) ? 1 : 0));
  if (replies) {
    const ipc_msg& r = area_msg();
    // An attribute reply never claims more than its buffer; a stat reply
    // carries the client's own xa_len back, whatever it was.
    if (op != OP_STAT) CHECK(r.xa_len <= XA_BUF_SIZE);
    check_header_kept(b, r);
    switch (op) {
      case OP_STAT: check_stat_reply(b, r); break;
      case OP_LISTXATTR: check_list_reply(b, r); break;
      case OP_GETXATTR: check_get_reply(b, r); break;
      case OP_SETXATTR: check_set_reply(b, r); break;
      case OP_REMOVEXATTR: check_remove_reply(b, r); break;
    }
  }
  if (!has_handler(op)) {
    // Dropped: the table is as it was, and nothing stale was left in the
    // area for a handler to read.
    CHECK(db_count(fuzz_daemon.table) == b.count);
    CHECK(memcmp(area.bytes, &b.req, sizeof b.req) == 0);
    for (size_t i = sizeof b.req; i < IPC_RECV_AREA; ++i) CHECK(area.bytes[i] == 0 || i < got);
  }
  check_bucket_of(b.req.st);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_daemon.sys = &FUZZ_SYSTEM;
  db_clear(fuzz_daemon.table);
  if (!published_create_private(fuzz_daemon.pub, false)) fail("no memory for the read table");
  published_fill(fuzz_daemon.pub, fuzz_daemon.table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned inputs;
  if (++inputs % RESET_EVERY == 0 || db_count(fuzz_daemon.table) > MAX_ENTRIES) empty_table();
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  while (p < end) run_one(p, end);
  check_table();
  return 0;
}
