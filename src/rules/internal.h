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

}  // namespace rules_internal
