#include "db/xattr.h"

#include <stdlib.h>
#include <string.h>

#include "db/db.h"

xattr_node* xattr_find(db_entry* e, const char* name) {
  for (xattr_node* n = e->xattrs; n; n = n->next) {
    if (n->name && strcmp(n->name, name) == 0) return n;
  }
  return nullptr;
}

xattr_node* xattr_insert(db_entry* e) {
  xattr_node* n = static_cast<xattr_node*>(calloc(1, sizeof *n));
  if (!n) return nullptr;
  n->next = e->xattrs;
  e->xattrs = n;
  return n;
}

bool xattr_node_set(xattr_node* n, const char* name, const char* value, uint32_t value_len) {
  // Both copies are made before the old ones go, so a failure changes nothing.
  size_t name_size = strlen(name) + 1;
  char* new_name = static_cast<char*>(malloc(name_size));
  char* new_value = static_cast<char*>(malloc(value_len ? value_len : 1));
  if (!new_name || !new_value) {
    free(new_name);
    free(new_value);
    return false;
  }
  memcpy(new_name, name, name_size);
  if (value_len) memcpy(new_value, value, value_len);
  free(n->name);
  n->name = new_name;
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
    if (!n->name || strcmp(n->name, name) != 0) continue;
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
    xattr_node* next = n->next;
    free_node(n);
    n = next;
  }
}
