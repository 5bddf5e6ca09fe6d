// SPDX-License-Identifier: GPL-2.0-or-later
// Each entry's list of extended attributes: a singly linked list, newest
// first, of names (NUL-terminated) and values (bytes with a length).
#pragma once

#include <cstdint>

struct db_entry;

struct xattr_node {
  xattr_node* next;
  char* name;   // owned copy
  char* value;  // owned copy, no NUL of its own; may be null when value_len is 0
  uint32_t value_len;
};

// The first node named `name`, or null.
xattr_node* xattr_find(db_entry* e, const char* name);

// Links a complete new node, with copies of `name` and `value`, at `*at`
// (&e->xattrs for the head, or a node's `next` for behind it) and returns it;
// null when memory ran out, and the list is then unchanged. The caller makes
// sure that no node of that name is in the list.
xattr_node* xattr_add(xattr_node** at, const char* name, const char* value, uint32_t value_len);

// Gives the node a fresh copy of `value`. Returns false when memory ran out;
// the node then keeps its old value.
bool xattr_replace(xattr_node* n, const char* value, uint32_t value_len);

// Unlinks and releases the first node named `name`; false when there is none.
bool xattr_remove(db_entry* e, const char* name);

// Releases the whole list and leaves it empty.
void xattr_list_free(db_entry* e);
