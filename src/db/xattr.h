// Each entry's list of extended attributes: a singly linked list, newest
// first, of names (NUL-terminated) and values (bytes with a length).
#pragma once

#include <cstdint>

struct db_entry;

struct xattr_node {
  xattr_node* next;
  char* name;   // owned copy; null only while the node is being filled
  char* value;  // owned copy, no NUL of its own; may be null when value_len is 0
  uint32_t value_len;
};

// The first node named `name`, or null.
xattr_node* xattr_find(db_entry* e, const char* name);

// Links a new empty node at the head and returns it; null when memory ran out
// (the list is then unchanged).
xattr_node* xattr_insert(db_entry* e);

// Gives the node fresh copies of `name` and `value`. Returns false when memory
// ran out; the node then keeps its old name and value.
bool xattr_node_set(xattr_node* n, const char* name, const char* value, uint32_t value_len);

// Unlinks and releases the first node named `name`; false when there is none.
bool xattr_remove(db_entry* e, const char* name);

// Releases the whole list and leaves it empty.
void xattr_list_free(db_entry* e);
