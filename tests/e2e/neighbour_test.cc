// Keys that are not what they seem: a TARNWICKKEY left over from an
// environment that is gone, and a neighbour who squats a key's objects and
// answers in the daemon's place. Only a live daemon of the user's own is
// ever used.
#include <sys/msg.h>
#include <unistd.h>

#include <regex>

#include "e2e_support.h"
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
