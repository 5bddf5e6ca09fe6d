// SPDX-License-Identifier: GPL-2.0-or-later
// The last save a run may leave out: the one at its end, when the files of
// the set still hold exactly what the table holds. The loads note what they
// read (which file, whether all of it, and into what), and so does every
// save; the table's digest is taken when the table is next used. At shutdown
// the save is left out when every file of the set is still the very file
// that was read or written (same inode, size and times) and the table was
// not used since, or its digest is the same: then the files keep their
// bytes, their times and their inodes.
//
// The digest covers everything the three files are written from: each saved
// entry's record, identity and attributes, in walk order. A change made
// anywhere (any handler, a removal, an orphan, an identity learnt on a
// stat) shows in it without the code that made it having to say so, and a
// change undone again leaves nothing to save. A changed entry goes unseen
// only when its 64-bit fold happens to be the old one's, a chance of about
// one in 2^64.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include "db/db.h"
#include "db/xattr.h"
#include "ipc/mix.h"
#include "persist/persist.h"
#include "persist/save_internal.h"
#include "settings/settings.h"

using namespace save_internal;

namespace {

// Each entry's words are folded into 64 bits with products that do not wait
// for each other, then chained into two lanes with a multiply-add each, so
// that order counts.
struct digest {
  uint64_t a = 0x243f6a8885a308d3ull;
  uint64_t b = 0x13198a2e03707344ull;
  bool operator==(const digest&) const = default;
};

struct entry_hash {
  uint64_t x = 0x452821e638d01377ull;
  uint64_t n = 0;  // words taken, for the keys of the next one
};

constexpr uint64_t KEYS[8] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                              0xd6e8feb86659fd93ull, 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                              0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};

void take(entry_hash* h, uint64_t w) {
  uint64_t k = KEYS[h->n & 7] + h->n;
  uint64_t m = KEYS[(h->n + 3) & 7];
  ++h->n;
  unsigned __int128 p = static_cast<unsigned __int128>(w ^ k) * m;
  h->x += static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

void take_bytes(entry_hash* h, const void* bytes, size_t len) {
  take(h, len);
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (; len >= 8; p += 8, len -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    take(h, w);
  }
  if (len) {
    uint64_t w = 0;
    memcpy(&w, p, len);
    take(h, w);
  }
}

void chain(digest* d, const entry_hash& h) {
  uint64_t v = mix64(h.x ^ h.n);
  d->a = d->a * 0x5851f42d4c957f2dull + v;
  d->b = (d->b ^ v) * 0x14057b7ef767814full;
}

digest table_digest(const db& t) {
  digest d;
  uint64_t count = 0;
  for (const db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
    if (e->next) __builtin_prefetch(e->next);
    if (!db_saved(e)) continue;
    ++count;
    entry_hash h;
    uint64_t w[5];
    static_assert(sizeof w == sizeof e->st);
    memcpy(w, &e->st, sizeof w);
    for (uint64_t v : w) take(&h, v);
    if (ident_present(e->id)) {
      take(&h, static_cast<uint64_t>(e->id.sec));
      take(&h, e->id.nsec);
    } else {
      take(&h, ~0ull);
    }
    for (const xattr_node* n = e->xattrs; n; n = n->next) {
      take_bytes(&h, n->name, strlen(n->name));
      take_bytes(&h, n->value, n->value_len);
    }
    chain(&d, h);
  }
  d.a ^= count;
  d.b += count;
  return d;
}

// The digest is taken only when the table is first used after the load or a
// save; a run that never looks anything up (a command that makes no
// requests, or whose stats the read table answers) has nothing to compare.
void take_digest(db& t, void* ctx) {
  persist_state& ps = *static_cast<persist_state*>(ctx);
  digest d = table_digest(t);
  ps.baseline[0] = d.a;
  ps.baseline[1] = d.b;
  ps.digest_taken = true;
}

void digest_when_used(persist_state& ps, db& t) {
  ps.digest_taken = false;
  db_call_before_next_use(t, take_digest, &ps);
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the output's file is still the one that was read.
bool still_as_read(const persist_state& ps, const save_output& out) {
  const file_state* f = nullptr;
  for (const file_state& n : ps.noted)
    if (n.path == out.path) f = &n;
  if (!f || !f->clean) return false;
  char target[PATH_MAX];
  if (!save_internal::final_target(out.path, target, sizeof target)) return false;
  struct stat st;
  if (stat(target, &st) != 0) return errno == ENOENT && !f->exists;
  return f->exists && S_ISREG(st.st_mode) && st.st_dev == f->dev && st.st_ino == f->ino &&
         st.st_size == f->size && same_time(st.st_mtim, f->mtime) && same_time(st.st_ctim, f->ctime);
}

}  // namespace

void take_baseline(persist_state& ps, const daemon_settings& settings, db& t) {
  forget_baseline(ps, t);
  if (!settings.save_file || ps.must_save) return;
  save_output outs[MAX_SAVE_OUTPUTS];
  size_t n = save_outputs(settings, outs);
  for (size_t i = 0; i < n; ++i) {
    if (!outs[i].path) continue;
    const file_state* f = nullptr;
    for (const file_state& s : ps.noted)
      if (s.path == outs[i].path) f = &s;
    // A file of the set that was not read, or not whole, may hold other
    // lines than the table.
    if (!f || !f->clean) return;
  }
  digest_when_used(ps, t);
  ps.have_baseline = true;
}

bool save_changes_nothing(const persist_state& ps, const daemon_settings& settings, const db& t) {
  if (!ps.have_baseline || !settings.save_file) return false;
  save_output outs[MAX_SAVE_OUTPUTS];
  size_t n = save_outputs(settings, outs);
  for (size_t i = 0; i < n; ++i)
    if (outs[i].path && !still_as_read(ps, outs[i])) return false;
  return !ps.digest_taken || table_digest(t) == digest{ps.baseline[0], ps.baseline[1]};
}

void forget_baseline(persist_state& ps, db& t) {
  ps.have_baseline = false;
  db_call_before_next_use(t, nullptr, nullptr);
}

void renew_baseline(persist_state& ps, const daemon_settings& settings, db& t) {
  forget_baseline(ps, t);
  ps.must_save = false;  // the save removed what it had to
  if (!settings.save_file) return;
  save_output outs[MAX_SAVE_OUTPUTS];
  size_t n = save_outputs(settings, outs);
  for (size_t i = 0; i < n; ++i) {
    if (!outs[i].path) continue;
    file_state* f = note_for(ps, outs[i].path);
    char target[PATH_MAX];
    struct stat st;
    // A FIFO or device is written anew every time.
    if (!f || !save_internal::final_target(outs[i].path, target, sizeof target) || stat(target, &st) != 0 ||
        !S_ISREG(st.st_mode))
      return;
    f->clean = true;
    set_state(f, st);
  }
  digest_when_used(ps, t);
  ps.have_baseline = true;
}
