// SPDX-License-Identifier: GPL-2.0-or-later
// Runs shell snippets as the unprivileged test user, in a temporary directory
// of that user's, with the built tarnwick at hand, and checks that every
// environment the snippets started left no IPC object behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tarn_test.h"

// What the wrapper puts ahead of the library in LD_PRELOAD: the sanitizer
// runtimes in a sanitizer build, nothing otherwise.
#ifdef TARN_SANITIZER_PRELOAD
inline const std::string PRELOAD_PREFIX = std::string(TARN_SANITIZER_PRELOAD) + ":";
#else
inline const std::string PRELOAD_PREFIX;
#endif

// A hang guard, not a speed target: a command that hangs fails its test.
constexpr int E2E_TIMEOUT_MS = 120000;

using env_list = std::vector<std::pair<std::string, std::string>>;

struct user_result {
  int status = -1;  // wait status of `sh -c`; -1 when it had to be killed
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A started process: `sh -c SCRIPT` as the user, in its own process group.
struct user_proc {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  user_result r;
};

// Exit code of a finished run, or -1 (killed, timed out).
int exit_code(const user_result& r);

// The snippet, its output and its status, for failure messages.
std::string describe(const std::string& script, const user_result& r);

// Processes that hold `path` open (those of a run that inherit it), and the
// wait until none does; false when some still do after `timeout_ms`.
int open_holders(const std::string& path);
bool holders_gone(const std::string& path, int timeout_ms);

class e2e_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts `sh -c script` as the user in `work`, with the standard
  // environment (see e2e_support.cc) plus `env`.
  bool start(user_proc* p, const std::string& script, const env_list& env = {});
  // Reads its output to the end and waits for it; kills its process group
  // when it takes longer than the guard.
  void finish(user_proc* p, int timeout_ms = E2E_TIMEOUT_MS);
  user_result run(const std::string& script, const env_list& env = {});
  // `tarnwick OPTS sh -c SNIPPET` (with the key logger in between).
  user_result wrapped(const std::string& opts, const std::string& snippet, const env_list& env = {});

  // @UID@ and @GID@ become the test user's numbers.
  std::string fill(const std::string& text) const;

  bool as_root = false;  // the suite runs as root, the commands as the test user
  uid_t uid = 0;         // the user the commands run as
  gid_t gid = 0;
  std::string user;
  std::string root;  // /tmp/tarn-e2e-*, the user's
  std::string work;  // root/w: where the snippets run
  std::string keys;  // root/keys: TARNWICKKEY of every environment started
  std::string stub_lib;
};
