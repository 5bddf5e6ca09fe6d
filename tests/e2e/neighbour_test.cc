// SPDX-License-Identifier: GPL-2.0-or-later
// Keys that are not what they seem: a TARNWICKKEY left over from an
// environment that is gone, and a neighbour who squats a key's objects and
// answers in the daemon's place. Only a live daemon of the user's own is
// ever used. And files that are not what they seem: a neighbour's plants
// among the files of a database kept in a sticky directory.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "e2e_support.h"
#include "persist/save_internal.h"
#include "tarn_test.h"

namespace {

class keys : public e2e_test {};

// The inner shell prints the key it runs under and asks that key's daemon,
// through the protocol alone, for the owner of an unrecorded file.
const char* const FRESH_CHECK = "\"$KEYLOG\" sh -c 'echo key=$TARNWICKKEY; \"$E2E_TOOL\" stat 1'";

void expect_fresh_environment(const user_result& r, const std::string& stale, const std::string& what) {
  EXPECT_EQ(exit_code(r), 0) << what << "\n" << describe("", r);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("key=(-?[0-9]+)\n0:0\n"))) << what << "\n"
                                                                                 << describe("", r);
  EXPECT_NE(m[1], stale) << what << ": the command ran under the stale key";
  EXPECT_NE(r.err.find("TARNWICKKEY=" + stale + " is stale"), std::string::npos) << what << "\n" << r.err;
}

TEST_F(keys, stale_or_empty_key_starts_a_fresh_environment) {
  int32_t gone = free_key();
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"not a number", "12ab"},
      {"beyond 32 bits", "99999999999"},
      {"no objects", std::to_string(gone)},
  };
  for (const auto& c : cases) {
    user_result r = run("\"$TARNWICK\" " + std::string(FRESH_CHECK), {{"TARNWICKKEY", c.second}});
    expect_fresh_environment(r, c.second, c.first);
  }
}

TEST_F(keys, leftover_objects_of_a_killed_daemon_are_stale) {
  // A daemon killed with SIGKILL leaves its objects: ours, mode 0600, and
  // nobody reading them.
  int32_t key = free_key();
  tarn_squat left;
  ASSERT_TRUE(tarn_squat_start(&left, key, IPC_REQ | IPC_REPLY | IPC_SEM, 0600, uid, gid, false));
  user_result r = run("\"$TARNWICK\" " + std::string(FRESH_CHECK), {{"TARNWICKKEY", std::to_string(key)}});
  expect_fresh_environment(r, std::to_string(key), "leftover objects");
}

// The neighbour's objects have mode 0666 and a process of theirs answers
// every request with "root, -rwsr-xr-x".
class neighbour : public e2e_test {
 protected:
  void SetUp() override {
    e2e_test::SetUp();
    if (HasFatalFailure()) return;
    uid_t nuid;
    gid_t ngid;
    if (!tarn_neighbour_user(&nuid, &ngid)) GTEST_SKIP() << "acting as a second user needs root";
    key = free_key();
    ASSERT_TRUE(tarn_squat_start(&squat, key, IPC_REQ | IPC_REPLY | IPC_SEM, 0666, nuid, ngid, true));
    ASSERT_EQ(exit_code(run("echo data > f")), 0);
  }

  // Whether any process of ours sent the neighbour anything.
  bool neighbour_got_requests() {
    int q = msgget(key, 0);
    msqid_ds ds;
    return q >= 0 && msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_lspid != 0;
  }

  int32_t key = 0;
  tarn_squat squat;
};

TEST_F(neighbour, library_refuses_the_squatted_key) {
  env_list e = {{"TARNWICKKEY", std::to_string(key)},
                {"LD_PRELOAD", PRELOAD_PREFIX + TARNWICK_LIB_BUILT}};
  user_result r = run("stat -c '%u %A' f; echo status=$?", e);
  EXPECT_EQ(r.out.find("0 -rwsr-xr-x"), std::string::npos) << "the neighbour's answer was believed\n"
                                                           << describe("", r);
  EXPECT_NE(r.out.find("status=1"), std::string::npos) << describe("", r);
  EXPECT_NE(r.err.find("not this user's own with mode 0600"), std::string::npos) << r.err;
  EXPECT_FALSE(neighbour_got_requests()) << "a request went to the neighbour";
}

TEST_F(neighbour, client_refuses_the_squatted_key) {
  user_result r = run("\"$E2E_TOOL\" stat 1", {{"TARNWICKKEY", std::to_string(key)}});
  EXPECT_NE(exit_code(r), 0) << describe("", r);
  EXPECT_EQ(r.out, "") << describe("", r);
  EXPECT_FALSE(neighbour_got_requests()) << "a request went to the neighbour";
}

