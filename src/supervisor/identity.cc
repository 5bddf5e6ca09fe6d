// SPDX-License-Identifier: GPL-2.0-or-later
// The identity calls, as the kernel treats root and others, on the
// invented identity of the caller's process; the transitions are the shared
// rules'.
#include <errno.h>
#include <linux/capability.h>
#include <stdint.h>
#include <linux/securebits.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <vector>

#include "ipc/shared_table.h"
#include "supervisor/internal.h"

namespace {

// The transitions are the shared rules'.
long set_fs(id_set* s, bool privileged, uint32_t id) {
  bool changed;
  return rules_set_fs_id(s, privileged, id, &changed);
}

// An id as a 16-bit call has it: what does not fit is the overflow id.
uint16_t low_id(uint32_t id) { return id > 0xffff ? 65534 : static_cast<uint16_t>(id); }
// The 16-bit -1 is -1.
uint32_t high_id(uint16_t id) { return id == 0xffff ? UINT32_MAX : id; }

long put_ids(notice* n, const id_set& s) {
  const auto* a = n->req->data.args;
  uint32_t v[3] = {s.r, s.e, s.s};
  for (int i = 0; i < 3; ++i) {
    uint16_t low = low_id(v[i]);
    long r = n->ids16 ? write_mem(n, a[i], &low, sizeof low) : write_mem(n, a[i], &v[i], sizeof v[i]);
    if (r) return r;
  }
  return 0;
}

// Whether `pid` names the calling thread, as the kernel takes it in capget
// and capset: 0, or its id in its own PID namespace (libcap-ng names it so).
bool own_thread(notice* n, int pid) {
  if (pid == 0) return true;
  std::string ids = status_field(n->tid, "NSpid:");
  size_t last = ids.find_last_of(" \t");
  const char* own = ids.c_str() + (last == std::string::npos ? 0 : last + 1);
  return pid > 0 && atoi(own) == pid;
}

// What the caller really holds, from its /proc entry: we are not it.
void read_caller_caps(void* ctx, uint64_t* bounding, uint64_t* inheritable) {
  notice* n = static_cast<notice*>(ctx);
  *bounding = strtoull(status_field(n->tid, "CapBnd:").c_str(), nullptr, 16);
  *inheritable = strtoull(status_field(n->tid, "CapInh:").c_str(), nullptr, 16);
}

rules_caps_source caps_source(notice* n) { return {.ctx = n, .read = read_caller_caps}; }

// A change of the user ids: the kernel's change of the capabilities with it.
long uids_changed(notice* n, proc_ids* p, const id_set& old, long r) {
  if (r == 0) rules_caps_ids_changed(&p->caps, caps_source(n), old, p->uids, p->keep_caps);
  return r;
}

// capget and capset of the caller's own process, as the library answers
// them: 1 where the kernel's own answer is the right one (a version it
// refuses, no data, another process).
long caps_call(notice* n, proc_ids* p, bool set) {
  const auto* a = n->req->data.args;
  __user_cap_header_struct hdr;
  if (long r = read_mem(n, a[0], &hdr, sizeof hdr)) return r;
  int words = rules_cap_words(hdr.version);
  if (!words || a[1] == 0 || !own_thread(n, hdr.pid)) return 1;
  rules_caps_ensure(&p->caps, caps_source(n), p->uids);
  __user_cap_data_struct data[RULES_CAP_WORDS] = {};
  if (set) {
    if (long r = read_mem(n, a[1], data, sizeof data[0] * static_cast<size_t>(words))) return r;
    rules_capset(&p->caps, data, words);
    return 0;
  }
  rules_capget(&p->caps, data, words);
  return write_mem(n, a[1], data, sizeof data[0] * static_cast<size_t>(words));
}

}  // namespace

void ids_may_change(const supervisor* sv) {
  if (sv->conn && sv->conn->shared)
    __atomic_add_fetch(&sv->conn->shared->id_changes, 1, __ATOMIC_SEQ_CST);
}

