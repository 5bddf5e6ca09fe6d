// SPDX-License-Identifier: GPL-2.0-or-later
// Each entry's list of extended attributes (see xattr.h).
#include "db/xattr.h"

#include <stdlib.h>
#include <string.h>

#include "db/db.h"

xattr_node* xattr_find(db_entry* e, const char* name) {
  for (xattr_node* n = e->xattrs; n; n = n->next) {
    if (strcmp(n->name, name) == 0) return n;
  }
  return nullptr;
}

namespace {

char* copy_value(const char* value, uint32_t value_len) {
  // malloc(0) may return null, which the callers would take for memory running out, so an empty
  // value still gets one byte.
  char* copy = static_cast<char*>(malloc(value_len ? value_len : 1));
  if (copy && value_len) memcpy(copy, value, value_len);
  return copy;
}

}  // namespace

xattr_node* xattr_add(xattr_node** at, const char* name, const char* value, uint32_t value_len) {
  // Everything is allocated before anything is linked: no list ever holds a
  // node without its name.
  size_t name_size = strlen(name) + 1;
  xattr_node* n = static_cast<xattr_node*>(malloc(sizeof *n));
  char* new_name = static_cast<char*>(malloc(name_size));
  char* new_value = copy_value(value, value_len);
  if (!n || !new_name || !new_value) {
    // free accepts null, so this releases whichever of the three allocations succeeded.
    free(n);
    free(new_name);
    free(new_value);
    return nullptr;
  }
  memcpy(new_name, name, name_size);
  n->name = new_name;
  n->value = new_value;
  n->value_len = value_len;
  n->next = *at;
  *at = n;
  return n;
}

bool xattr_replace(xattr_node* n, const char* value, uint32_t value_len) {
  char* new_value = copy_value(value, value_len);
  if (!new_value) return false;
  // Freed only once the copy exists, so `value` may even point into the old one.
  free(n->value);
  n->value = new_value;
  n->value_len = value_len;
  return true;
}

namespace {

void free_node(xattr_node* n) {
  free(n->name);
  free(n->value);
  free(n);
}

}  // namespace

bool xattr_remove(db_entry* e, const char* name) {
  xattr_node* prev = nullptr;
  for (xattr_node* n = e->xattrs; n; prev = n, n = n->next) {
    if (strcmp(n->name, name) != 0) continue;
    if (prev)
      prev->next = n->next;
    else
      e->xattrs = n->next;
    free_node(n);
    return true;
  }
  return false;
}

void xattr_list_free(db_entry* e) {
  xattr_node* n = e->xattrs;
  e->xattrs = nullptr;
  while (n) {
    // Read first, as free_node releases the node that holds the link.
    xattr_node* next = n->next;
    free_node(n);
    n = next;
  }
}
