// SPDX-License-Identifier: GPL-2.0-or-later
// What rules/ shares among its files; callers use rules.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "rules/rules.h"

namespace rules_internal {

// The access ACL's name: the attribute calls and the ACL rules both treat it
// as the mode.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";

// An attribute request's name, NUL included, at the head of xa_buf (the
// attribute calls and the ACL rules both make such requests).
inline void set_name(ipc_msg* m, const char* name, size_t len) {
  memcpy(m->xa_buf, name, len);
  m->xa_buf[len] = '\0';
  m->xa_len = static_cast<uint32_t>(len + 1);
}

// Whether the read table proves, without waiting, that the daemon holds no
// entry under the key of `st` (identity `id`): a request that would only
// drop such an entry then changes nothing. An update still on its way to
// the table (mostly this process's own last one) leaves it unknown: false.
bool unrecorded_now(const rules_io* io, const char* fn, const struct stat* st, const file_ident& id);

// Whether the read table proves, without waiting, that the daemon holds an
// entry for this very inode (identity `id`, which must be present: an entry
// without one would take it from the next update) with no attributes; its
// owner, group and mode then in *rec. An update that would only store what
// the entry already holds then changes nothing.
bool recorded_now(const rules_io* io, const char* fn, const struct stat* st, const file_ident& id,
                  stat_rec* rec);

}  // namespace rules_internal
