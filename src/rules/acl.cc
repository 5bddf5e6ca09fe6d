// SPDX-License-Identifier: GPL-2.0-or-later
// POSIX ACLs in the daemon: their permission bits against the mode, and the
// default ACL that a new file takes from its directory.
#include <string.h>
#include <sys/stat.h>

#include "rules/internal.h"
#include "rules/rules.h"

using rules_internal::ACCESS_ACL;
using rules_internal::set_name;

namespace {

// The value's layout: a version word, then entries of tag, permission and id.
constexpr uint32_t ACL_VERSION = 2;
enum : uint16_t { ACL_USER_OBJ = 1, ACL_USER = 2, ACL_GROUP_OBJ = 4, ACL_GROUP = 8,
                  ACL_MASK = 0x10, ACL_OTHER = 0x20 };

// Gives an ACL (`size` bytes at `p`, already checked by rules_acl_mode) the
// permission bits of `mode`, as chmod does: the owner entry, the mask (the
// group entry where there is none) and the other entry.
void acl_take_mode(unsigned char* p, size_t size, mode_t mode) {
  bool has_mask = false;
  for (size_t off = 4; off < size; off += 8) {
    uint16_t tag;
    memcpy(&tag, p + off, 2);
    has_mask = has_mask || tag == ACL_MASK;
  }
  for (size_t off = 4; off < size; off += 8) {
    uint16_t tag, perm;
    memcpy(&tag, p + off, 2);
    if (tag == ACL_USER_OBJ)
      perm = (mode >> 6) & 7;
    else if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !has_mask))
      perm = (mode >> 3) & 7;
    else if (tag == ACL_OTHER)
      perm = mode & 7;
    else
      continue;
    memcpy(p + off + 2, &perm, 2);
  }
}

}  // namespace

bool rules_acl_mode(const void* value, size_t size, mode_t* perms, bool* minimal) {
  const unsigned char* p = static_cast<const unsigned char*>(value);
  if (size < 4 || (size - 4) % 8 != 0) return false;
  uint32_t version;
  memcpy(&version, p, 4);
  if (version != ACL_VERSION) return false;
  int user = -1, group = -1, mask = -1, other = -1;
  *minimal = true;
  // As the kernel checks one: the owner, named users by rising id, the
  // group, named groups by rising id, the mask (needed when there is a
  // named entry), the others, each once and in that order, and no
  // permission beyond read, write and execute.
  enum { OWNER, USERS, GROUPS, OTHERS, DONE } state = OWNER;
  bool needs_mask = false, have_id = false;
  uint32_t last_id = 0;
  for (size_t off = 4; off < size; off += 8) {
    uint16_t tag, perm;
    uint32_t id;
    memcpy(&tag, p + off, 2);
    memcpy(&perm, p + off + 2, 2);
    memcpy(&id, p + off + 4, 4);
    if (perm & ~7u) return false;
    switch (tag) {
      case ACL_USER_OBJ:
        if (state != OWNER) return false;
        user = perm;
        state = USERS;
        have_id = false;
        break;
      case ACL_USER:
      case ACL_GROUP:
        if (state != (tag == ACL_USER ? USERS : GROUPS) || (have_id && id <= last_id)) return false;
        last_id = id;
        have_id = true;
        needs_mask = true;
        *minimal = false;
        break;
      case ACL_GROUP_OBJ:
        if (state != USERS) return false;
        group = perm;
        state = GROUPS;
        have_id = false;
        break;
      case ACL_MASK:
        if (state != GROUPS) return false;
        mask = perm;
        *minimal = false;
        state = OTHERS;
        break;
      case ACL_OTHER:
        if (state != OTHERS && !(state == GROUPS && !needs_mask)) return false;
        other = perm;
        state = DONE;
        break;
      default:
        return false;
    }
  }
  if (state != DONE || user < 0 || group < 0 || other < 0) return false;
  *perms = static_cast<mode_t>(user << 6 | (mask >= 0 ? mask : group) << 3 | other);
  return true;
}

