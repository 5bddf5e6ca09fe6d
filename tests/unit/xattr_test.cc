// SPDX-License-Identifier: GPL-2.0-or-later
// Attribute lists: newest-first order, replacement in place, removal at every
// position, empty names and values, and release with the entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "db/db.h"
#include "db/xattr.h"

namespace {

// The table under test; static, so that its blocks stay reachable.
db t;

db_entry* fresh_entry(uint64_t ino = 1) {
  stat_rec s;
  memset(&s, 0, sizeof s);
  s.dev = 3;
  s.ino = ino;
  s.mode = 0100644;
  return db_insert(t, s, 0);
}

std::vector<std::string> names(db_entry* e) {
  std::vector<std::string> v;
  for (xattr_node* n = e->xattrs; n; n = n->next) v.push_back(n->name);
  return v;
}

// Looking the name up first keeps names unique: a known name has its value replaced in its node, a
// new one is linked in at the head. A failed ASSERT returns from this helper only, so the calling
// test still runs on.
void set(db_entry* e, const std::string& name, const std::string& value) {
  uint32_t len = static_cast<uint32_t>(value.size());
  if (xattr_node* n = xattr_find(e, name.c_str()))
    ASSERT_TRUE(xattr_replace(n, value.data(), len));
  else
    ASSERT_NE(xattr_add(&e->xattrs, name.c_str(), value.data(), len), nullptr);
}

// Building the string from value_len keeps embedded zero bytes, and a null value pointer is read
// as "". A missing attribute gives "(none)", which keeps it distinct from an empty value.
std::string value_of(db_entry* e, const char* name) {
  xattr_node* n = xattr_find(e, name);
  if (!n) return "(none)";
  return std::string(n->value ? n->value : "", n->value_len);
}

class xattr_test : public ::testing::Test {
 protected:
  void SetUp() override {
    db_clear(t);
    e = fresh_entry();
    ASSERT_NE(e, nullptr);
  }
  void TearDown() override {
    // Released one by one: db_clear alone would leave them to the leak checker.
    while (db_entry* e = db_next(t, nullptr)) db_erase(t, e);
    db_clear(t);
  }
  db_entry* e = nullptr;
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(xattr_test, empty_list) {
  EXPECT_EQ(e->xattrs, nullptr);
  EXPECT_EQ(xattr_find(e, "user.a"), nullptr);
  EXPECT_EQ(xattr_find(e, ""), nullptr);
  EXPECT_FALSE(xattr_remove(e, "user.a"));
  // Freeing an empty list must be harmless and leave the head null.
  xattr_list_free(e);
  EXPECT_EQ(e->xattrs, nullptr);
}

TEST_F(xattr_test, order_newest_first_replace_in_place_recreate_at_head) {
  set(e, "A", "1");
  set(e, "B", "2");
  set(e, "C", "3");
  EXPECT_EQ(names(e), (V{"C", "B", "A"}));
  set(e, "B", "two, longer than before");
  EXPECT_EQ(names(e), (V{"C", "B", "A"}));
  EXPECT_EQ(value_of(e, "B"), "two, longer than before");
  EXPECT_TRUE(xattr_remove(e, "C"));
  EXPECT_EQ(names(e), (V{"B", "A"}));
  EXPECT_TRUE(xattr_remove(e, "A"));
  EXPECT_EQ(names(e), (V{"B"}));
  set(e, "A", "again");
  // A was removed, so set finds no node and adds a new one at the head; B, replaced earlier, kept
  // its node and place.
  EXPECT_EQ(names(e), (V{"A", "B"}));
  EXPECT_EQ(value_of(e, "A"), "again");
  EXPECT_EQ(value_of(e, "B"), "two, longer than before");
}

TEST_F(xattr_test, remove_at_each_position) {
  struct {
    const char* name;
    V left;
  } cases[] = {{"C", {"B", "A"}}, {"B", {"C", "A"}}, {"A", {"C", "B"}}, {"D", {"C", "B", "A"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one entry, so each starts by dropping what the previous one left.
    xattr_list_free(e);
    set(e, "A", "a");
    set(e, "B", "b");
    set(e, "C", "c");
    // D was never added: removal must return false and leave all three nodes.
    EXPECT_EQ(xattr_remove(e, c.name), std::string(c.name) != "D");
    EXPECT_EQ(names(e), c.left);
    // Adding 32 turns an ASCII capital into its small letter: 'C' is 67, and 99 is 'c', the value
    // set above.
    for (const auto& n : c.left) EXPECT_EQ(value_of(e, n.c_str()), std::string(1, n[0] + 32));
  }
}

TEST_F(xattr_test, remove_only_node_leaves_entry) {
  set(e, "user.only", "v");
  EXPECT_TRUE(xattr_remove(e, "user.only"));
  EXPECT_EQ(e->xattrs, nullptr);
  EXPECT_EQ(db_find(t, 3, 1, 0), e);
  EXPECT_FALSE(xattr_remove(e, "user.only"));
}

TEST_F(xattr_test, empty_value_and_empty_name_are_attributes) {
  set(e, "user.empty", "");
  set(e, "", "nameless");
  xattr_node* n = xattr_find(e, "user.empty");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value_len, 0u);
  EXPECT_EQ(value_of(e, ""), "nameless");
  EXPECT_EQ(names(e), (V{"", "user.empty"}));
  EXPECT_TRUE(xattr_remove(e, ""));
  EXPECT_EQ(names(e), (V{"user.empty"}));
}

TEST_F(xattr_test, values_are_bytes_and_names_compare_exactly) {
  // The explicit length 5 is needed because the data starts with a zero byte; without it the
  // string would be empty.
  std::string bin("\0\x01\xff\0z", 5);
  set(e, "user.Bin", bin);
  EXPECT_EQ(value_of(e, "user.Bin"), bin);
  EXPECT_EQ(xattr_find(e, "user.bin"), nullptr);
  EXPECT_EQ(xattr_find(e, "user.Bi"), nullptr);
  EXPECT_EQ(xattr_find(e, "user.Bin "), nullptr);
}

TEST_F(xattr_test, set_copies_its_arguments) {
  char name[] = "user.copy";
  char value[] = "original";
  // Length 8 counts the letters of "original" without the terminator.
  xattr_node* n = xattr_add(&e->xattrs, name, value, 8);
  ASSERT_NE(n, nullptr);
  name[0] = 'X';
  value[0] = 'X';
  EXPECT_EQ(value_of(e, "user.copy"), "original");
  EXPECT_NE(n->name, name);
  EXPECT_NE(n->value, value);
  char again[] = "changed!";
  ASSERT_TRUE(xattr_replace(n, again, 8));
  again[0] = 'X';
  EXPECT_EQ(value_of(e, "user.copy"), "changed!");
  EXPECT_NE(n->value, again);
}

TEST_F(xattr_test, add_links_where_it_is_told) {
  set(e, "user.a", "1");
  set(e, "user.c", "3");
  // Behind the last node, as the attribute file's loader adds them.
  xattr_node* last = e->xattrs->next;
  // xattr_add takes the address of a link: &last->next appends after user.a, while
  // &e->xattrs->next below inserts right after the head.
  ASSERT_NE(xattr_add(&last->next, "user.z", "26", 2), nullptr);
  // Between two nodes.
  ASSERT_NE(xattr_add(&e->xattrs->next, "user.b", "2", 1), nullptr);
  EXPECT_EQ(names(e), (V{"user.c", "user.b", "user.a", "user.z"}));
  EXPECT_EQ(value_of(e, "user.z"), "26");
  EXPECT_TRUE(xattr_remove(e, "user.z"));
  EXPECT_EQ(names(e), (V{"user.c", "user.b", "user.a"}));
  xattr_list_free(e);
  EXPECT_EQ(e->xattrs, nullptr);
}

TEST_F(xattr_test, many_replacements_and_free_of_long_list) {
  // Under the sanitizer build a leak or double release here is reported.
  for (int i = 0; i < 200; ++i) set(e, "user.n" + std::to_string(i % 20), std::string(i, 'v'));
  // Names repeat every 20 rounds, so 200 calls make 20 nodes and 180 replacements. user.n19 was
  // created last and stays in front; user.n0 was last set at i = 180, hence 180 letters.
  EXPECT_EQ(names(e).size(), 20u);
  EXPECT_EQ(names(e).front(), "user.n19");
  EXPECT_EQ(value_of(e, "user.n0"), std::string(180, 'v'));
  xattr_list_free(e);
  EXPECT_EQ(e->xattrs, nullptr);
  set(e, "user.after", "x");
  EXPECT_EQ(names(e), (V{"user.after"}));
}

TEST_F(xattr_test, erase_of_entry_takes_its_attributes) {
  set(e, "user.a", "1");
  set(e, "user.b", "2");
  db_entry* other = fresh_entry(2);
  set(other, "user.a", "kept");
  db_erase(t, e);
  e = nullptr;
  EXPECT_EQ(db_find(t, 3, 1, 0), nullptr);
  EXPECT_EQ(value_of(other, "user.a"), "kept");
  // A new entry with the erased key starts empty.
  db_entry* again = fresh_entry(1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->xattrs, nullptr);
}
