// SPDX-License-Identifier: GPL-2.0-or-later
// Identities of entries: a request about another inode than the entry's finds
// the entry stale and drops it; a forget for an earlier inode keeps the
// entry; "this inode is new" drops whatever the key had, and may store the
// new file's record.
#include <gtest/gtest.h>

#include "daemon_util.h"

namespace {

constexpr uint64_t DEV = 0x803, INO = 4242;

file_ident ident(int64_t sec, uint32_t nsec) { return file_ident{sec, nsec, IDENT_PRESENT}; }
const file_ident OLD = ident(1700000000, 5), NEW = ident(1700000000, 6), NONE{};

ipc_msg with_id(ipc_msg m, const file_ident& id) {
  EXPECT_TRUE(msg_set_ident(&m, id));
  return m;
}

ipc_msg stat_id(tarnd_proc* d, const file_ident& id) {
  ipc_msg m = tarn_msg(OP_STAT, DEV, INO);
  m.st.uid = m.st.gid = 4321;
  m.st.mode = 07777;
  return call(d, with_id(m, id));
}
bool recorded_as(tarnd_proc* d, const file_ident& id) { return stat_id(d, id).st.mode != 07777; }

void chown_id(tarnd_proc* d, const file_ident& id, uint32_t uid) {
  ipc_msg m = tarn_msg(OP_CHOWN, DEV, INO);
  m.st.uid = uid;
  m.st.gid = uid;
  m.st.mode = 0100644;
  m.st.nlink = 1;
  send1(d, with_id(m, id));
}

ipc_msg xa_id(tarnd_proc* d, uint32_t op, const file_ident& id, const std::string& name,
              const std::string& value = "") {
  ipc_msg m = tarn_msg(op, DEV, INO);
  m.st.uid = m.st.gid = NONE32;
  if (op == OP_SETXATTR) tarn_set_xattr_buf(&m, name, value);
  else if (op != OP_LISTXATTR) tarn_set_xattr_buf(&m, name, "");
  return call(d, with_id(m, id));
}

void unlink_id(tarnd_proc* d, const file_ident& id) {
  ipc_msg m = tarn_msg(OP_UNLINK, DEV, INO);
  m.st.mode = 0100644;
  m.st.nlink = 1;
  send1(d, with_id(m, id));
}

}  // namespace

TEST(identity, the_wire_places_it_where_no_request_reads) {
  ipc_msg m = tarn_msg(OP_CHOWN, 1, 2);
  ASSERT_TRUE(msg_set_ident(&m, OLD));
  EXPECT_EQ(memcmp(m.xa_buf, &OLD, sizeof OLD), 0) << "head of xa_buf for non-attribute requests";
  EXPECT_TRUE(ident_equal(msg_ident(m), OLD));

  ipc_msg g = tarn_msg(OP_GETXATTR, 1, 2);
  tarn_set_xattr_buf(&g, std::string(255, 'n'), "");
  ASSERT_TRUE(msg_set_ident(&g, OLD));
  EXPECT_EQ(std::string(g.xa_buf), std::string(255, 'n')) << "the name stays whole";
  EXPECT_TRUE(ident_equal(msg_ident(g), OLD));

  ipc_msg s = tarn_msg(OP_SETXATTR, 1, 2);
  tarn_set_xattr_buf(&s, "user.v", std::string(IDENT_TAIL_LIMIT - 7, 'v'));
  EXPECT_TRUE(msg_set_ident(&s, OLD)) << "a set that leaves the tail free carries it";
  tarn_set_xattr_buf(&s, "user.v", std::string(IDENT_TAIL_LIMIT - 6, 'v'));
  EXPECT_FALSE(msg_set_ident(&s, OLD)) << "a longer one carries none";
  EXPECT_FALSE(ident_present(msg_ident(s))) << "its value bytes never read as an identity";

  ipc_msg z = tarn_msg(OP_STAT, 1, 2);
  EXPECT_FALSE(ident_present(msg_ident(z)));
  z.xa_buf[0] = 7;  // garbage without the mark is no identity
  EXPECT_FALSE(ident_present(msg_ident(z)));
}