long rules_acl_follow_mode(const rules_io* io, const char* fn, const struct stat* st,
                           const file_ident& id, mode_t mode) {
  ipc_msg m;
  rules_msg(&m, OP_GETXATTR);
  rules_fill_ident(&m, st, id);
  if (!io->unknown_is_real) m.st.uid = m.st.gid = ID_UNCHANGED;
  size_t len = strlen(ACCESS_ACL);
  set_name(&m, ACCESS_ACL, len);
  if (long r = io->call(io->ctx, fn, &m)) return r;
  mode_t perms;
  bool minimal;
  size_t size = m.xa_len;
  // No ACL (or none we could read): the mode is all there is.
  if (m.xa_code != 0 || size + len + 1 > XA_BUF_SIZE ||
      !rules_acl_mode(m.xa_buf, size, &perms, &minimal))
    return 0;
  unsigned char value[XA_BUF_SIZE];
  memcpy(value, m.xa_buf, size);
  acl_take_mode(value, size, mode);
  rules_msg(&m, OP_SETXATTR);
  rules_fill(&m.st, st);
  if (!io->unknown_is_real) m.st.uid = m.st.gid = ID_UNCHANGED;
  set_name(&m, ACCESS_ACL, len);
  memcpy(m.xa_buf + len + 1, value, size);
  m.xa_len = static_cast<uint32_t>(len + 1 + size);
  msg_set_ident(&m, id);  // the get just checked it: none is needed
  return io->call(io->ctx, fn, &m);
}

long rules_acl_default_of(const rules_io* io, const char* fn, const struct stat* dir,
                          const file_ident& id, rules_inherited_acl* a) {
  a->present = false;
  if (!S_ISDIR(dir->st_mode)) return 0;
  ipc_msg m;
  rules_msg(&m, OP_GETXATTR);
  rules_fill_ident(&m, dir, id);
  if (!io->unknown_is_real) m.st.uid = m.st.gid = ID_UNCHANGED;
  const char* name = "system.posix_acl_default";
  set_name(&m, name, strlen(name));
  if (long r = io->call(io->ctx, fn, &m)) return r;
  mode_t perms;
  bool minimal;
  if (m.xa_code != 0 || m.xa_len > sizeof a->dflt ||
      !rules_acl_mode(m.xa_buf, m.xa_len, &perms, &minimal))
    return 0;
  a->size = m.xa_len;
  memcpy(a->dflt, m.xa_buf, a->size);
  a->present = true;
  return 0;
}

mode_t rules_acl_masq(rules_inherited_acl* a, mode_t mode) {
  // As the kernel's posix_acl_create: the asked mode and the default ACL
  // narrow each other, the umask plays no part.
  memcpy(a->access, a->dflt, a->size);
  unsigned char* p = a->access;
  unsigned char* group_obj = nullptr;
  unsigned char* mask_obj = nullptr;
  bool equiv = true;
  for (size_t off = 4; off < a->size; off += 8) {
    uint16_t tag, perm;
    memcpy(&tag, p + off, 2);
    memcpy(&perm, p + off + 2, 2);
    switch (tag) {
      case ACL_USER_OBJ:
        perm &= (mode >> 6) | ~07;
        mode &= (perm << 6) | ~0700;
        break;
      case ACL_OTHER:
        perm &= mode | ~07;
        mode &= perm | ~07;
        break;
      case ACL_GROUP_OBJ: group_obj = p + off; continue;
      case ACL_MASK: mask_obj = p + off; equiv = false; continue;
      default: equiv = false; continue;
    }
    memcpy(p + off + 2, &perm, 2);
  }
  unsigned char* g = mask_obj ? mask_obj : group_obj;
  if (g) {
    uint16_t perm;
    memcpy(&perm, g + 2, 2);
    perm &= (mode >> 3) | ~07;
    mode &= (perm << 3) | ~070;
    memcpy(g + 2, &perm, 2);
  }
  a->access_needed = !equiv;
  return mode;
}

long rules_acl_give(const rules_io* io, const char* fn, const struct stat* st,
                    const rules_inherited_acl* a) {
  for (int i = 0; i < 2; ++i) {
    bool access = i == 0;
    if (access ? !a->access_needed : !S_ISDIR(st->st_mode)) continue;
    const char* name = access ? ACCESS_ACL : "system.posix_acl_default";
    size_t len = strlen(name);
    ipc_msg m;
    rules_msg(&m, OP_SETXATTR);
    rules_fill(&m.st, st);
    if (!io->unknown_is_real) m.st.uid = m.st.gid = ID_UNCHANGED;
    set_name(&m, name, len);
    memcpy(m.xa_buf + len + 1, access ? a->access : a->dflt, a->size);
    m.xa_len = static_cast<uint32_t>(len + 1 + a->size);
    if (long r = io->call(io->ctx, fn, &m)) return r;
  }
  return 0;
}