TEST_F(neighbour, wrapper_takes_the_squatted_key_for_stale) {
  user_result r = run("\"$TARNWICK\" " + std::string(FRESH_CHECK), {{"TARNWICKKEY", std::to_string(key)}});
  expect_fresh_environment(r, std::to_string(key), "squatted key");
  EXPECT_FALSE(neighbour_got_requests()) << "a request went to the neighbour";
}

TEST_F(neighbour, daemon_refuses_the_squatted_key) {
  user_result r = run("\"$TARND\" --foreground --key " + std::to_string(key) + "; echo status=$?",
                      {{"TARND", TARND_BIN}});
  EXPECT_EQ(r.out, "status=1\n") << describe("", r);
  EXPECT_NE(r.err.find("refusing to use key " + std::to_string(key)), std::string::npos) << r.err;
  EXPECT_EQ(ipc_objects_of(key), IPC_REQ | IPC_REPLY | IPC_SEM) << "the neighbour's objects were touched";
}

}  // namespace

// --- a neighbour's plants among the files of a database ------------------------

namespace {

// What a command sees of f: its owner and mode, its capability, its
// attributes and the owner and mode that tar packs.
const char* const IMAGE_CHECK =
    "echo ran; stat -c '%u:%g %A' f; getcap f; getfattr -d -m - f 2>/dev/null | grep =; "
    "tar -cf - f | tar --numeric-owner -tvf - | awk '{print $1, $2}'";

// The user and the neighbour, and the user's set in a sticky directory.
struct plants_fixture : e2e_test {
  void SetUp() override {
    e2e_test::SetUp();
    if (HasFatalFailure()) return;
    if (!tarn_neighbour_user(&nuid, &ngid)) GTEST_SKIP() << "acting as a second user needs root";
    sticky = root + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    // The user's own set: f belongs to 1:1 and carries an attribute.
    user_result r = wrapped("--db \"$STICKY/s.db\"", "touch f; chown 1:1 f; setfattr -n trusted.mine -v 1 f",
                            {{"STICKY", sticky}});
    ASSERT_EQ(exit_code(r), 0) << describe("the user's first run", r);
    ASSERT_TRUE(tarn_read_file(sticky + "/s.db", &db_text));
    ASSERT_TRUE(tarn_read_file(sticky + "/s.db.xattr", &xattr_text));
    ASSERT_NE(xattr_text.find(",name="), std::string::npos) << xattr_text;
  }
  void TearDown() override {
    if (lock_fd >= 0) close(lock_fd);
    e2e_test::TearDown();
  }

  // A file of the neighbour's with these bytes and this mode.
  void neighbours_file(const std::string& name, const std::string& data, mode_t mode) const {
    std::string path = sticky + "/" + name;
    ASSERT_TRUE(tarn_write_file(path, data, mode));
    ASSERT_EQ(chown(path.c_str(), nuid, ngid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  // Attribute lines for f that the user never set: the capability
  // cap_setuid=ep and a trusted attribute, on the head of the user's line.
  std::string forged_attributes() const {
    std::string head = xattr_text.substr(0, xattr_text.find(",name=") + 6);
    return head + hex("security.capability") + ",value=0100000280000000000000000000000000000000\n" + head +
           hex("trusted.evil") + ",value=31\n";
  }
  // The tag in the name of the database's waiting copies, as anyone who
  // may stat the database computes it.
  std::string database_tag() const {
    int fd = open((sticky + "/s.db").c_str(), O_RDONLY | O_CLOEXEC);
    char tag[save_internal::SAVE_TAG_SIZE] = {};
    EXPECT_TRUE(fd >= 0 && save_internal::save_tag(fd, tag));
    if (fd >= 0) close(fd);
    return tag;
  }
  // The user's database with f made set-user-ID root.
  std::string forged_database() const {
    return std::regex_replace(db_text, std::regex("mode=100644,uid=1,gid=1"), "mode=104755,uid=0,gid=0");
  }
  static std::string hex(const std::string& s) {
    std::string out;
    char two[3];
    for (unsigned char c : s) {
      snprintf(two, sizeof two, "%02x", c);
      out += two;
    }
    return out;
  }

  // Every entry of the sticky directory: owner, mode, and bytes or target.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> m;
    DIR* d = opendir(sticky.c_str());
    if (!d) return m;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name, path = sticky + "/" + name;
      struct stat st;
      if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0) continue;
      std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
      if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        what += "-> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
      } else {
        what += tarn_file_or(path);
      }
      m[name] = what;
    }
    closedir(d);
    return m;
  }

  uid_t nuid = 0;
  gid_t ngid = 0;
  std::string sticky;
  std::string db_text, xattr_text;
  int lock_fd = -1;  // the neighbour's lock, held for the run
};

// The database lives in a sticky directory that everyone may write, as /tmp
// is; the second user puts a file or a link of theirs among its files. Each
// plant either stops the run before the command (status 125, with a message
// that names the file and its owner) or is not used at all; none of it
// reaches what the command sees, and the set stays as it was.
struct plant_case {
  const char* name;
  const char* db;  // the name the user runs with, in the sticky directory
  // Puts the plant in place (as the test, owning it to the neighbour).
  void (*plant)(plants_fixture& t);
  // The refusal's words, "" where the run goes ahead unharmed.
  std::vector<std::string> refusal;
};