TEST(identity, a_request_about_another_inode_drops_the_stale_entry) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug"}));
  // Each kind of request, made about the new inode, finds the old entry (and
  // its attribute) gone.
  const uint32_t ops[] = {OP_STAT, OP_CHOWN, OP_CHMOD, OP_MKNOD, OP_LISTXATTR, OP_GETXATTR,
                          OP_SETXATTR, OP_REMOVEXATTR};
  for (uint32_t op : ops) {
    SCOPED_TRACE(op);
    chown_id(&d, OLD, 10);
    ASSERT_EQ(xa_id(&d, OP_SETXATTR, OLD, "user.old", "x").xa_code, 0);
    ASSERT_TRUE(recorded_as(&d, OLD));
    size_t before = tarnd_stderr(&d).size();
    ipc_msg m = tarn_msg(op, DEV, INO);
    m.st.uid = m.st.gid = NONE32;
    m.st.mode = 0100600;
    m.st.nlink = 1;
    switch (op) {
      case OP_STAT: {
        ipc_msg r = stat_id(&d, NEW);
        EXPECT_EQ(r.st.uid, 0u) << "answered as an unrecorded file";
        EXPECT_EQ(r.st.mode, 07777u);
        break;
      }
      case OP_CHOWN: case OP_CHMOD: case OP_MKNOD:
        send1(&d, with_id(m, NEW));
        break;
      case OP_SETXATTR:
        EXPECT_EQ(xa_id(&d, op, NEW, "user.new", "y").xa_code, 0);
        break;
      case OP_LISTXATTR:
        EXPECT_TRUE(names_of(xa_id(&d, op, NEW, "")).empty());
        break;
      default:
        EXPECT_EQ(xa_id(&d, op, NEW, "user.old").xa_code, 61) << "the old attribute is gone";
    }
    ipc_msg r = stat_id(&d, NEW);  // after the one-way requests too
    EXPECT_NE(stderr_since(&d, before).find("TARNWICK: stale entry dropped"), std::string::npos);
    if (op == OP_STAT || op == OP_LISTXATTR || op == OP_GETXATTR || op == OP_REMOVEXATTR) {
      EXPECT_EQ(r.st.mode, 07777u) << "nothing recorded for the new inode";
    } else {
      EXPECT_EQ(r.st.uid, 0u) << "the new inode's entry starts from root, not from uid 10";
      EXPECT_NE(r.st.mode, 07777u);
    }
    EXPECT_EQ(xa_id(&d, OP_GETXATTR, NEW, "user.old").xa_code, 61);
    // The new entry now has the new identity: the old one is stale in turn.
    EXPECT_FALSE(recorded_as(&d, OLD));
    EXPECT_FALSE(recorded_as(&d, NONE));
  }
}

TEST(identity, without_an_identity_nothing_is_checked) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  chown_id(&d, OLD, 10);
  EXPECT_EQ(stat_id(&d, NONE).st.uid, 10u) << "a request without identity is served as before";
  EXPECT_EQ(stat_id(&d, OLD).st.uid, 10u);

  // An entry made without one takes the first identity it is asked about.
  record(&d, DEV, INO + 1, 20, 20, 0100644);
  ipc_msg m = tarn_msg(OP_STAT, DEV, INO + 1);
  EXPECT_EQ(call(&d, with_id(m, OLD)).st.uid, 20u);
  EXPECT_EQ(call(&d, with_id(m, OLD)).st.uid, 20u);
  ipc_msg r = call(&d, with_id(m, NEW));
  EXPECT_EQ(r.st.uid, 0u) << "once it has one, another inode finds it stale";

  // A long set carries no identity and is served without the check.
  chown_id(&d, OLD, 30);
  ipc_msg s = tarn_msg(OP_SETXATTR, DEV, INO);
  tarn_set_xattr_buf(&s, "user.big", std::string(IDENT_TAIL_LIMIT, 'v'));
  memcpy(s.xa_buf + IDENT_TAIL_AT, &NEW, sizeof NEW);  // value bytes that look like one
  EXPECT_EQ(call(&d, s).xa_code, 0);
  EXPECT_EQ(stat_id(&d, OLD).st.uid, 30u);
}