answer identity_call(notice* n, int nr) {
  const auto* a = n->req->data.args;
  proc_ids* p = ids_of(n);
  // A change is counted before it is answered, so that no process keeps
  // ids it was told before it (setfsuid(-1) and setfsgid(-1) only ask).
  bool asks = (nr == SYS_setfsuid || nr == SYS_setfsgid) && static_cast<uint32_t>(a[0]) == UINT32_MAX;
  bool sets = nr == SYS_setgroups || nr == SYS_setuid || nr == SYS_setgid || nr == SYS_setreuid ||
              nr == SYS_setregid || nr == SYS_setresuid || nr == SYS_setresgid ||
              nr == SYS_setfsuid || nr == SYS_setfsgid || nr == SYS_capset;
  if (sets && !asks) ids_may_change(n->sv);
  // CAP_SETUID for the user calls, CAP_SETGID for the group ones.
  bool priv_u = rules_capable(&p->caps, p->uids, CAP_SETUID);
  bool priv = rules_capable(&p->caps, p->uids, CAP_SETGID);
  id_set old = p->uids;
  auto u32 = [&](int i) { return static_cast<uint32_t>(a[i]); };
  switch (nr) {
    case SYS_getuid: return done(p->uids.r);
    case SYS_geteuid: return done(p->uids.e);
    case SYS_getgid: return done(p->gids.r);
    case SYS_getegid: return done(p->gids.e);
    case SYS_getresuid: return done(put_ids(n, p->uids));
    case SYS_getresgid: return done(put_ids(n, p->gids));
    case SYS_getgroups: {
      int size = static_cast<int>(a[0]);
      int count = static_cast<int>(p->groups.size());
      if (long r = rules_getgroups(size, count); r < 0 || size == 0) return done(r);
      long r;
      if (n->ids16) {
        std::vector<uint16_t> low(p->groups.size());
        for (size_t k = 0; k < low.size(); ++k) low[k] = low_id(p->groups[k]);
        r = write_mem(n, a[1], low.data(), low.size() * sizeof(uint16_t));
      } else {
        r = write_mem(n, a[1], p->groups.data(), p->groups.size() * sizeof(uint32_t));
      }
      return done(r ? r : count);
    }
    case SYS_setgroups: {
      size_t size = a[0];
      if (long r = rules_setgroups(size, priv)) return done(r);
      std::vector<uint32_t> g(size);
      if (n->ids16) {
        std::vector<uint16_t> low(size);
        if (long r = read_mem(n, a[1], low.data(), size * sizeof(uint16_t))) return done(r);
        for (size_t k = 0; k < size; ++k) g[k] = high_id(low[k]);
      } else if (long r = read_mem(n, a[1], g.data(), size * sizeof(uint32_t))) {
        return done(r);
      }
      p->groups = g;
      return done(0);
    }
    case SYS_setuid: return done(uids_changed(n, p, old, rules_set_id(&p->uids, priv_u, u32(0))));
    case SYS_setgid: return done(rules_set_id(&p->gids, priv, u32(0)));
    case SYS_setreuid: return done(uids_changed(n, p, old, rules_set_re_ids(&p->uids, priv_u, u32(0), u32(1))));
    case SYS_setregid: return done(rules_set_re_ids(&p->gids, priv, u32(0), u32(1)));
    case SYS_setresuid:
      return done(uids_changed(n, p, old, rules_set_res_ids(&p->uids, priv_u, u32(0), u32(1), u32(2))));
    case SYS_setresgid: return done(rules_set_res_ids(&p->gids, priv, u32(0), u32(1), u32(2)));
    case SYS_setfsuid: {
      long r = set_fs(&p->uids, priv_u, u32(0));
      uids_changed(n, p, old, 0);
      return done(r);
    }
    case SYS_setfsgid: return done(set_fs(&p->gids, priv, u32(0)));
    case SYS_capget:
    case SYS_capset: {
      // The invented sets, as they changed with the invented ids.
      long r = caps_call(n, p, nr == SYS_capset);
      return r == 1 ? GO_ON : done(r);
    }
  }
  return GO_ON;
}


void exec_resets_caps(notice* n) {
  proc_ids* p = ids_of(n);
  p->caps = rules_caps{};
  p->keep_caps = false;
}

answer prctl_call(notice* n) {
  const auto* a = n->req->data.args;
  // What the kernel takes, it keeps too: the flag is read back from our note.
  if (a[0] == PR_SET_KEEPCAPS && a[1] <= 1) ids_of(n)->keep_caps = a[1] == 1;
  if (a[0] == PR_SET_SECUREBITS) ids_of(n)->keep_caps = a[1] & SECBIT_KEEP_CAPS;
  return GO_ON;
}
