// SPDX-License-Identifier: GPL-2.0-or-later
// Test support: runs the real tarnd binary, talks to it through the client,
// and always tears down the process and the IPC objects of its key, also when
// a test fails half-way (the destructor of tarnd_proc).
//
//   tarnd_proc d;
//   ASSERT_TRUE(tarnd_up(&d, {"--debug"}));      // --foreground, announced
//   ipc_msg m = tarn_msg(OP_STAT, 1, 2);
//   ASSERT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
//   EXPECT_TRUE(tarnd_stderr_has(&d, "process stat"));
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/testing.h"

// Generous limits: the tests run 15 at a time on a loaded machine.
constexpr int TARN_CALL_MS = 5000;
constexpr int TARN_START_MS = 10000;

struct tarnd_opts {
  std::vector<std::string> args;  // passed as given (no --foreground added); "@DIR" is `dir`
  bool feed_stdin = false;        // false: standard input is /dev/null
  std::string stdin_data;         // written to the daemon's standard input, then closed
  std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
  std::vector<std::string> unset_env;                      // removed from ours
  std::vector<std::pair<int, rlim_t>> rlimits;  // setrlimit(resource, {v, v}) before exec
  uid_t uid = static_cast<uid_t>(-1);  // when set: run as this user (and gid)
  gid_t gid = static_cast<gid_t>(-1);
  bool gated = false;  // the child waits before exec until tarnd_release (its pid is known first)
};

struct tarnd_proc {
  pid_t pid = -1;         // the process we started (the parent of a background start)
  pid_t daemon_pid = -1;  // from the announcement
  int32_t key = 0;        // from the announcement, or tarnd_watch_key
  bool announced = false;
  bool reaped = false;    // `pid` has been waited for; `status` holds its wait status
  int status = -1;
  client_conn conn{0, -1, -1, -1};
  int out_fd = -1;        // read end of the daemon's standard output
  int gate_fd = -1;       // a gated start: written to let the child exec
  std::string out;        // standard output read so far
  std::string dir;        // own temporary directory, removed at the end
  std::string err_path;   // the daemon's standard error (a file in `dir`)
  std::vector<int32_t> keys;  // every key whose objects the teardown removes
  uid_t owner = static_cast<uid_t>(-1);  // the daemon's user, whose objects conn accepts

  tarnd_proc() = default;
  tarnd_proc(const tarnd_proc&) = delete;
  tarnd_proc& operator=(const tarnd_proc&) = delete;
  ~tarnd_proc();
};

// The path of the tarnd binary under test.
const char* tarnd_path();

// Starts tarnd. Returns false (with a gtest failure) when fork/exec failed.
bool tarnd_start(tarnd_proc* p, const tarnd_opts& o);

// Lets a gated start (tarnd_opts::gated) go on to exec the daemon.
bool tarnd_release(tarnd_proc* p);

// Reads the announcement line, parses key and pid, opens `conn`. False when no
// complete, well-formed line came within the limit.
bool tarnd_announce(tarnd_proc* p, int timeout_ms = TARN_START_MS);

// The usual case: `tarnd --foreground <args>`, announced and connected.
bool tarnd_up(tarnd_proc* p, const std::vector<std::string>& args = {});

// Registers a key whose objects the teardown removes (for tests that pass
// --key or --cleanup and may never see an announcement).
void tarnd_watch_key(tarnd_proc* p, int32_t key);

// Waits for the started process to end. Returns its wait status, or -1 when
// it did not end within the limit.
int tarnd_wait(tarnd_proc* p, int timeout_ms = TARN_START_MS);

// Waits for the daemon itself to end: the started process in the
// foreground, the detached child (ours through the subreaper) in the
// background. Wait status, or -1 on timeout.
int tarnd_wait_daemon(tarnd_proc* p, int timeout_ms = TARN_START_MS);

// Waits for any child of ours (with the subreaper set, a detached daemon is
// one) to end; wait status or -1.
int wait_pid_for(pid_t pid, int timeout_ms);

// Reads standard output to end of file; false when it stayed open past the
// limit. What was read is appended to p->out.
bool tarnd_read_stdout_eof(tarnd_proc* p, int timeout_ms);

// Sends a signal to the daemon (daemon_pid, else pid).
int tarnd_signal(tarnd_proc* p, int sig);

// Kills the daemon and the started process, reaps them, removes the IPC
// objects of every watched key and the temporary directory. Safe to repeat.
void tarnd_stop(tarnd_proc* p);

// The daemon's standard error so far.
std::string tarnd_stderr(const tarnd_proc* p);
// Waits until standard error contains `text`.
bool tarnd_stderr_has(const tarnd_proc* p, const std::string& text, int timeout_ms = TARN_CALL_MS);