TEST(identity, a_late_forget_for_an_earlier_inode_keeps_the_entry) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug"}));
  chown_id(&d, NEW, 10);
  ASSERT_EQ(xa_id(&d, OP_SETXATTR, NEW, "user.a", "x").xa_code, 0);
  size_t before = tarnd_stderr(&d).size();
  unlink_id(&d, OLD);
  EXPECT_EQ(stat_id(&d, NEW).st.uid, 10u) << "the new file's record survives the old file's forget";
  ASSERT_TRUE(tarnd_stderr_has(&d, "TARNWICK: (previously known)"));
  EXPECT_EQ(xa_id(&d, OP_GETXATTR, NEW, "user.a").xa_code, 0);
  EXPECT_NE(stderr_since(&d, before).find("TARNWICK: unlink of an earlier inode"), std::string::npos);

  // Its own forget leaves it for that very inode, which may still be open
  // (fstat of its descriptor); a request about another inode on the number
  // drops it.
  unlink_id(&d, NEW);
  EXPECT_TRUE(recorded_as(&d, NEW)) << "an unlinked file's descriptor lost its record";
  EXPECT_FALSE(recorded_as(&d, OLD)) << "another inode took an unlinked file's record";
  EXPECT_FALSE(recorded_as(&d, NEW)) << "the unlinked file's record outlived a new inode";

  chown_id(&d, NEW, 10);
  unlink_id(&d, NONE);
  EXPECT_FALSE(recorded_as(&d, NONE)) << "a forget without identity removes it as before";
  EXPECT_EQ(tarnd_stderr(&d).find("cannot remove"), std::string::npos);
}

TEST(identity, create_drops_what_the_key_had_and_may_store_the_new_record) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--debug"}));
  for (const file_ident& old_id : {OLD, NEW, NONE}) {
    chown_id(&d, old_id, 10);
    ASSERT_EQ(xa_id(&d, OP_SETXATTR, old_id, "user.a", "x").xa_code, 0);
    ipc_msg c = tarn_msg(OP_CREATE, DEV, INO);
    c.st.uid = c.st.gid = 1000;
    c.st.mode = 0100644;
    send1(&d, with_id(c, NEW));
    expect_no_stray_reply(&d);
    EXPECT_FALSE(recorded_as(&d, NEW)) << "whatever identity the old entry had";
    EXPECT_EQ(xa_id(&d, OP_GETXATTR, NEW, "user.a").xa_code, 61);
  }

  // With CREATE_STORE the request is the new entry, identity included.
  chown_id(&d, OLD, 10);
  ipc_msg c = tarn_msg(OP_CREATE, DEV, INO);
  c.st.uid = 1000;
  c.st.gid = 50;
  c.st.mode = 0102755;
  c.xa_code = CREATE_STORE;
  send1(&d, with_id(c, NEW));
  ipc_msg r = stat_id(&d, NEW);
  EXPECT_EQ(r.st.uid, 1000u);
  EXPECT_EQ(r.st.gid, 50u);
  EXPECT_EQ(r.st.mode, 0102755u);
  EXPECT_TRUE(names_of(xa_id(&d, OP_LISTXATTR, NEW, "")).empty());
  unlink_id(&d, OLD);
  EXPECT_EQ(stat_id(&d, NEW).st.uid, 1000u) << "the stored entry has the new identity";
  EXPECT_FALSE(recorded_as(&d, OLD));
}