std::string file_of(const plants_fixture& t, const std::string& name) { return t.sticky + "/" + name; }

const plant_case PLANT_CASES[] = {
    // Anyone who can stat the database can compute the waiting copy's name.
    {"waiting_attribute_copy", "s.db",
     [](plants_fixture& t) {
       t.neighbours_file(std::string("s.db.xattr.new-") + t.database_tag(), t.xattr_text + t.forged_attributes(),
                         0644);
     },
     {"refusing the waiting copy ", "/s.db.xattr.new-", "belongs to tarnnbr"}},
    // The same for the identities, which would tie the user's records to
    // other inodes.
    {"waiting_identity_copy", "s.db",
     [](plants_fixture& t) {
       t.neighbours_file(std::string("s.db.ident.new-") + t.database_tag(), tarn_file_or(file_of(t, "s.db.ident")),
                         0644);
     },
     {"refusing the waiting copy ", "/s.db.ident.new-", "belongs to tarnnbr"}},
    // The user's own database is gone; the neighbour's stands at its name.
    {"foreign_database", "v.db",
     [](plants_fixture& t) {
       t.neighbours_file("v.db", t.forged_database(), 0666);
       t.neighbours_file("v.db.xattr", t.forged_attributes(), 0666);
     },
     {"refusing the database ", "/v.db: it belongs to tarnnbr"}},
    // A database saved without its attribute file gets the neighbour's.
    {"foreign_attribute_file", "s.db",
     [](plants_fixture& t) {
       ASSERT_EQ(unlink(file_of(t, "s.db.xattr").c_str()), 0);
       t.neighbours_file("s.db.xattr", t.forged_attributes(), 0666);
     },
     {"refusing the attribute file ", "/s.db.xattr: it belongs to tarnnbr"}},
    // The user's own file, but open to anyone's writes.
    {"attribute_file_writable_by_others", "s.db",
     [](plants_fixture& t) {
       std::string path = file_of(t, "s.db.xattr");
       ASSERT_TRUE(tarn_write_file(path, t.xattr_text + t.forged_attributes(), 0666));
     },
     {"refusing the attribute file ", "/s.db.xattr: its owner tarntest", "chmod go-w"}},
    // A neighbour's link to the user's database.
    {"link_to_the_database", "v.db",
     [](plants_fixture& t) {
       std::string link = file_of(t, "v.db");
       ASSERT_EQ(symlink("s.db", link.c_str()), 0);
       ASSERT_EQ(lchown(link.c_str(), t.nuid, t.ngid), 0);
     },
     {"refusing the database ", "/v.db is a symbolic link owned by tarnnbr ", "not followed"}},
    // A lock the neighbour made and holds where the old lock file was.
    {"lock_beside_the_database", "s.db",
     [](plants_fixture& t) {
       t.neighbours_file("s.db.lock", "1\n", 0644);
       t.lock_fd = open(file_of(t, "s.db.lock").c_str(), O_RDONLY | O_CLOEXEC);
       ASSERT_GE(t.lock_fd, 0);
       ASSERT_EQ(flock(t.lock_fd, LOCK_EX | LOCK_NB), 0);
     },
     {}},
};

void PrintTo(const plant_case& c, std::ostream* os) { *os << c.name; }

class plants : public plants_fixture, public ::testing::WithParamInterface<plant_case> {};

TEST_P(plants, are_refused_or_unused_and_reach_nothing) {
  const plant_case& c = GetParam();
  c.plant(*this);
  if (HasFatalFailure()) return;
  std::map<std::string, std::string> before = snapshot();
  std::string db = sticky + "/" + c.db;
  user_result r = wrapped("--db \"$DB\"", IMAGE_CHECK, {{"DB", db}});
  if (c.refusal.empty()) {
    EXPECT_EQ(exit_code(r), 0) << describe(IMAGE_CHECK, r);
    // What the user's own set holds, and nothing else.
    EXPECT_EQ(r.out, "ran\n1:1 -rw-r--r--\ntrusted.mine=\"1\"\n-rw-r--r-- 1/1\n") << describe(IMAGE_CHECK, r);
  } else {
    EXPECT_EQ(exit_code(r), 125) << describe(IMAGE_CHECK, r);
    EXPECT_EQ(r.out, "") << "the command ran\n" << describe(IMAGE_CHECK, r);
    for (const std::string& words : c.refusal)
      EXPECT_NE(r.err.find(fill(words)), std::string::npos) << "missing: " << words << "\n" << r.err;
  }
  // Neither the plant nor the user's set was written.
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(cases, plants, ::testing::ValuesIn(PLANT_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