// IPC objects of a key K: request queue K, reply queue K+1, semaphore set K+2,
// read table (shared memory) K+3.
enum : int { IPC_REQ = 1, IPC_REPLY = 2, IPC_SEM = 4, IPC_SHM = 8 };
// What a daemon keeps (without --debug, which keeps no read table).
constexpr int IPC_ALL = IPC_REQ | IPC_REPLY | IPC_SEM | IPC_SHM;
int ipc_objects_of(int32_t key);  // bit set of the objects that exist
void ipc_remove_key(int32_t key);
// A random key whose three objects do not exist; logged for the final
// leftover check.
int32_t free_key();

// A full request with the key fields set and everything else zero.
ipc_msg tarn_msg(uint32_t op, uint64_t dev, uint64_t ino);
// Fills xa_buf with name, NUL, value and sets xa_len to their length.
void tarn_set_xattr_buf(ipc_msg* m, const std::string& name, const std::string& value);

// Ensures the unprivileged test user exists; false when it cannot be made.
// A suite started by an ordinary user gets that user.
bool tarn_test_user(uid_t* uid, gid_t* gid);
// Ensures a second unprivileged user (the neighbour, `tarnnbr`) exists.
// Only root can make it, or act as it: tests that need it skip otherwise.
bool tarn_neighbour_user(uid_t* uid, gid_t* gid);

// A neighbour's squat on a key: a process of user `uid` that created the
// objects named by `objects` (IPC_REQ | IPC_REPLY | IPC_SEM) of `key` with
// permission bits `mode` and, when `answer`, replies to every request with a
// forged status (uid 0, gid 0, mode 0104755: a set-user-id root file), as a
// hostile neighbour would. The destructor kills it and removes its objects.
struct tarn_squat {
  pid_t pid = -1;
  int32_t key = 0;
  tarn_squat() = default;
  tarn_squat(const tarn_squat&) = delete;
  tarn_squat& operator=(const tarn_squat&) = delete;
  ~tarn_squat();
};
// False (with a gtest failure) when the objects could not be made.
bool tarn_squat_start(tarn_squat* s, int32_t key, int objects, mode_t mode, uid_t uid, gid_t gid,
                      bool answer);

// A new scratch directory $TMPDIR/NAME.XXXXXX (TMPDIR defaults to /tmp);
// empty (with errno) when it cannot be made. Its creator removes it (see
// tarn_temp_dir, which does).
std::string tarn_scratch_dir(const char* name);

// The line the daemon's traces and dump write for a status record, as the
// daemon's documentation gives it.
std::string tarn_trace_line(const stat_rec& s);

// Reads the whole of `path` into *out (a FIFO without a writer reads as
// empty); false when it cannot be opened.
bool tarn_read_file(const std::string& path, std::string* out);
// The whole of `path`, or `missing` when it cannot be opened.
std::string tarn_file_or(const std::string& path, const std::string& missing = "<missing>");

// Writes `data` as the whole of `path`, whose permission bits are then exactly
// `mode` (whatever the umask); false when any of it failed.
bool tarn_write_file(const std::string& path, const std::string& data, mode_t mode = 0644);

// Removes `path` and everything below it; symbolic links are not followed.
void tarn_remove_tree(const std::string& path);

// A scratch directory of the test's own that removes itself, with all it
// holds, when it goes out of scope. `path` is empty (after a gtest failure)
// when it could not be made.
struct tarn_temp_dir {
  std::string path;
  explicit tarn_temp_dir(const char* name = "tarn-test");
  ~tarn_temp_dir();
  tarn_temp_dir(const tarn_temp_dir&) = delete;
  tarn_temp_dir& operator=(const tarn_temp_dir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The tests' clock: monotonic, in milliseconds or microseconds.
int64_t tarn_now_ms();
int64_t tarn_now_us();

// Sleeps `ms` milliseconds in all, also when a signal interrupts the sleep.
void tarn_sleep_ms(int ms);
// Waits until the message queue `id` holds at least `n` messages (a request
// sent to a stopped daemon is there); false after `timeout_ms`.
bool tarn_queue_holds(int id, uint64_t n, int timeout_ms);
// Waits until `pid`, a process of ours, sleeps in a timed wait (sleep(3),
// nanosleep) after more voluntary switches than `after`: it has come out of
// its last such sleep, done what it does between them, and gone to sleep
// again. Its count of switches in *now. False after `timeout_ms`.
bool tarn_sleeps_again(pid_t pid, long after, long* now, int timeout_ms);

// Logs a key for the leftover check that runs after the suite.
void tarn_log_key(int32_t key);
